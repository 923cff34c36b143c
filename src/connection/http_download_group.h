#ifndef QUOR_CONNECTION_HTTP_DOWNLOAD_GROUP_H_
#define QUOR_CONNECTION_HTTP_DOWNLOAD_GROUP_H_

// Reads the answers of several web servers at once and hands them out one text line at a time,
// each line tagged with the caller's number for its connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connection/http_connection.h"
#include "connection/socket_api.h"

namespace quor_inverter_driver {

inline constexpr std::size_t kLineBufferSize = 4096;
inline constexpr std::size_t kRecvBufferSize = 4096;
// At most this many sockets are watched in one wait.
inline constexpr std::size_t kMaxWaitSockets = 64;

struct ConInfo {
  std::int32_t ident = 0;
  std::string host;
  std::uint16_t port = 0;
  net::Socket sock;  // invalid once the server ended its data
  std::array<char, kLineBufferSize> line_buffer{};
  std::int32_t line_length = 0;
  bool active = false;
};

class HttpDownloadGroup {
 public:
  HttpDownloadGroup() = default;
  // Closes every socket still held.
  ~HttpDownloadGroup() = default;
  HttpDownloadGroup(const HttpDownloadGroup&) = delete;
  HttpDownloadGroup& operator=(const HttpDownloadGroup&) = delete;

  // Takes the socket of a connection whose request was sent. The pointer is valid until the next
  // addDownload; nullptr when refused (reported).
  ConInfo* addDownload(HttpConnection& con, std::int32_t ident);
  bool checkIndex(std::int32_t i_nIndex) const;
  std::int32_t getAnzAktiv() const;
  // Stops reading the connection with this ident; its socket stays open until destruction.
  bool CloseSocket(std::int32_t i_nIndex);
  // > 0: a complete line (terminator included), the number of active connections;
  // 0 with a line: the final line of the last active connection; 0 without: nothing more;
  // -1: an error was reported, `line` is empty.
  std::int32_t getNextLine(std::string& line, std::int32_t& ident, std::int32_t i_nTimeout);

 private:
  std::array<char, kRecvBufferSize> recv_buffer{};
  std::int32_t recv_count = 0;
  std::int32_t recv_pos = 0;
  std::int64_t wait_start = 0;
  std::vector<ConInfo> connections;
  std::int32_t current = 0;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_HTTP_DOWNLOAD_GROUP_H_
