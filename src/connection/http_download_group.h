#ifndef QUOR_CONNECTION_HTTP_DOWNLOAD_GROUP_H_
#define QUOR_CONNECTION_HTTP_DOWNLOAD_GROUP_H_

// Reads the answers of several web servers at once and hands them out one text line at a time,
// each line tagged with the caller's number for its connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/http_connection.h"
#include "connection/line_splitter.h"
#include "connection/socket_api.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {

// One receive takes this much at most: a month of logs is a few hundred receives, not thousands.
inline constexpr std::size_t kRecvBufferSize = 65536;
// At most this many sockets are watched in one wait.
inline constexpr std::size_t kMaxWaitSockets = 64;

// Connects still running while the group is read: getNextLine then also ends its wait when one
// of them ends, or after `timeout_ms`, so that the caller can send the next request at once.
struct ConnectWatch {
  std::span<const int> sockets;
  int timeout_ms = 0;
};
// getNextLine with a ConnectWatch: no line, a connect may have ended or the watch's time ran out.
inline constexpr std::int32_t kConnectsDue = -2;

struct ConInfo {
  std::int32_t ident = 0;
  std::string host;
  std::uint16_t port = 0;
  net::Socket sock;  // invalid once the server ended its data
  LineSplitter lines;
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
  // 0 with a line: the final line of the last active connection; 0 without: nothing more (no
  // connection active, or the whole group stayed silent for about 6 x i_nTimeout seconds);
  // -1: the group is empty or the wait failed (reported), `line` is empty.
  // A connection whose line overflows or whose receive fails is reported and stopped; the call
  // then goes on with the other connections. `line` keeps its capacity from call to call.
  // With a `watch`, a wait without data returns kConnectsDue instead and is not counted as
  // silence; an empty group or one without active connections then waits for the watch alone.
  std::int32_t getNextLine(std::string& line, std::int32_t& ident, std::int32_t i_nTimeout,
                           const ConnectWatch* watch = nullptr);
  // True when the line just delivered was cut off by its server's close: the group supplied its
  // terminator.
  bool last_line_cut() const { return line_cut; }
  // True when the reading of the connection with this ident was stopped by an error or by
  // CloseSocket; false while it is read and after its server ended the answer.
  bool stopped(std::int32_t ident) const;
  // True while the connection with this ident is read: neither ended by its server nor stopped.
  bool reading(std::int32_t ident) const;
  // True once the server of the connection with this ident ended its answer and the answer's
  // last line was delivered.
  bool ended(std::int32_t ident) const;

 private:
  // Splits the received bytes of the current connection; true when `line` was delivered.
  bool scan(ConInfo& c, std::string& line);
  // Reports a failure of one connection and stops reading it.
  void fail(ConInfo& c, const ReportSite& site, const char* message);
  // The sockets of one wait, with the list position of each.
  struct WaitSet {
    std::array<int, kMaxWaitSockets> fds{};
    std::array<std::size_t, kMaxWaitSockets> positions{};
    std::array<bool, kMaxWaitSockets> ready{};
    std::size_t count = 0;
  };
  // The connection whose turn it is among those the last wait found ready and that were not read
  // since, or -1: their data is still there, so no wait is needed for them.
  std::int32_t next_still_ready() const;

  std::vector<char> recv_buffer = std::vector<char>(kRecvBufferSize);
  std::vector<bool> still_ready;  // by position in `connections`
  std::string_view pending;       // received bytes of the current connection not yet split
  std::int64_t wait_start = 0;    // steady clock, milliseconds; 0 while no silent wait runs
  std::vector<ConInfo> connections;
  std::int32_t current = 0;
  bool line_cut = false;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_HTTP_DOWNLOAD_GROUP_H_
