#ifndef QUOR_SIM_UNREACHABLE_PORT_H_
#define QUOR_SIM_UNREACHABLE_PORT_H_

// A loopback port that never completes a connection: a listener whose accept queue is full and
// that never accepts. The kernel drops further connection requests, so a client's connect waits as
// it would for a host that is switched off behind a router.

#include <cstdint>
#include <vector>

#include "sim/sim_socket.h"

namespace quor_sim {

class UnreachablePort {
 public:
  // Listens and fills the accept queue; port() is 0 when that failed.
  UnreachablePort();
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> fillers_;  // the connections that fill the queue
  std::uint16_t port_ = 0;
};

}  // namespace quor_sim

#endif  // QUOR_SIM_UNREACHABLE_PORT_H_
