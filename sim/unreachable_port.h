#ifndef QUOR_SIM_UNREACHABLE_PORT_H_
#define QUOR_SIM_UNREACHABLE_PORT_H_

// A loopback port that never completes a connection: a listener whose accept queue is full and
// that never accepts. The kernel drops further connection requests, so a client's connect waits as
// it would for a host that is switched off behind a router.

#include <cstdint>
#include <vector>

#include "sim/sim_socket.h"

namespace quor_sim {

// Fills the accept queue of a listening socket that nobody accepts from, so that further connects
// wait. Empty when that failed. Closing the returned connections and listening again with a
// backlog (reopen_accept_queue) lets connects through once more.
std::vector<UniqueFd> fill_accept_queue(int listen_fd);
void reopen_accept_queue(int listen_fd);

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

// A server's power switch, applied by its own poll loop: while off, the listener is left out of
// the poll and its queue is full, so connects wait as for a switched-off inverter.
class PowerSwitch {
 public:
  // Brings the listener to the wanted state; true while it is off.
  bool apply(int listen_fd, bool off);
  bool off() const { return off_; }

 private:
  std::vector<UniqueFd> fillers_;
  bool off_ = false;
};

}  // namespace quor_sim

#endif  // QUOR_SIM_UNREACHABLE_PORT_H_
