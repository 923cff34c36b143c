// Soak run: thousands of online reads and hundreds of log downloads against simulated inverters
// that refuse and drop connections at random (seeded). Checks after every round that the error
// list holds exactly the failures injected in it and that the healthy inverters delivered all
// their data, and at the end that descriptors and resident memory stayed flat after warm-up.
//
//   quor_soak [--seed N] [--rounds N] [--seconds N]
//
// Only loopback. Bounded by the round count and by the time limit, whichever comes first.
// Exit code 0 when every check held.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "download/do_download.h"
#include "error_list/error_list.h"
#include "sim/online_server.h"
#include "sim/web_server.h"
#include "sim_group.h"
#include "test_support.h"

namespace qid = quor_inverter_driver;
using namespace std::chrono_literals;

namespace quor_reliability {
namespace {

constexpr int kInverters = 3;
constexpr int kRows = 6;
constexpr int kReadsPerRound = 3;
constexpr int kTimeout = 1;
constexpr const char* kHost = "127.0.0.1";
// Resident memory may grow this much after warm-up (allocator noise, not a leak per round).
constexpr std::int64_t kRssSlack = 1 << 20;

// AddressSanitizer's quarantine holds freed memory back, so resident memory says nothing about
// leaks there (LeakSanitizer reports those at exit).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasured = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif
#else
constexpr bool kMemoryIsMeasured = true;
#endif

// Descriptors open in the process, once the simulators have closed the connections they are
// still closing on their own threads: the least of a few samples.
int settled_fd_count() {
  int least = quor_test::open_fd_count();
  // A connection that is still closing can only raise the count, so the minimum over about 50 ms
  // comes closest to the settled value.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(5ms);
    least = std::min(least, quor_test::open_fd_count());
  }
  return least;
}

// One error list entry, reduced to the fields that are compared. The line number is among them, so
// the numbers expected below must match what the driver reports.
struct Entry {
  std::string message;
  std::string fun;
  std::int32_t line;
  std::string host;
  friend bool operator<(const Entry& a, const Entry& b) {
    // Any total order over all four fields would do; it only has to bring equal lists into the
    // same sequence.
    return std::tie(a.line, a.fun, a.host, a.message) < std::tie(b.line, b.fun, b.host, b.message);
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The values index fault_counts, and the report in run() walks them from 1 to 5, so a new fault
// needs a larger array and a longer loop. The simulator's own Fault is a different type and is
// written with its namespace.
enum class Fault { kNone, kRefuse, kDrop, kWrongPassword, kShort, kLong };
const char* fault_name(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kRefuse:
      return "refuse";
    case Fault::kDrop:
      return "drop";
    case Fault::kWrongPassword:
      return "wrong password";
    case Fault::kShort:
      return "short answer";
    case Fault::kLong:
      return "long answer";
  }
  return "?";
}

// The simulated inverters, the engine under test and the tallies of the whole run. Index k means
// the same inverter in web, online and dl.inverters, and its data is always derived from base k.
// start() must succeed before the first round. Each round picks faults, points the engine at
// matching ports and passwords, runs it, compares the results and the global error list, and then
// restores the real addresses. dl is declared after the servers, so it is destroyed before them.
struct Soak {
  std::mt19937 rng;
  std::vector<std::unique_ptr<quor_sim::WebServer>> web;
  std::vector<std::unique_ptr<quor_sim::OnlineServer>> online;
  qid::DoDownload dl;
  std::size_t fault_counts[6] = {};
  std::size_t reads = 0, passes = 0, checked_errors = 0, failures = 0;

  explicit Soak(std::uint32_t seed) : rng(seed) {}

  std::string serial(int k) const { return "SN-" + std::to_string(k); }

  // A new web server per inverter: the simulator keeps every request it received, which would
  // otherwise count as growth of the process.
  bool renew_web_servers() {
    // The old servers go first. The new ones may get other ports, so the engine is told the new
    // addresses below.
    web.clear();
    for (int k = 0; k < kInverters; ++k) {
      web.push_back(std::make_unique<quor_sim::WebServer>(kUser, kPassword));
      web.back()->set_log(constant_log(kRows, k));
      if (!web.back()->start()) return false;
      // On the first call, from start(), the engine has no inverters yet and online is still
      // empty, so online[k] must not be touched.
      if (!dl.inverters.empty()) {
        dl.changeWR(k, kHost, web[k]->port(), online[k]->port(), kUser, kPassword);
      }
    }
    return true;
  }

  // Web servers come first because addWR needs both ports of an inverter. False means that some
  // simulator did not come up.
  bool start() {
    if (!renew_web_servers()) return false;
    for (int k = 0; k < kInverters; ++k) {
      online.push_back(std::make_unique<quor_sim::OnlineServer>());
      online.back()->set_values(constant_values(k));
      if (!online.back()->listening()) return false;
      dl.addWR(kHost, web[k]->port(), online[k]->port(), 1, serial(k), kUser, kPassword, kTimeout);
    }
    return true;
  }

  // Draws the fault of one inverter from those its kind of round can inject. The list must not be
  // empty, or size() - 1 would wrap around. With three candidates each has a chance of 1/3 * 1/3 =
  // 1/9, with four 1/12. All draws use the one generator, so a seed fixes their sequence.
  Fault pick(std::initializer_list<Fault> faults) {
    // Two rounds in three without a fault at all, so that the healthy path soaks as well.
    if (std::uniform_int_distribution<int>(0, 2)(rng) != 0) return Fault::kNone;
    const auto i = std::uniform_int_distribution<std::size_t>(0, faults.size() - 1)(rng);
    return *(faults.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void fail(const std::string& what) {
    // Only the first 20 failures are printed, but all are counted, and the count decides the exit
    // code.
    if (++failures <= 20) std::fprintf(stderr, "soak: %s\n", what.c_str());
  }

  // Compares the global error list with the expected entries regardless of order, while duplicates
  // still count. The list is emptied afterwards even on a mismatch, so one bad round does not
  // spoil the next.
  void expect_errors(std::vector<Entry> expected, const char* round) {
    std::vector<Entry> got;
    for (const qid::TreiberFehler& e : qid::get_errors()) {
      got.push_back({e.beschreibung, e.fun, e.line, e.host});
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    checked_errors += got.size();
    if (got != expected) {
      std::string text = std::string(round) + ": error list differs; got";
      for (const Entry& e : got) text += " [" + e.fun + ":" + std::to_string(e.line) + "]";
      text += "; expected";
      for (const Entry& e : expected) text += " [" + e.fun + ":" + std::to_string(e.line) + "]";
      fail(text);
    }
    qid::clear_errors();
  }

  void download_round() {
    std::vector<Entry> expected;
    std::vector<Fault> faults;
    for (int k = 0; k < kInverters; ++k) {
      const Fault f = pick({Fault::kRefuse, Fault::kDrop, Fault::kWrongPassword});
      ++fault_counts[static_cast<int>(f)];
      faults.push_back(f);
      std::uint16_t port = web[k]->port();
      std::string password = kPassword;
      // Taken before a fault can replace the port, so it names the real server; the refused case
      // builds its own host from the dead port.
      const std::string host = loopback_host(port);
      quor_sim::Behaviour b;
      switch (f) {
        case Fault::kRefuse:
          // The server keeps running; only the engine is sent to a port without a listener.
          port = refused_port();
          expected.push_back(
              {"::connect() failed:", "Connection::connect", 167, loopback_host(port)});
          break;
        case Fault::kDrop:
          // The upper limit must stay low enough to cut the answer before its last row, because
          // the check after the download demands fewer than kRows rows.
          b = quor_sim::Behaviour::reset_after(
              std::uniform_int_distribution<std::size_t>(0, 900)(rng));
          b.pause = 2ms;
          expected.push_back({"::recv failed:", "HttpDownloadGroup::getNextLine", 975, host});
          break;
        case Fault::kWrongPassword:
          password = "falsch";
          // A rejected login leaves two entries, one for the status line and one for the header as
          // a whole.
          expected.push_back({"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n",
                              "DoDownload::lade", 457, host});
          expected.push_back({"kein korrkter HTTP-Header: ", "DoDownload::lade", 464, host});
          break;
        default:
          break;
      }
      // Set for every inverter, so a fault from an earlier round is replaced by the default
      // behaviour.
      web[k]->set_behaviour(b);
      dl.changeWR(k, kHost, port, online[k]->port(), kUser, password);
    }
    // One inverter with another outcome is enough to avoid this entry. At 1/9 each, all three are
    // refused about once in 729 download rounds.
    if (std::all_of(faults.begin(), faults.end(), [](Fault f) { return f == Fault::kRefuse; })) {
      // Not one request went out: the line reader finds an empty group.
      expected.push_back({"no connection defined", "HttpDownloadGroup::getNextLine", 823, ""});
    }
    dl.lade(0, kTimeout, false, 0);
    ++passes;
    for (int k = 0; k < kInverters; ++k) {
      const auto& wr = dl.inverters[static_cast<std::size_t>(k)];
      if (faults[k] == Fault::kNone) {
        if (wr.raw_data.size() != kRows) fail("download: inverter " + serial(k) + " incomplete");
        for (const qid::DATALINE& r : wr.raw_data) {
          // constant_log gives inverter 2 a first DC voltage of 300 + 10 * 2 = 320, so a row that
          // landed at the wrong inverter shows up by value as well as by serial number.
          if (r.SerialNumber != serial(k) || r.DC1_U != 300.0 + 10 * k) {
            fail("download: inverter " + serial(k) + " holds a foreign row");
            break;
          }
        }
      }
      if (faults[k] == Fault::kDrop && wr.raw_data.size() >= kRows) {
        fail("download: a dropped connection delivered every row");
      }
    }
    expect_errors(expected, "download");
    for (int k = 0; k < kInverters; ++k) {
      dl.changeWR(k, kHost, web[k]->port(), online[k]->port(), kUser, kPassword);
    }
    // Every 200th pass is every 1000th round.
    if (passes % 200 == 0 && !renew_web_servers()) fail("download: a web server did not restart");
  }

  void online_round() {
    std::vector<Entry> expected;
    std::vector<Fault> faults;
    for (int k = 0; k < kInverters; ++k) {
      const Fault f = pick({Fault::kRefuse, Fault::kDrop, Fault::kShort, Fault::kLong});
      ++fault_counts[static_cast<int>(f)];
      faults.push_back(f);
      std::uint16_t port = online[k]->port();
      const std::string host = loopback_host(port);
      // Adds an expected entry for this inverter's online server, whose host was fixed before any
      // change of port.
      const auto on = [&](const char* fun, std::int32_t line, const char* msg) {
        expected.push_back({msg, std::string("MomentConnection::") + fun, line, host});
      };
      online[k]->behave();
      // The online servers live for the whole run, so their recorded requests are dropped here
      // instead of by renewal.
      online[k]->clear_requests();
      switch (f) {
        case Fault::kRefuse:
          // Refused at connect; the reads then hold off (the engine's clock stands still).
          port = refused_port();
          expected.push_back(
              {"::connect() failed:", "Connection::connect", 167, loopback_host(port)});
          break;
        case Fault::kDrop:
          // Reset at the first status request: every later request of the round fails to send.
          online[k]->misbehave(0x57, {quor_sim::Fault::kReset, 0ms, 0}, 1);
          on("getStatus", 461, "::recv failed: ");
          // With three reads this makes 12 entries: the failed receive and three failed sends in
          // the first read, then four failed sends in each of the other two.
          for (int read = 0; read < kReadsPerRound; ++read) {
            if (read > 0) on("getStatus", 448, "::send() failed: ");
            on("getGesamtenergie", 479, "::send() failed: ");
            on("getTagesenergie", 506, "::send() failed: ");
            on("getSSL", 546, "::send() failed: ");
          }
          break;
        case Fault::kShort:
          // A single bad answer is expected to cost a single entry, so the later reads of the
          // round must work again. The same holds for the long answer below.
          online[k]->misbehave(0x9D, {quor_sim::Fault::kShort, 0ms, 0}, 1);
          on("getTagesenergie", 517, "::recv failed: ");
          break;
        case Fault::kLong:
          online[k]->misbehave(0x43, {quor_sim::Fault::kLong, 0ms, 0}, 1);
          on("getSSL", 574, "::recv failed: ");
          break;
        default:
          break;
      }
      dl.changeWR(k, kHost, web[k]->port(), port, kUser, kPassword);
    }
    // One connect serves all reads of the round, so the addresses have to be in place before it.
    dl.ConnectAllOnline();
    for (int read = 0; read < kReadsPerRound; ++read) {
      dl.read_all_online_daten(kTimeout);
      // Counts attempts, faulty inverters included: 9 per round.
      reads += kInverters;
      for (int k = 0; k < kInverters; ++k) {
        if (faults[k] != Fault::kNone) continue;
        qid::OnlineDaten d;
        const quor_sim::OnlineValues v = constant_values(k);
        // Compared without tolerance. Inverter 2 must show 200000, 2123 / 1000 = 2.123 and 200 /
        // 10 = 20.
        if (!dl.get_inverter_data(serial(k), d) || d.gesamtenergie != v.total_energy ||
            d.day_yield != v.day_energy / 1000.0 || d.spann_string_1 != v.raw[0] / 10.0) {
          fail("online: inverter " + serial(k) + " read wrong values");
        }
      }
    }
    dl.DisConnectAllOnline();
    expect_errors(expected, "online");
    for (int k = 0; k < kInverters; ++k) {
      dl.changeWR(k, kHost, web[k]->port(), online[k]->port(), kUser, kPassword);
    }
  }
};

// Returns the number after the first occurrence of name. A name at the very end has no value and
// yields the fallback; text that is not a number yields 0.
long arg_value(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

int run(int argc, char** argv) {
  const auto seed = static_cast<std::uint32_t>(arg_value(argc, argv, "--seed", 20261222));
  const long rounds = arg_value(argc, argv, "--rounds", 20000);
  // A longer limit on the command line is cut to 600 s.
  const long seconds = std::min(arg_value(argc, argv, "--seconds", 240), 600L);
  std::printf("soak: seed %u, up to %ld rounds or %ld s\n", seed, rounds, seconds);

  quor_test::ScopedTimeZone tz("UTC");
  qid::Connection::WinsockStartup();
  Soak soak(seed);
  if (!soak.start()) {
    std::fprintf(stderr, "soak: the simulators did not start\n");
    // Tells a failed setup apart from failed checks, which give 1.
    return 2;
  }
  // A tenth of the rounds, at least one: 2000 of the default 20000.
  const long warm_up = std::max(rounds / 10, 1L);
  const auto begin = std::chrono::steady_clock::now();
  int fds_warm = -1;
  std::int64_t rss_warm = 0, rss_peak = 0;
  long done = 0;
  for (; done < rounds; ++done) {
    // Tested between rounds only, so a round that has begun is finished even past the limit.
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(seconds)) break;
    // Four online rounds to one download round.
    if (done % 5 == 4) {
      soak.download_round();
    } else {
      soak.online_round();
    }
    // The baseline is taken once, right after the last warm-up round.
    if (done + 1 == warm_up) {
      fds_warm = settled_fd_count();
      rss_warm = resident_bytes();
    }
    // The peak counts, not the final value, so growth that is given back before the end is seen
    // too.
    if (done >= warm_up) rss_peak = std::max(rss_peak, resident_bytes());
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const int fds_end = settled_fd_count();

  std::printf("soak: %ld rounds in %.1f s: %zu online reads, %zu download passes\n", done, elapsed,
              soak.reads, soak.passes);
  std::printf("soak: faults injected:");
  for (int f = 1; f < 6; ++f) {
    std::printf(" %s %zu,", fault_name(static_cast<Fault>(f)), soak.fault_counts[f]);
  }
  std::printf(" error entries checked %zu\n", soak.checked_errors);
  std::printf("soak: descriptors %d after warm-up, %d at the end\n", fds_warm, fds_end);
  std::printf("soak: resident %lld KiB after warm-up, at most %lld KiB after\n",
              static_cast<long long>(rss_warm / 1024), static_cast<long long>(rss_peak / 1024));
  // At least as many rounds must follow the warm-up as it took, 4000 in all by default. This also
  // catches a time limit that struck before the baseline was taken.
  if (done < warm_up * 2) soak.fail("too few rounds to judge growth");
  // No slack here: a single descriptor more or less fails the run.
  if (fds_end != fds_warm) soak.fail("descriptors grew");
  if (kMemoryIsMeasured && rss_peak - rss_warm > kRssSlack) soak.fail("resident memory grew");
  std::printf("soak: %s (%zu failed checks)\n", soak.failures == 0 ? "passed" : "FAILED",
              soak.failures);
  return soak.failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quor_reliability

int main(int argc, char** argv) {
  return quor_reliability::run(argc, argv);
}
