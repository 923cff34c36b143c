/*
 * Opens a TCP connection in steps that can be run for several connections at once, with the state
 * of each attempt kept in step_. begin_connect records a refusal, a failed name lookup or a
 * started socket there; wait_connects or check_connects then turns kPending into kConnected or
 * kFailed. end_connect reads the step, reports a failure and sets host, port and connected on
 * success. connect runs the sequence for a single object, and abandon_connect leaves it early
 * without a report.
 */
#include "connection/connection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "error_list/report_sites.h"

namespace quor_inverter_driver {
namespace {

constexpr const ReportSite& kNotStarted = site_of(Site::kConnectNotStarted);
constexpr const ReportSite& kAlreadyConnected = site_of(Site::kConnectAlreadyConnected);
constexpr const ReportSite& kResolveFailed = site_of(Site::kResolveFailed);
constexpr const ReportSite& kConnectFailed = site_of(Site::kConnectFailed);

}  // namespace

bool Connection::WinsockStartup() {
  // POSIX sockets need no start-up; the flag still guards every connect.
  startup_ok = true;
  return startup_ok;
}

bool Connection::connect(std::string new_host, std::uint16_t new_port, std::int32_t timeout_seconds,
                         const std::atomic<bool>* stop) {
  begin_connect(std::move(new_host), new_port);
  Connection* self = this;
  // A refusal noted by begin_connect goes through the wait as a settled entry and is reported by
  // end_connect.
  if (!wait_connects(std::span(&self, 1), timeout_seconds, stop)) {
    abandon_connect();
    return false;
  }
  return end_connect();
}

void Connection::begin_connect(std::string new_host, std::uint16_t new_port) {
  pending_host_ = std::move(new_host);
  pending_port_ = new_port;
  if (!startup_ok) {
    step_ = Step::kNotStarted;
    return;
  }
  if (connected) {
    step_ = Step::kAlreadyConnected;
    return;
  }
  std::uint32_t address = net::parse_dotted(pending_host_);
  if (address == net::kNoAddress) {
    const auto resolved = net::resolve_ipv4(pending_host_);
    if (!resolved) {
      step_ = Step::kNoHost;
      return;
    }
    address = *resolved;
  }
  // A socket still held from an earlier failed request is closed by this assignment.
  sock = net::create_tcp_socket();
  // The size is set ahead of the connect because TCP settles its window scaling in the handshake;
  // a larger buffer set later could not be fully advertised.
  if (receive_buffer > 0) net::set_receive_buffer(sock, receive_buffer);
  switch (net::start_connect(sock, address, pending_port_)) {
    case net::ConnectStart::kConnected:
      step_ = Step::kConnected;
      break;
    case net::ConnectStart::kPending:
      step_ = Step::kPending;
      break;
    case net::ConnectStart::kFailed:
      step_ = Step::kFailed;
      break;
  }
}

namespace {

// Builds one entry per connection at the same position, so results can be matched by index. A
// connection that is not pending gets an invalid socket and counts as settled from the start.
std::vector<net::ConnectWait> waits_of(std::span<Connection* const> connections) {
  std::vector<net::ConnectWait> waits;
  waits.reserve(connections.size());
  for (const Connection* c : connections) {
    const bool pending = c->connect_pending();
    waits.push_back({pending ? c->sock.fd() : net::kInvalidSocket, !pending, false});
  }
  return waits;
}

}  // namespace

bool Connection::wait_connects(std::span<Connection* const> connections,
                               std::int32_t timeout_seconds, const std::atomic<bool>* stop) {
  std::vector<net::ConnectWait> waits = waits_of(connections);
  const std::int32_t seconds = timeout_seconds > 0 ? timeout_seconds : kDefaultConnectSeconds;
  constexpr std::int64_t kMaxMs = 0x7FFFFFFF;
  // The product is formed in 64 bits and capped to fit an int: 3000000 seconds would be 3000000000
  // ms and become 2147483647.
  const std::int64_t ms = std::min<std::int64_t>(std::int64_t{seconds} * 1000, kMaxMs);
  const bool finished = net::wait_connected(waits, static_cast<int>(ms), stop);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    // The step test is needed because waits_of marks the others settled but not connected; without
    // it a kNoHost or kConnected step would be overwritten with kFailed.
    if (connections[i]->step_ == Step::kPending && waits[i].settled) {
      connections[i]->step_ = waits[i].connected ? Step::kConnected : Step::kFailed;
    }
  }
  return finished;
}

void Connection::check_connects(std::span<Connection* const> connections, bool expired) {
  std::vector<net::ConnectWait> waits = waits_of(connections);
  net::check_connected(waits);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (connections[i]->step_ != Step::kPending) continue;
    if (waits[i].settled) {
      connections[i]->step_ = waits[i].connected ? Step::kConnected : Step::kFailed;
    } else if (expired) {
      connections[i]->step_ = Step::kFailed;
    }
  }
}

bool Connection::end_connect() {
  // Taking the step out resets the attempt to kIdle, so a second call returns false without a
  // second report.
  const Step step = std::exchange(step_, Step::kIdle);
  std::string new_host = std::move(pending_host_);
  switch (step) {
    case Step::kIdle:
    case Step::kPending:
      return false;
    case Step::kNotStarted:
      report_error(kNotStarted, "winsock not initialized; call Connection::WinsockStartup first",
                   "", net::id_text(sock.fd()));
      connected = false;
      return false;
    case Step::kAlreadyConnected:
      report_error(kAlreadyConnected,
                   "winsock already initialized, call Connection::disconnect() first", "",
                   net::id_text(sock.fd()));
      return false;
    case Step::kNoHost:
      report_error(kResolveFailed,
                   "::gethostbyname(" + new_host + ") failed: ", host_text(new_host, pending_port_),
                   net::id_text(sock.fd()));
      connected = false;
      return false;
    case Step::kFailed:
      // The report comes before the close because it prints the descriptor.
      report_error(kConnectFailed, "::connect() failed:", host_text(new_host, pending_port_),
                   net::id_text(sock.fd()));
      sock.close();
      connected = false;
      return false;
    case Step::kConnected:
      break;
  }
  host = std::move(new_host);
  port = pending_port_;
  connected = true;
  return true;
}

void Connection::abandon_connect() {
  // With kAlreadyConnected the socket belongs to the earlier connection, so it is kept; any other
  // begun attempt loses its socket, even one that has just connected.
  if (step_ != Step::kAlreadyConnected && step_ != Step::kIdle) {
    sock.close();
    connected = false;
  }
  step_ = Step::kIdle;
}

bool Connection::disconnect() {
  connected = false;
  return sock.close();
}

}  // namespace quor_inverter_driver
