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

UnreachablePort::UnreachablePort() : listener_(listen_loopback()) {
  if (!listener_.valid()) return;
  // The smallest backlog: a listen on a listening socket only changes it.
  if (::listen(listener_.get(), 0) != 0) return;
  const std::uint16_t port = local_port(listener_.get());
  for (int i = 0; i < kMaxFillers; ++i) {
    UniqueFd filler;
    const bool completed = connect_filler(port, filler);
    fillers_.push_back(std::move(filler));
    if (!completed) {
      port_ = port;
      return;
    }
  }
}

}  // namespace quor_sim
