#include "connection/socket_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

namespace quor_inverter_driver::net {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

bool Socket::close() {
  if (fd_ == kInvalidSocket) return false;
  const int rc = ::close(fd_);
  fd_ = kInvalidSocket;
  return rc == 0;
}

int Socket::release() {
  const int fd = fd_;
  fd_ = kInvalidSocket;
  return fd;
}

std::string id_text(int fd) {
  return std::to_string(static_cast<unsigned int>(fd));
}

std::uint32_t parse_dotted(const std::string& host) {
  // inet_addr gives INADDR_NONE both for a text that is no address and for 255.255.255.255.
  return static_cast<std::uint32_t>(::inet_addr(host.c_str()));
}

std::optional<std::uint32_t> resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> address;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  ::freeaddrinfo(result);
  return address;
}

Socket create_tcp_socket() {
  return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

void set_receive_buffer(const Socket& s, int bytes) {
  if (s.valid()) ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

namespace {

// How often a connect wait looks at the stop flag: a break from another thread ends it this soon.
constexpr int kStopCheckMs = 20;

bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool connect_succeeded(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

void settle(ConnectWait& w, bool connected) {
  w.settled = true;
  w.connected = connected && set_blocking(w.fd, true);
}

}  // namespace

ConnectStart start_connect(const Socket& s, std::uint32_t address, std::uint16_t port) {
  if (!s.valid() || !set_blocking(s.fd(), false)) return ConnectStart::kFailed;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = address;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return set_blocking(s.fd(), true) ? ConnectStart::kConnected : ConnectStart::kFailed;
  }
  // An interrupted connect goes on in the background just like one in progress.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::kPending;
  return ConnectStart::kFailed;
}

namespace {

// The unsettled entries for one poll; one without a socket settles as failed at once.
void collect_unsettled(std::span<ConnectWait> waits, std::vector<pollfd>& pfds,
                       std::vector<std::size_t>& index) {
  pfds.clear();
  index.clear();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    if (waits[i].settled) continue;
    if (waits[i].fd == kInvalidSocket) {
      settle(waits[i], false);
      continue;
    }
    pfds.push_back(pollfd{waits[i].fd, POLLOUT, 0});
    index.push_back(i);
  }
}

// Settles the entries whose connect the poll (result `n`) found ended.
void settle_ended(std::span<ConnectWait> waits, const std::vector<pollfd>& pfds,
                  const std::vector<std::size_t>& index, int n) {
  for (std::size_t k = 0; n > 0 && k < pfds.size(); ++k) {
    if (pfds[k].revents == 0) continue;
    ConnectWait& w = waits[index[k]];
    settle(w, (pfds[k].revents & POLLNVAL) == 0 && connect_succeeded(w.fd));
  }
}

}  // namespace

bool wait_connected(std::span<ConnectWait> waits, int timeout_ms, const std::atomic<bool>* stop) {
  std::vector<pollfd> pfds;
  std::vector<std::size_t> index;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    collect_unsettled(waits, pfds, index);
    if (pfds.empty()) return true;
    if (stop != nullptr && stop->load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      for (std::size_t i : index) settle(waits[i], false);
      return true;
    }
    const int slice =
        static_cast<int>(stop != nullptr && left > kStopCheckMs ? kStopCheckMs : left);
    const int n = ::poll(pfds.data(), pfds.size(), slice);
    if (n < 0 && errno != EINTR) {
      for (std::size_t i : index) settle(waits[i], false);
      return true;
    }
    settle_ended(waits, pfds, index, n);
  }
}

void check_connected(std::span<ConnectWait> waits) {
  std::vector<pollfd> pfds;
  std::vector<std::size_t> index;
  collect_unsettled(waits, pfds, index);
  if (pfds.empty()) return;
  int n;
  do {
    n = ::poll(pfds.data(), pfds.size(), 0);
  } while (n < 0 && errno == EINTR);
  settle_ended(waits, pfds, index, n);
}

std::ptrdiff_t send_once(const Socket& s, std::span<const std::byte> data) {
  if (!s.valid()) return -1;
  ssize_t n;
  do {
    n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::ptrdiff_t send_once(const Socket& s, const std::string& data) {
  return send_once(s, std::as_bytes(std::span(data.data(), data.size())));
}

std::ptrdiff_t recv_once(const Socket& s, std::span<std::byte> buffer) {
  return recv_once(s, reinterpret_cast<char*>(buffer.data()), buffer.size());
}

std::ptrdiff_t recv_once(const Socket& s, char* buffer, std::size_t size) {
  if (!s.valid()) return -1;
  ssize_t n;
  do {
    n = ::recv(s.fd(), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::size_t discard_pending(const Socket& s, std::span<std::byte> scratch) {
  if (!s.valid() || scratch.empty()) return 0;
  // Bounded, so that a peer that never stops sending cannot hold the caller here; whatever is
  // left then fails the length check of the next answer.
  constexpr int kMaxReceives = 16;
  std::size_t dropped = 0;
  for (int i = 0; i < kMaxReceives; ++i) {
    const ssize_t n = ::recv(s.fd(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Nothing more (EAGAIN), the peer's end (0) or an error: the next receive reports the latter.
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  return dropped;
}

int wait_readable(std::span<const int> fds, std::span<bool> ready, int timeout_seconds) {
  if (timeout_seconds < 0) {
    for (bool& r : ready) r = false;
    return -1;
  }
  const long long ms = static_cast<long long>(timeout_seconds) * 1000;
  return wait_readable_ms(fds, ready, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

int wait_readable_ms(std::span<const int> fds, std::span<bool> ready, int timeout_ms) {
  return wait_readable_or_connected(fds, ready, {}, timeout_ms);
}

int wait_readable_or_connected(std::span<const int> fds, std::span<bool> ready,
                               std::span<const int> connecting, int timeout_ms) {
  for (bool& r : ready) r = false;
  if (timeout_ms < 0) return -1;
  // The callers wait on at most 64 sockets; only a larger set needs the heap.
  std::array<pollfd, 64> small{};
  std::vector<pollfd> large;
  pollfd* base = small.data();
  const std::size_t total = fds.size() + connecting.size();
  if (total > small.size()) {
    large.resize(total);
    base = large.data();
  }
  const std::span<pollfd> pfds(base, total);
  for (std::size_t i = 0; i < fds.size(); ++i) pfds[i] = pollfd{fds[i], POLLIN, 0};
  for (std::size_t i = 0; i < connecting.size(); ++i) {
    pfds[fds.size() + i] = pollfd{connecting[i], POLLOUT, 0};
  }
  int n;
  do {
    n = ::poll(pfds.data(), pfds.size(), timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n < 0 ? -1 : 0;
  int count = 0;
  for (std::size_t i = 0; i < fds.size() && i < ready.size(); ++i) {
    // A descriptor that is not open is an error of the wait, as select() reports it.
    if (pfds[i].revents & POLLNVAL) return -1;
    // A closed or failed peer counts as readable: the receive then reports it.
    if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
      ready[i] = true;
      ++count;
    }
  }
  // A connect that ended in any way: the caller looks at how.
  for (std::size_t i = fds.size(); i < total; ++i) count += pfds[i].revents != 0 ? 1 : 0;
  return count;
}

}  // namespace quor_inverter_driver::net
