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
#include "fuzz/answer_checks.h"
#include "fuzz/fuzz_check.h"

namespace qid = quor_inverter_driver;
using namespace quor_fuzz;

namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;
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
      // Read to its end only by a download pass, and only once the data section was reached.
      QUOR_FUZZ_CHECK(!wr.download_ok || (!check && wr.parse_state == qid::DATA_LINES));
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
