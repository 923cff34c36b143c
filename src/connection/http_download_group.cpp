/*
 * Merges the answers of several servers into one stream of lines. addDownload moves a connection's
 * socket into the group; getNextLine then delivers lines, first from bytes already received, then
 * from sockets an earlier wait found ready, and only then after a new wait. All connections share
 * one receive buffer, so `pending` must be used up for the `current` connection before the next
 * receive overwrites it. Partial lines survive that switch because each connection has its own
 * splitter.
 */
#include "connection/http_download_group.h"

#include <algorithm>
#include <chrono>

#include "base/text_format.h"
#include "error_list/report_sites.h"

namespace quor_inverter_driver {
namespace {

constexpr const ReportSite& kAddNotStarted = site_of(Site::kAddDownloadNotStarted);
constexpr const ReportSite& kAddNotConnected = site_of(Site::kAddDownloadNotConnected);
constexpr const ReportSite& kNoConnection = site_of(Site::kNoConnection);
constexpr const ReportSite& kLineTooLongAtEnd = site_of(Site::kLineTooLongAtEnd);
constexpr const ReportSite& kLineTooLong = site_of(Site::kLineTooLong);
constexpr const ReportSite& kLineTooLongAtClose = site_of(Site::kLineTooLongAtClose);
constexpr const ReportSite& kWaitFailed = site_of(Site::kWaitFailed);
constexpr const ReportSite& kRecvFailed = site_of(Site::kRecvFailed);

// The silent wait gives up after this many timeouts since it began (plus the first wait).
constexpr std::int64_t kSilentWaitFactor = 5;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ConInfo* HttpDownloadGroup::addDownload(HttpConnection& con, std::int32_t ident) {
  if (!Connection::startup_ok) {
    report_error(kAddNotStarted, "winsock not initialized; call Connection::WinsockStartup first",
                 "", "0");
    return nullptr;
  }
  if (!con.is_ok()) {
    report_error(kAddNotConnected, "addDownload() only with correkt and startet connections: ",
                 host_text(con.host, con.port), "0");
    return nullptr;
  }
  // Entries are appended and not removed again, so the positions held in `current` and still_ready
  // stay valid. A new entry takes part from the next wait on.
  ConInfo& entry = connections.emplace_back();
  entry.ident = ident;
  entry.host = con.host;
  entry.port = con.port;
  entry.sock = std::move(con.sock);
  entry.active = true;
  // The socket belongs to the group now; the connection can connect again.
  con.connected = false;
  return &entry;
}

bool HttpDownloadGroup::checkIndex(std::int32_t i_nIndex) const {
  return i_nIndex >= 0 && static_cast<std::size_t>(i_nIndex) < connections.size();
}

std::int32_t HttpDownloadGroup::getAnzAktiv() const {
  std::int32_t n = 0;
  for (const auto& c : connections) n += c.active ? 1 : 0;
  return n;
}

// `active` and the socket together encode three states: active is being read, inactive with an
// open socket was stopped, inactive with a closed socket has ended. The first entry with the ident
// decides, and an unknown ident gives false.
bool HttpDownloadGroup::stopped(std::int32_t ident) const {
  for (const auto& c : connections) {
    // The group closes a socket only when its server ended the answer.
    if (c.ident == ident) return !c.active && c.sock.valid();
  }
  return false;
}

bool HttpDownloadGroup::reading(std::int32_t ident) const {
  for (const auto& c : connections) {
    if (c.ident == ident) return c.active;
  }
  return false;
}

bool HttpDownloadGroup::ended(std::int32_t ident) const {
  for (const auto& c : connections) {
    if (c.ident == ident) return !c.active && !c.sock.valid();
  }
  return false;
}

bool HttpDownloadGroup::CloseSocket(std::int32_t i_nIndex) {
  for (auto& c : connections) {
    // The argument is compared with the caller's ident, not used as a list position as in
    // checkIndex.
    if (c.ident != i_nIndex) continue;
    c.active = false;
    c.lines.reset();
    return true;
  }
  return false;
}

void HttpDownloadGroup::fail(ConInfo& c, const ReportSite& site, const char* message) {
  report_error(site, message, host_text(c.host, c.port), format_int(current));
  c.active = false;
  c.lines.reset();
}

bool HttpDownloadGroup::scan(ConInfo& c, std::string& line) {
  // CloseSocket may have stopped this connection between two calls; without this test the lines
  // left in `pending` would still be delivered.
  if (!c.active) {
    pending = {};
    return false;
  }
  std::string_view view;
  switch (c.lines.next(pending, view)) {
    case LineSplitter::Step::kLine:
      // The copy is needed because the view points into the receive buffer or the splitter, and
      // both are reused.
      line.assign(view);
      return true;
    case LineSplitter::Step::kTooLong:
      fail(c, kLineTooLong, "getNextzeile(): line too short: ");
      break;
    case LineSplitter::Step::kTooLongAtEnd:
      fail(c, kLineTooLongAtEnd, "getNextzeile(): line too short: ");
      break;
    case LineSplitter::Step::kMore:
    case LineSplitter::Step::kTooLongAtClose:
      break;
  }
  pending = {};
  return false;
}

// Each pass of the outer loop splits what is pending, then picks a connection and receives once.
// If "a\nb\nc" arrives, this call returns "a\n" and the next one "b\n"; the one after that stores
// "c" in the splitter and moves on to another receive.
std::int32_t HttpDownloadGroup::getNextLine(std::string& line, std::int32_t& ident,
                                            std::int32_t i_nTimeout, const ConnectWatch* watch) {
  line.clear();
  line_cut = false;
  if (connections.empty() && watch == nullptr) {
    report_error(kNoConnection, "no connection defined", "", "0");
    return -1;
  }
  for (;;) {
    // With a watch the group may be empty, and `current` would then index past the end.
    if (!connections.empty()) {
      ConInfo& c = connections[static_cast<std::size_t>(current)];
      ident = c.ident;
      // Data used up (or the connection stopped): the splitter keeps a partial line for later.
      if (scan(c, line)) return getAnzAktiv();
    }

    // Wait for the next connection with data. A connection that failed above is inactive and
    // the others go on.
    std::int32_t chosen = next_still_ready();
    int n = 0;
    WaitSet set;
    for (; chosen < 0;) {
      set.count = 0;
      for (std::size_t i = 0; i < connections.size() && set.count < kMaxWaitSockets; ++i) {
        if (!connections[i].active) continue;
        set.fds[set.count] = connections[i].sock.fd();
        // Inactive connections are skipped, so slot and list position differ: with 0 and 2 active,
        // slot 1 stands for position 2. still_ready is filled back through this mapping.
        set.positions[set.count] = i;
        ++set.count;
      }
      if (set.count == 0 && watch == nullptr) {
        line.clear();
        return 0;
      }
      const std::span<const int> fds(set.fds.data(), set.count);
      const std::span<bool> ready(set.ready.data(), set.count);
      if (watch != nullptr) {
        // The shorter limit wins: 30 seconds against a timeout_ms of 200 waits 200 ms.
        const std::int64_t ms =
            i_nTimeout > 0
                ? std::min<std::int64_t>(std::int64_t{i_nTimeout} * 1000, watch->timeout_ms)
                : watch->timeout_ms;
        const int all =
            net::wait_readable_or_connected(fds, ready, watch->sockets, static_cast<int>(ms));
        if (all < 0) {
          n = -1;
          break;
        }
        n = static_cast<int>(std::count(ready.begin(), ready.end(), true));
        // An ended connect comes first even while data is waiting: its request is due at once.
        if (n == 0 || all > n) {
          // Readable sockets seen in this wait are not noted in still_ready; their data stays
          // unread and a later wait finds it again.
          line.clear();
          return kConnectsDue;
        }
      } else {
        n = net::wait_readable(fds, ready, i_nTimeout);
      }
      if (error_log_is_open()) log_note("0", "", "select: " + format_int(n));
      if (n > 0) {
        still_ready.assign(connections.size(), false);
        for (std::size_t k = 0; k < set.count; ++k) still_ready[set.positions[k]] = set.ready[k];
        chosen = next_still_ready();
        break;
      }
      const std::int64_t now = now_ms();
      if (wait_start == 0) wait_start = now;
      // The clock starts only after the first wait has passed without data. With a timeout of 10
      // seconds that is at 10, and the group gives up 50 seconds later, at about 60.
      if (now - wait_start >= kSilentWaitFactor * i_nTimeout * 1000) break;
    }
    if (n == -1) {
      report_error(kWaitFailed, "::select failed: ", "", "0");
      line.clear();
      return -1;
    }
    wait_start = 0;
    if (chosen < 0) {
      if (error_log_is_open()) {
        log_note("0", "", "FD_ISSET: " + format_int(static_cast<std::int64_t>(connections.size())));
      }
      line.clear();
      return 0;
    }

    current = chosen;
    // One receive per wait finding: the socket blocks, so a second receive without a new wait
    // could hang while other connections have data.
    still_ready[static_cast<std::size_t>(current)] = false;
    ConInfo* c = &connections[static_cast<std::size_t>(current)];
    ident = c->ident;
    const std::ptrdiff_t got = net::recv_once(c->sock, recv_buffer.data(), recv_buffer.size());
    pending = got > 0 ? std::string_view(recv_buffer.data(), static_cast<std::size_t>(got))
                      : std::string_view();
    if (got < 0) {
      fail(*c, kRecvFailed, "::recv failed:");
      continue;
    }
    if (got == 0) {
      // The server ended its answer: a final line without terminator gets one.
      c->sock.close();
      // Inactive with a closed socket is the state that ended() looks for.
      c->active = false;
      std::string_view last;
      // An answer that stopped at "abc" yields "abc\n" with line_cut true; one that ended on a
      // terminator still yields a last "\n", with line_cut false. For the last active connection
      // the count returned is then 0 although `line` is filled.
      if (c->lines.close(last) == LineSplitter::Step::kTooLongAtClose) {
        fail(*c, kLineTooLongAtClose, "getNextzeile(): line too short: ");
        continue;
      }
      line_cut = c->lines.cut();
      line.assign(last);
      return getAnzAktiv();
    }
  }
}

std::int32_t HttpDownloadGroup::next_still_ready() const {
  // Turn order: the ones after the current first, the current one last.
  const std::size_t count = still_ready.size();
  // With three entries and `current` at 1 the order is 2, 0, 1. Before the first successful wait
  // still_ready is empty, so the loop is skipped and the modulo never sees 0. `active` is tested
  // again because a connection may have been stopped since the wait.
  for (std::size_t step = 1; step <= count; ++step) {
    const std::size_t pos = (static_cast<std::size_t>(current) + step) % count;
    if (still_ready[pos] && connections[pos].active) return static_cast<std::int32_t>(pos);
  }
  return -1;
}

}  // namespace quor_inverter_driver
