#include "connection/connection.h"

#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

constexpr const char* kFile = "connection";
constexpr const char* kFun = "Connection::connect";
constexpr ReportSite kNotStarted{kFile, kFun, 139};
constexpr ReportSite kAlreadyConnected{kFile, kFun, 144};
constexpr ReportSite kResolveFailed{kFile, kFun, 153};
constexpr ReportSite kConnectFailed{kFile, kFun, 167};

}  // namespace

bool Connection::WinsockStartup() {
  // POSIX sockets need no start-up; the flag still guards every connect.
  startup_ok = true;
  return startup_ok;
}

bool Connection::connect(std::string new_host, std::uint16_t new_port) {
  if (!startup_ok) {
    report_error(kNotStarted, "winsock not initialized; call Connection::WinsockStartup first", "",
                 net::id_text(sock.fd()));
    connected = false;
    return false;
  }
  if (connected) {
    report_error(kAlreadyConnected,
                 "winsock already initialized, call Connection::disconnect() first", "",
                 net::id_text(sock.fd()));
    return false;
  }
  const std::string where = host_text(new_host, new_port);
  std::uint32_t address = net::parse_dotted(new_host);
  if (address == net::kNoAddress) {
    const auto resolved = net::resolve_ipv4(new_host);
    if (!resolved) {
      report_error(kResolveFailed, "::gethostbyname(" + new_host + ") failed: ", where,
                   net::id_text(sock.fd()));
      connected = false;
      return false;
    }
    address = *resolved;
  }
  // A socket still held from an earlier failed request is closed by this assignment.
  sock = net::create_tcp_socket();
  if (!net::connect_ipv4(sock, address, new_port)) {
    report_error(kConnectFailed, "::connect() failed:", where, net::id_text(sock.fd()));
    sock.close();
    connected = false;
    return false;
  }
  host = std::move(new_host);
  port = new_port;
  connected = true;
  return true;
}

bool Connection::disconnect() {
  connected = false;
  return sock.close();
}

}  // namespace quor_inverter_driver
