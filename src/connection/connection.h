#ifndef QUOR_CONNECTION_CONNECTION_H_
#define QUOR_CONNECTION_CONNECTION_H_

// The blocking IPv4 TCP client connection under every network conversation of the library.

#include <cstdint>
#include <string>
#include <utility>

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

  bool connect(std::string host, std::uint16_t port);
  bool disconnect();
  bool is_ok() const { return connected; }
  // Hands the socket to a new owner (the download group); the object can connect again.
  net::Socket hand_over() {
    connected = false;
    return std::move(sock);
  }

  std::string host;  // of the last successful connect
  std::uint16_t port = 0;
  bool connected = false;  // connected and owning `sock`
  net::Socket sock;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_CONNECTION_H_
