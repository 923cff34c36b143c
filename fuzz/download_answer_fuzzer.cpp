// A whole web server answer through the download pass: request, line reader and the per-inverter
// state machine, over real loopback sockets.
//
// Input: byte 0 holds the pass options (bit 0 check pass, bits 1-2 repetition count, bit 3 a
// second inverter served the same answer, bits 4-7 the size of the pieces the answer is sent in),
// byte 1 bit 0 sets a start time; the rest is the answer, sent as it is and followed by a close.
//
// Checked: the request is exactly the one of the protocol; every record comes from one line of the
// answer (parsed and converted the way the download does it); records obey the date limits;
// only the known failures are reported, each with the inverter's host text; a pass without break
// returns true; no descriptor stays open.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "download/do_download.h"
#include "download/log_format.h"
#include "error_list/error_list.h"
#include "fuzz/fuzz_check.h"

namespace qid = quor_inverter_driver;

namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr std::int64_t kPassTime = 1767225600;  // 2026-01-01 00:00 UTC
constexpr std::int64_t kStartTime = kPassTime - 86400;
constexpr std::int64_t kHeldFirst = kPassTime - 86400;  // records held before a repetition pass
constexpr std::int64_t kHeldLast = kPassTime - 43200;
constexpr std::size_t kMaxLineBytes = 4095;    // a delivered line, terminator included
constexpr std::size_t kLongestFitting = 4093;  // content before the terminator that always fits
constexpr const char* kRequest =
    "GET /LogDaten.dat HTTP/1.0\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n";  // user:pw
constexpr std::size_t kPieceSizes[16] = {0,   1,    2,    3,    7,    16,   64,   100,
                                         511, 1000, 2048, 4095, 4096, 4097, 8191, 65536};

int open_fds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;
}

// The loopback listener every iteration connects to; it lives as long as the process.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    QUOR_FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0);
    QUOR_FUZZ_CHECK(::listen(fd, 16) == 0);
    QUOR_FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port = ntohs(a.sin_port);
  }
};

Listener& listener() {
  static Listener l;
  return l;
}

// Serves `clients` connections: reads each request, then sends the answer to all of them in
// pieces, taking turns, and closes. Gives up on a client that stops reading once the others are
// done and it stays blocked.
struct Server {
  std::string answer;
  std::size_t clients = 1;
  std::size_t piece = 0;
  std::vector<std::string> requests;

  void run() {
    struct Peer {
      int fd = -1;
      std::size_t sent = 0;
    };
    std::vector<Peer> peers;
    for (std::size_t k = 0; k < clients; ++k) {
      pollfd p{listener().fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;
      const int fd = ::accept4(listener().fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      std::string req;
      char buf[512];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 4096) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 2000) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      requests.push_back(req);
      peers.push_back({fd, 0});
    }
    // At most about 32 pieces, so that a long answer in tiny pieces stays quick.
    const std::size_t step = piece == 0 ? answer.size() : std::max(piece, answer.size() / 32);
    for (bool busy = true; busy;) {
      busy = false;
      for (Peer& p : peers) {
        if (p.fd < 0 || p.sent >= answer.size()) continue;
        pollfd q{p.fd, POLLOUT, 0};
        if (::poll(&q, 1, 1000) != 1 || (q.revents & (POLLERR | POLLHUP))) {
          p.sent = answer.size();  // the client went away or stopped reading
          continue;
        }
        const std::size_t n = std::min(step, answer.size() - p.sent);
        const ssize_t w = ::send(p.fd, answer.data() + p.sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) p.sent += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) p.sent = answer.size();
        busy = busy || p.sent < answer.size();
      }
    }
    for (Peer& p : peers) ::close(p.fd);
  }
};

// The lines the line reader can make of the answer: the pieces up to and including each LF, and a
// last piece without LF with the LF the reader appends.
std::vector<std::string> candidate_lines(const std::string& answer) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t lf = answer.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back(answer.substr(start) + "\n");
      break;
    }
    out.push_back(answer.substr(start, lf + 1 - start));
    start = lf + 1;
  }
  return out;
}

std::int32_t saturated_sum(std::int32_t a, std::int32_t b, std::int32_t c) {
  const std::int64_t s = std::int64_t{a} + b + c;
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(s, std::numeric_limits<std::int32_t>::max()));
}

// What the download makes of a line, or false when the line is no valid data line.
bool expected_record(const std::string& line, qid::DATALINE& d) {
  if (!qid::parse_data_line(line.c_str(), d)) return false;
  for (double qid::DATALINE::*i :
       {&qid::DATALINE::DC1_I, &qid::DATALINE::DC2_I, &qid::DATALINE::DC3_I, &qid::DATALINE::AC1_I,
        &qid::DATALINE::AC2_I, &qid::DATALINE::AC3_I}) {
    d.*i /= 1000.0;
  }
  d.AC1_P = std::max(d.AC1_P, 0);
  d.AC2_P = std::max(d.AC2_P, 0);
  d.AC3_P = std::max(d.AC3_P, 0);
  d.AC_P = saturated_sum(d.AC1_P, d.AC2_P, d.AC3_P);
  return true;
}

bool same_values(const qid::DATALINE& a, const qid::DATALINE& b) {
  // Every parsed field; the time and the texts are compared by the caller.
  return a.Zeit_orig == b.Zeit_orig && a.AC_P == b.AC_P && a.DC1_U == b.DC1_U &&
         a.DC1_I == b.DC1_I && a.DC1_P == b.DC1_P && a.DC1_T == b.DC1_T && a.DC1_S == b.DC1_S &&
         a.DC2_U == b.DC2_U && a.DC2_I == b.DC2_I && a.DC2_P == b.DC2_P && a.DC2_T == b.DC2_T &&
         a.DC2_S == b.DC2_S && a.DC3_U == b.DC3_U && a.DC3_I == b.DC3_I && a.DC3_P == b.DC3_P &&
         a.DC3_T == b.DC3_T && a.DC3_S == b.DC3_S && a.AC1_U == b.AC1_U && a.AC1_I == b.AC1_I &&
         a.AC1_P == b.AC1_P && a.AC1_T == b.AC1_T && a.AC2_U == b.AC2_U && a.AC2_I == b.AC2_I &&
         a.AC2_P == b.AC2_P && a.AC2_T == b.AC2_T && a.AC3_U == b.AC3_U && a.AC3_I == b.AC3_I &&
         a.AC3_P == b.AC3_P && a.AC3_T == b.AC3_T && a.AC_F == b.AC_F && a.FC_I == b.FC_I &&
         a.Ain1 == b.Ain1 && a.Ain2 == b.Ain2 && a.Ain3 == b.Ain3 && a.Ain4 == b.Ain4 &&
         a.AC_S == b.AC_S && a.Err == b.Err && a.ENS_S == b.ENS_S && a.ENS_Err == b.ENS_Err &&
         a.KB_S == b.KB_S && a.total_E == b.total_E && a.Iso_R == b.Iso_R &&
         a.Ereignis == b.Ereignis;
}

void check_records(const qid::WR_INFO& wr, std::int32_t position,
                   const std::vector<std::string>& lines, bool check, std::int64_t startzeit) {
  if (check || !wr.http_ok) QUOR_FUZZ_CHECK(wr.raw_data.empty());
  // Records keep the order of the answer, so one walk over the lines finds them all.
  std::size_t next = 0;
  for (const qid::DATALINE& r : wr.raw_data) {
    QUOR_FUZZ_CHECK(r.ident == position);
    QUOR_FUZZ_CHECK(r.SerialNumber == wr.identitynumber);
    QUOR_FUZZ_CHECK(r.DayYield == 0.0);
    QUOR_FUZZ_CHECK(r.Zeit == std::int64_t{r.Zeit_orig} - wr.internal_time + kPassTime);
    QUOR_FUZZ_CHECK(r.Zeit >= startzeit);
    // Two years and a day back at most, whatever the local calendar does.
    QUOR_FUZZ_CHECK(r.Zeit >= kPassTime - (2 * 366 + 1) * 86400);
    QUOR_FUZZ_CHECK(r.AC1_P >= 0 && r.AC2_P >= 0 && r.AC3_P >= 0);
    bool found = false;
    while (!found && next < lines.size()) {
      qid::DATALINE e;
      found = expected_record(lines[next], e) && same_values(e, r);
      ++next;
    }
    QUOR_FUZZ_CHECK(found);
  }
}

struct KnownReport {
  std::string_view fun;
  std::int32_t line;
};
constexpr KnownReport kKnown[] = {
    {"DoDownload::lade", 457},                // status line not accepted
    {"DoDownload::lade", 464},                // header ended without an accepted status line
    {"HttpDownloadGroup::getNextLine", 848},  // line too long at its end
    {"HttpDownloadGroup::getNextLine", 857},  // line too long
    {"HttpDownloadGroup::getNextLine", 988},  // line too long when the server closed
    {"DoDownload::lade", 0},  // answer too long (more lines than a log can hold), or incomplete
};

void check_errors(const std::vector<std::string>& hosts, const std::vector<std::string>& lines) {
  // The longest content a line of the answer can have before its terminator.
  std::size_t longest = 0;
  for (const std::string& l : lines) longest = std::max(longest, l.size() - 1);
  std::size_t status_lines = 0;
  for (const qid::TreiberFehler& e : qid::get_errors()) {
    const bool known = std::any_of(std::begin(kKnown), std::end(kKnown), [&](const KnownReport& k) {
      return k.fun == e.fun && k.line == e.line;
    });
    QUOR_FUZZ_CHECK(known);
    QUOR_FUZZ_CHECK(std::find(hosts.begin(), hosts.end(), e.host) != hosts.end());
    if (e.line == 457) {
      ++status_lines;
      constexpr std::string_view kPrefix = "Fehler im HTTP-header: ";
      QUOR_FUZZ_CHECK(e.beschreibung.compare(0, kPrefix.size(), kPrefix) == 0);
      const std::string status = e.beschreibung.substr(kPrefix.size());
      QUOR_FUZZ_CHECK(status.size() <= kMaxLineBytes && !status.empty() && status.back() == '\n');
      QUOR_FUZZ_CHECK(status.find("HTTP/1.0 ") != std::string::npos);
      QUOR_FUZZ_CHECK(status.find("HTTP/1.0 200 OK") == std::string::npos);
    } else if (e.line == 0) {
      QUOR_FUZZ_CHECK(e.beschreibung.rfind("answer too long", 0) == 0 ||
                      e.beschreibung == "::lade(): answer incomplete");
    } else if (e.line == 464) {
      QUOR_FUZZ_CHECK(e.beschreibung == "kein korrkter HTTP-Header: ");
    } else {
      QUOR_FUZZ_CHECK(e.beschreibung == "getNextzeile(): line too short: ");
      QUOR_FUZZ_CHECK(longest > kLongestFitting);
    }
  }
  QUOR_FUZZ_CHECK(status_lines <= lines.size() * hosts.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size - 2 > kMaxAnswer) return 0;
  const std::uint8_t flags = data[0];
  const bool check = (flags & 1) != 0;
  const std::int32_t retry = ((flags >> 1) & 3) % 3;
  const std::size_t inverters = (flags & 8) ? 2 : 1;
  const std::int64_t startzeit = (data[1] & 1) ? kStartTime : 0;

  qid::Connection::startup_ok = true;
  qid::clear_errors();
  const std::uint16_t port = listener().port;
  const int fds_before = open_fds();

  Server server;
  server.answer.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  server.clients = inverters;
  server.piece = kPieceSizes[flags >> 4];
  std::vector<std::string> hosts;
  bool finished = false;
  std::vector<std::string> lines = candidate_lines(server.answer);
  {
    qid::DoDownload dl;
    dl.now = [] { return kPassTime; };
    for (std::size_t k = 0; k < inverters; ++k) {
      dl.addWR("127.0.0.1", port, 0, 1, "SN" + std::to_string(k), "user", "pw", 1);
      if (retry > 0) {
        dl.inverters.back().first_record_time = kHeldFirst;
        dl.inverters.back().last_record_time = kHeldLast;
      }
      hosts.push_back("127.0.0.1 - " + std::to_string(port));
    }
    std::thread serving([&server] { server.run(); });
    finished = dl.lade(startzeit, 1, check, retry);
    serving.join();

    QUOR_FUZZ_CHECK(finished);
    QUOR_FUZZ_CHECK(server.requests.size() == inverters);
    for (const std::string& r : server.requests) QUOR_FUZZ_CHECK(r == kRequest);
    for (std::size_t k = 0; k < inverters; ++k) {
      const qid::WR_INFO& wr = dl.inverters[k];
      QUOR_FUZZ_CHECK(wr.parse_state >= qid::HTTP_HEADER && wr.parse_state <= qid::DATA_LINES);
      QUOR_FUZZ_CHECK(!wr.download_ok);
      check_records(wr, static_cast<std::int32_t>(k), lines, check, startzeit);
    }
    check_errors(hosts, lines);
    // QUOR_FUZZ_VERBOSE=1 shows what each input came to, to see that a corpus reaches the data.
    if (std::getenv("QUOR_FUZZ_VERBOSE") != nullptr) {
      std::fprintf(stderr, "records %zu, errors %u\n", dl.inverters[0].raw_data.size(),
                   qid::count_errors());
    }
  }
  QUOR_FUZZ_CHECK(open_fds() == fds_before);
  qid::clear_errors();
  return 0;
}
