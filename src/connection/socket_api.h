#ifndef QUOR_CONNECTION_SOCKET_API_H_
#define QUOR_CONNECTION_SOCKET_API_H_

// The thin platform layer: every socket call of the library goes through here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quor_inverter_driver::net {

inline constexpr int kInvalidSocket = -1;

// A move-only socket descriptor that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;

  int fd() const { return fd_; }
  bool valid() const { return fd_ != kInvalidSocket; }
  // Closes the descriptor; true when the close succeeded. An invalid socket gives false.
  bool close();
  int release();

 private:
  int fd_ = kInvalidSocket;
};

// The id text of a report: the handle as an unsigned decimal (the invalid handle is 4294967295).
std::string id_text(int fd);

// Dotted IPv4 address to network order; the all-ones value when the text is not an address (as
// for "255.255.255.255").
std::uint32_t parse_dotted(const std::string& host);
inline constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;
// First IPv4 address of a host name, network order. Thread-safe.
std::optional<std::uint32_t> resolve_ipv4(const std::string& host);

// An IPv4 stream socket; invalid on failure.
Socket create_tcp_socket();
// Asks for a receive buffer of `bytes` (before connect, so that the window can grow to it); the
// system may grant less.
void set_receive_buffer(const Socket& s, int bytes);
// A connect is started without blocking and then waited for, alone or together with others, so
// that a peer that never answers costs one bounded wait instead of the system's SYN retries.
enum class ConnectStart { kConnected, kPending, kFailed };
// Starts connecting to an address in network order; the socket is non-blocking until
// wait_connected settles it.
ConnectStart start_connect(const Socket& s, std::uint32_t address, std::uint16_t port);

// One started connect: the socket, and once settled whether it connected.
struct ConnectWait {
  int fd = kInvalidSocket;
  bool settled = false;
  bool connected = false;
};
// Waits for the unsettled entries together, `timeout_ms` at most, checking `*stop` (when given)
// every few milliseconds. Entries still unsettled when the time runs out count as failed; every
// socket of an entry is blocking again afterwards. False when the wait ended through `*stop`: the
// unsettled entries are then left unsettled.
bool wait_connected(std::span<ConnectWait> waits, int timeout_ms, const std::atomic<bool>* stop);
// One look without waiting: settles the unsettled entries whose connect has ended.
void check_connected(std::span<ConnectWait> waits);

// One send call without SIGPIPE; the number of bytes sent or -1.
std::ptrdiff_t send_once(const Socket& s, std::span<const std::byte> data);
std::ptrdiff_t send_once(const Socket& s, const std::string& data);
// One receive call; the number of bytes received, 0 when the peer closed, -1 on error.
std::ptrdiff_t recv_once(const Socket& s, std::span<std::byte> buffer);
std::ptrdiff_t recv_once(const Socket& s, char* buffer, std::size_t size);
// Reads and drops whatever has already arrived, without waiting; `scratch` takes the bytes.
// Returns the number of bytes dropped.
std::size_t discard_pending(const Socket& s, std::span<std::byte> scratch);

// Waits until one of the descriptors is readable. `ready[i]` tells which ones are. Result: the
// number of ready descriptors, 0 when the time ran out, -1 when the wait failed (also for a
// negative timeout, which select() refuses as well).
int wait_readable(std::span<const int> fds, std::span<bool> ready, int timeout_seconds);
// The same with a timeout in milliseconds.
int wait_readable_ms(std::span<const int> fds, std::span<bool> ready, int timeout_ms);
// The same, and the wait also ends when one of the `connecting` sockets becomes writable (its
// connect has ended). The result counts those too; `ready` tells only of `fds`.
int wait_readable_or_connected(std::span<const int> fds, std::span<bool> ready,
                               std::span<const int> connecting, int timeout_ms);

}  // namespace quor_inverter_driver::net

#endif  // QUOR_CONNECTION_SOCKET_API_H_
