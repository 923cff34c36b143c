#ifndef QUOR_CONNECTION_CONNECTION_H_
#define QUOR_CONNECTION_CONNECTION_H_

// The IPv4 TCP client connection under every network conversation of the library. Its socket
// blocks once connected; the connect itself is bounded by a timeout and can be waited for
// together with the connects of other connections.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "connection/socket_api.h"

namespace quor_inverter_driver {

class Connection {
 public:
  Connection() = default;
  // Closes the socket if one is still held: owned, or left open by a failed request whose caller
  // did not close it. A handed-over socket is no longer held.
  ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the socket layer (nothing to start on POSIX) and returns the new startup_ok.
  static bool WinsockStartup();
  // True after the socket layer was started; every connect is refused before.
  static inline bool startup_ok = false;

  // Connects within `timeout_seconds`; a timeout of 0 or less waits kDefaultConnectSeconds.
  // A failure is reported. When `*stop` turns true the wait ends at once, unreported.
  bool connect(std::string host, std::uint16_t port,
               std::int32_t timeout_seconds = kDefaultConnectSeconds,
               const std::atomic<bool>* stop = nullptr);
  bool disconnect();
  bool is_ok() const { return connected; }

  // connect in three steps, for several connections at once: begin_connect on each, one
  // wait_connects over all, then end_connect on each in the order its reports should have.
  // Nothing is reported before end_connect.
  void begin_connect(std::string host, std::uint16_t port);
  // False when the wait ended through `*stop`; abandon_connect then drops what is unsettled.
  static bool wait_connects(std::span<Connection* const> connections, std::int32_t timeout_seconds,
                            const std::atomic<bool>* stop);
  // Without waiting, for connects that run beside other work: settles those of `connections`
  // that have ended; with `expired`, the ones still running fail as at the end of a wait.
  static void check_connects(std::span<Connection* const> connections, bool expired);
  // Begun and not yet settled.
  bool connect_pending() const { return step_ == Step::kPending; }
  // Reports a failed attempt as connect does; true when connected.
  bool end_connect();
  // Closes the socket of an attempt without a report.
  void abandon_connect();

  // Used where no timeout is set: the library's default wait.
  static constexpr std::int32_t kDefaultConnectSeconds = 10;

  // The receive buffer asked for at the next connect; 0: the system's own, which starts small and
  // grows with the transfer.
  int receive_buffer = 0;

  std::string host;  // of the last successful connect
  std::uint16_t port = 0;
  bool connected = false;  // connected and owning `sock`
  net::Socket sock;

 private:
  enum class Step { kIdle, kPending, kConnected, kFailed, kNotStarted, kAlreadyConnected, kNoHost };
  Step step_ = Step::kIdle;
  std::string pending_host_;
  std::uint16_t pending_port_ = 0;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_CONNECTION_H_
