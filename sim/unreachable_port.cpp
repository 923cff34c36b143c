#include "sim/unreachable_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace quor_sim {
namespace {

// Queue entries are few (the backlog plus one); a few more attempts cover kernels that differ.
constexpr int kMaxFillers = 8;
// A filler whose connect has not completed after this long has met the full queue.
constexpr int kSettleMs = 200;

// True when a non-blocking connect to the port completed; the socket is kept either way.
bool connect_filler(std::uint16_t port, UniqueFd& out) {
  out = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!out.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(out.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{out.get(), POLLOUT, 0};
  if (::poll(&pfd, 1, kSettleMs) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(out.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

std::vector<UniqueFd> fill_accept_queue(int listen_fd) {
  std::vector<UniqueFd> fillers;
  // The smallest backlog: a listen on a listening socket only changes it.
  if (::listen(listen_fd, 0) != 0) return fillers;
  const std::uint16_t port = local_port(listen_fd);
  for (int i = 0; i < kMaxFillers; ++i) {
    UniqueFd filler;
    const bool completed = connect_filler(port, filler);
    fillers.push_back(std::move(filler));
    if (!completed) return fillers;
  }
  fillers.clear();
  return fillers;
}

void reopen_accept_queue(int listen_fd) {
  ::listen(listen_fd, kListenBacklog);
}

UnreachablePort::UnreachablePort() : listener_(listen_loopback()) {
  if (!listener_.valid()) return;
  fillers_ = fill_accept_queue(listener_.get());
  if (!fillers_.empty()) port_ = local_port(listener_.get());
}

bool PowerSwitch::apply(int listen_fd, bool off) {
  if (off == off_) return off_;
  if (off) {
    fillers_ = fill_accept_queue(listen_fd);
  } else {
    // The fillers that were queued are accepted next and end at once: they are closed here.
    fillers_.clear();
    reopen_accept_queue(listen_fd);
  }
  off_ = off;
  return off_;
}

}  // namespace quor_sim
