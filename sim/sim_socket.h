#ifndef QUOR_SIM_SIM_SOCKET_H_
#define QUOR_SIM_SIM_SOCKET_H_

// Socket helpers of the simulator. The simulator is the client's test peer, so it shares no code
// with the library.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quor_sim {

// A move-only descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

inline constexpr int kListenBacklog = 64;
// A listening socket on 127.0.0.1; port 0 picks an ephemeral one. Invalid on failure.
UniqueFd listen_loopback(std::uint16_t port = 0);
// The local port a socket is bound to.
std::uint16_t local_port(int fd);
// Accepts one pending connection; invalid when there is none.
UniqueFd accept_client(int listen_fd);
// Sends everything (blocking, no SIGPIPE); false when the peer went away.
bool send_all(int fd, const void* data, std::size_t size);
inline bool send_all(int fd, std::string_view s) {
  return send_all(fd, s.data(), s.size());
}
// Makes the next close send a reset instead of an orderly end.
void set_linger_reset(int fd);

// A self-pipe that wakes a poll loop from another thread.
class Waker {
 public:
  Waker();
  int read_fd() const { return read_.get(); }
  void wake();
  void drain();

 private:
  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace quor_sim

#endif  // QUOR_SIM_SIM_SOCKET_H_
