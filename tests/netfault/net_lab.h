#ifndef QUOR_TESTS_NETFAULT_NET_LAB_H_
#define QUOR_TESTS_NETFAULT_NET_LAB_H_

// A faulty network made by a test on this machine alone: two network namespaces, "client" (the
// tool) and "plant" (the inverters and servers), joined by one emulated wire. The wire is two VDE
// switches, each with a tap interface inside its namespace, and a wirefilter between them that
// delays every frame (and so gives jitter); nftables in the client namespace drops packets at
// random (loss) or every packet of a port (a partition).
//
// Servers in the plant namespace listen on its loopback as they do in every other test; the plant
// rewrites traffic for its wire address (10.231.1.2) to 127.0.0.1, and its source to 127.0.0.1
// too (route_localnet, only inside that namespace), so the test helpers need no listen address
// of their own and servers that admit only loopback clients take the tool. Nothing is routed
// into or out of the namespaces: the subnet exists only on the wire between them.
//
// Names carry the test process's id, so parallel tests never meet; a lab of a process that died
// is torn down by the next lab that starts. Needs root, ip (iproute2), nft (nftables), vde_switch
// and wirefilter (vde2) and /dev/net/tun; a missing one is an error, never a skip.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quor_netfault {

inline constexpr const char* kPlantAddress = "10.231.1.2";

// Runs the calling thread in a namespace until the object ends: sockets it creates and processes
// it starts (posix_spawn, fork) live there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// What the wire between the namespaces does; applied atomically by Lab::apply.
struct Faults {
  int loss_percent = 0;               // each direction, at random
  std::vector<std::uint16_t> closed;  // plant ports partitioned off (every packet dropped)
  // Plant ports whose packets answer with a reset, as a firewall that refuses a lost peer.
  std::vector<std::uint16_t> refused;
  // A plant port whose answers are dropped once this many bytes came from it (a partition in the
  // middle of an answer, that lasts); 0: none.
  std::uint16_t cut_port = 0;
  std::uint64_t cut_after_bytes = 0;
  // Connection requests to this plant port, and the bytes from it, are counted (syn_count,
  // bytes_from).
  std::uint16_t counted_port = 0;
};

class Lab {
 public:
  // delay_ms+jitter_ms each way. ok() tells whether the lab stands, error() why not.
  Lab(int delay_ms, int jitter_ms);
  // Stops the wire's processes by their ids and deletes the namespaces.
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  const std::string& plant() const { return plant_; }
  const std::string& folder() const { return folder_; }

  // Replaces the wire's faults; false with error() on failure.
  bool apply(const Faults& faults);
  // Connection requests sent to Faults::counted_port since the last apply.
  long syn_count();
  // Bytes (IP packets) received from Faults::counted_port since the last apply.
  long bytes_from();

 private:
  bool build(int delay_ms, int jitter_ms);
  // What `nft list counter` says of one of the client's counters; empty on failure.
  std::string counter(const std::string& name);
  bool run(const std::vector<std::string>& command, std::string* out = nullptr);
  bool start_daemon(const std::string& ns, const std::vector<std::string>& command,
                    const std::string& pid_file);

  std::string client_;
  std::string plant_;
  std::string folder_;
  std::vector<pid_t> daemons_;
  std::string error_;
};

// Why these tests cannot run here (not root, a tool missing), or empty.
std::string missing_requirements();

// The text with every "127.0.0.1" replaced by the plant's wire address (an inventory for the
// client side).
std::string across_the_wire(std::string text);

}  // namespace quor_netfault

#endif  // QUOR_TESTS_NETFAULT_NET_LAB_H_
