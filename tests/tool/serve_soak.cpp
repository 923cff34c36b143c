// Soak of `serve`: the service runs as a process against a simulated plant of 16 inverters in this
// process, polling every 0.2 s and downloading every 10 s into SQLite, while HTTP clients ask for
// every route over 50 times a second and four of the inverters are switched off and on in turn.
// Sampled at a fixed period: the service's resident memory, descriptors and threads, the requests
// served, the errors, the downloads stored.
//
//   serve_soak [--seconds N] [--sample-seconds N] [--warmup-seconds N] [--tool PATH]
//
// Defaults: 30 s, a sample every 3 s, 9 s of warm-up (the short run that CTest starts); the long
// run is `serve_soak --seconds 1800`, which samples every minute after 5 minutes of warm-up.
//
// Checks, exit code 0 when all held:
// - flat: no sample after warm-up exceeds the highest warm-up sample by more than the slack
//   (memory: 4 MiB or 10 %, whichever is more; descriptors: one per inverter and client, which a
//   download or request in flight holds; threads: 2); memory is not checked under
//   AddressSanitizer;
// - every request answered with 200 and a body;
// - every error the service shows (standard error, /api/errors) is one of a switched inverter's;
// - every download stored (none "not stored", no download failure counted), one at least every
//   two download intervals, and each inverter's stored rows reach its log's last rows.
// Only loopback.

#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/plant.h"
#include "tests/tool/tool_process.h"
#include "tests/tool/tool_test_support.h"

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kInverters = 16;
constexpr int kSwitched = 4;  // the last ones are switched off and on
constexpr double kDownloadInterval = 10;
constexpr double kAllOnAtEnd = kDownloadInterval + 2;
constexpr int kClients = 4;
constexpr double kRequestsPerClient = 16;  // per second
const std::vector<std::string> kPaths = {"/",           "/dashboard.js", "/dashboard.css",
                                         "/metrics",    "/api/online",   "/api/days",
                                         "/api/series", "/api/errors"};
const std::string kPassword = "soak-password";

struct Settings {
  std::string tool = QUOR_TOOL_PATH;
  double seconds = 30;
  double sample = 3;
  double warmup = 9;
};

std::optional<Settings> parse_args(int argc, char** argv) {
  Settings s;
  bool sample = false;
  bool warmup = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--tool") {
      s.tool = argv[i + 1];
      continue;
    }
    const double v = std::atof(argv[i + 1]);
    if (!(v > 0)) return std::nullopt;
    if (name == "--seconds") {
      s.seconds = v;
    } else if (name == "--sample-seconds") {
      s.sample = v;
      sample = true;
    } else if (name == "--warmup-seconds") {
      s.warmup = v;
      warmup = true;
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  if (!sample) s.sample = std::clamp(s.seconds / 10, 3.0, 60.0);
  if (!warmup) s.warmup = std::clamp(s.seconds / 6, 3 * s.sample, 300.0);
  return s;
}

// What the HTTP clients have seen, over all of them.
struct Requests {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> served;  // by path
  std::uint64_t failed = 0;
  std::vector<std::string> failures;  // the first few
  double slowest_ms = 0;

  std::uint64_t total() {
    std::lock_guard lock(mutex);
    std::uint64_t n = 0;
    for (const auto& [path, count] : served) n += count;
    return n;
  }
};

// One client: every route in turn at a fixed rate, on one kept-alive connection or a new one per
// request.
void run_client(int port, bool keep_alive, int first, const std::atomic<bool>& stop,
                Requests& requests) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(keep_alive);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1 / kRequestsPerClient));
  auto next = Clock::now();
  for (std::size_t i = static_cast<std::size_t>(first); !stop; ++i) {
    const std::string& path = kPaths[i % kPaths.size()];
    const auto began = Clock::now();
    auto r = client.Get(path.c_str());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    {
      std::lock_guard lock(requests.mutex);
      requests.slowest_ms = std::max(requests.slowest_ms, ms);
      if (r && r->status == 200 && !r->body.empty()) {
        ++requests.served[path];
      } else {
        ++requests.failed;
        if (requests.failures.size() < 10) {
          requests.failures.push_back(
              path + ": " +
              (r ? "HTTP " + std::to_string(r->status) + " " + r->body.substr(0, 200)
                 : httplib::to_string(r.error())));
        }
      }
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
}

struct Sample {
  double t = 0;  // seconds since the service listened
  long rss_kb = 0;
  long fds = 0;
  long threads = 0;
  std::uint64_t requests = 0;
  std::size_t errors = 0;      // the most entries of switched inverters in /api/errors at once
  std::size_t unexpected = 0;  // any other error, there or in /api/errors
  std::size_t downloads = 0;   // downloads that stored
  std::size_t incomplete = 0;  // of them, the ones that missed an inverter
  int off = 0;                 // inverters switched off at the time
};

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

long descriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The service's standard error, read by kind of line.
struct ErrorLog {
  std::size_t downloads = 0;  // "download ...: N rows stored, ..."
  std::size_t incomplete = 0;
  std::vector<std::string> unexpected;
};

ErrorLog read_error_log(const std::string& err, const std::vector<std::string>& switched) {
  ErrorLog log;
  for (const std::string& line : lines_of(err)) {
    const bool of_switched = std::any_of(switched.begin(), switched.end(), [&](const auto& s) {
      return line.find(s) != std::string::npos;
    });
    if (line.rfind("download ", 0) == 0 && line.find(" rows stored, ") != std::string::npos &&
        line.find("not stored") == std::string::npos) {
      ++log.downloads;
      if (line.find(", incomplete, ") != std::string::npos) ++log.incomplete;
    } else if (line.rfind("error: ", 0) == 0 && of_switched) {
      continue;  // a switched inverter's
    } else if (line.rfind("note: ", 0) != 0 && line.rfind("stored: ", 0) != 0 &&
               line.rfind("listening on", 0) != 0 && line.rfind("health check: ", 0) != 0 &&
               line != "stopped") {
      log.unexpected.push_back(line);
    }
  }
  return log;
}

// The entries of /api/errors: how many name a switched inverter (by serial or port), and the
// others.
struct ApiErrors {
  std::size_t switched = 0;
  std::vector<std::string> unexpected;
};

ApiErrors api_errors(int port, const std::vector<std::string>& switched) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10);
  auto r = client.Get("/api/errors");
  if (!r || r->status != 200) return {0, {"/api/errors did not answer"}};
  const json j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("errors"))
    return {0, {"/api/errors: " + r->body.substr(0, 200)}};
  ApiErrors out;
  for (const json& e : j["errors"]) {
    const std::string all = e.dump();
    const bool of_switched = std::any_of(switched.begin(), switched.end(), [&](const auto& s) {
      return all.find(s) != std::string::npos;
    });
    if (of_switched) {
      ++out.switched;
    } else {
      out.unexpected.push_back(all);
    }
  }
  return out;
}

std::string metrics(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10);
  auto r = client.Get("/metrics");
  return r && r->status == 200 ? r->body : std::string();
}

// The newest stored row of every serial number.
std::map<std::string, std::int64_t> newest_rows(const std::string& db) {
  std::map<std::string, std::int64_t> out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(handle,
                           "SELECT serialnumber, max(unix_time) FROM detail_rows GROUP BY "
                           "serialnumber",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            sqlite3_column_int64(st, 1);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(handle);
  return out;
}

std::string local_day(std::int64_t t) {
  const std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void print_sample(const Sample& s) {
  std::printf("%7.0f  %8.1f  %4ld  %7ld  %8llu  %6zu  %10zu  %9zu  %10zu  %3d\n", s.t,
              s.rss_kb / 1024.0, s.fds, s.threads, static_cast<unsigned long long>(s.requests),
              s.errors, s.unexpected, s.downloads, s.incomplete, s.off);
  std::fflush(stdout);
}

int fail(const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  return 1;
}

int run(const Settings& settings) {
  TimeZone tz("Europe/Berlin");
  TempFolder dir;
  quor_sim::PlantOptions options;
  options.inverters = kInverters;
  options.days = 2;
  options.password = kPassword;
  quor_sim::Plant plant(options);
  if (!plant.start()) return fail("the simulated plant cannot listen on 127.0.0.1");
  const std::string inventory = dir.file("soak.txt");
  const std::string db = dir.file("soak.sqlite");
  write_text(inventory, plant.inventory("env:QUOR_SIM_PASSWORD"));
  std::vector<std::string> switched;  // serials and ports of the switched inverters
  for (int k = kInverters - kSwitched; k < kInverters; ++k) {
    const auto& e = plant.endpoints()[static_cast<std::size_t>(k)];
    switched.push_back(e.config.serial);
    switched.push_back(std::to_string(e.web_port));
    switched.push_back(std::to_string(e.online_port));
  }

  ToolProcess serve(settings.tool,
                    {"serve", "--listen", "127.0.0.1:0", "--inventory", inventory, "--db", db,
                     "--online-interval", "0.2", "--download-interval",
                     std::to_string(static_cast<int>(kDownloadInterval)), "--timeout", "1"},
                    {"QUOR_SIM_PASSWORD=" + kPassword, "TZ=Europe/Berlin"});
  const std::string prefix = "listening on http://127.0.0.1:";
  if (!serve.wait_for_lines(1, 20s) || serve.out().rfind(prefix, 0) != 0) {
    return fail("serve did not listen: " + serve.out() + serve.err());
  }
  const int port = std::stoi(serve.out().substr(prefix.size()));
  const auto start = Clock::now();
  const auto seconds_since = [&start] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  Requests requests;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(run_client, port, c % 2 == 0, c * 2, std::cref(stop), std::ref(requests));
  }

  // Each switch period one switched inverter goes off and the one that went off two periods ago
  // comes back, so that two are off at a time; all are on for the last download interval and a
  // bit, so that the last download reads every log.
  const double switch_period = std::clamp(settings.seconds / 10, 3.0, 20.0);
  const double switching_ends = settings.seconds - kAllOnAtEnd;
  std::vector<bool> off(kSwitched, false);
  int switches = 0;
  std::vector<Sample> samples;
  std::vector<std::string> unexpected;
  std::size_t api_switched = 0;  // the most /api/errors entries of switched inverters at a time
  std::printf(
      "serve pid %d on port %d; %d inverters (the last %d switched off and on every %.0f s)"
      "\n",
      static_cast<int>(serve.pid()), port, kInverters, kSwitched, switch_period);
  std::printf(
      "      s    RSS MB   fds  threads  requests  errors  unexpected  downloads  incomplete  "
      "off\n");
  double next_sample = 0;
  double next_error_check = 0;
  std::size_t switched_now = 0;  // the most errors of switched inverters since the last sample
  while (seconds_since() < settings.seconds) {
    if (serve.wait(100ms)) return fail("serve ended: " + serve.err());
    const double t = seconds_since();
    if (t < switching_ends && t >= (switches + 1) * switch_period) {
      const int k = switches % kSwitched;
      const int back = (switches + kSwitched - 2) % kSwitched;
      if (switches >= 2) {
        plant.set_switched_off(static_cast<std::size_t>(kInverters - kSwitched + back), false);
        off[static_cast<std::size_t>(back)] = false;
      }
      plant.set_switched_off(static_cast<std::size_t>(kInverters - kSwitched + k), true);
      off[static_cast<std::size_t>(k)] = true;
      ++switches;
    } else if (t >= switching_ends && std::count(off.begin(), off.end(), true) > 0) {
      for (int k = 0; k < kSwitched; ++k) {
        plant.set_switched_off(static_cast<std::size_t>(kInverters - kSwitched + k), false);
      }
      std::fill(off.begin(), off.end(), false);
    }
    // The error list starts afresh with every download: read every second, so that none is missed.
    if (t >= next_error_check) {
      next_error_check += 1;
      const ApiErrors api = api_errors(port, switched);
      unexpected.insert(unexpected.end(), api.unexpected.begin(), api.unexpected.end());
      api_switched = std::max(api_switched, api.switched);
      switched_now = std::max(switched_now, api.switched);
    }
    if (t >= next_sample) {
      next_sample += settings.sample;
      const ErrorLog log = read_error_log(serve.err(), switched);
      Sample s{t,
               status_field(serve.pid(), "VmRSS"),
               descriptors(serve.pid()),
               status_field(serve.pid(), "Threads"),
               requests.total(),
               std::exchange(switched_now, 0),
               log.unexpected.size() + unexpected.size(),
               log.downloads,
               log.incomplete,
               static_cast<int>(std::count(off.begin(), off.end(), true))};
      samples.push_back(s);
      print_sample(s);
    }
  }
  const double elapsed = seconds_since();
  const std::uint64_t served = requests.total();
  const std::string last_metrics = metrics(port);
  {
    const ApiErrors api = api_errors(port, switched);
    unexpected.insert(unexpected.end(), api.unexpected.begin(), api.unexpected.end());
  }
  stop = true;
  for (std::thread& c : clients) c.join();
  serve.send(SIGTERM);
  if (!serve.wait(30s) || serve.exit_code() != 0) return fail("serve did not stop: " + serve.err());
  const std::int64_t now = std::time(nullptr);

  // The figures.
  const ErrorLog log = read_error_log(serve.err(), switched);
  unexpected.insert(unexpected.end(), log.unexpected.begin(), log.unexpected.end());
  Sample base;
  for (const Sample& s : samples) {
    if (s.t > settings.warmup) break;
    base.rss_kb = std::max(base.rss_kb, s.rss_kb);
    base.fds = std::max(base.fds, s.fds);
    base.threads = std::max(base.threads, s.threads);
  }
  const long rss_slack = std::max(4096L, base.rss_kb / 10);
  const long fd_slack = kInverters + kClients;
  const long thread_slack = 2;
  Sample top = base;
  for (const Sample& s : samples) {
    if (s.t <= settings.warmup) continue;
    top.rss_kb = std::max(top.rss_kb, s.rss_kb);
    top.fds = std::max(top.fds, s.fds);
    top.threads = std::max(top.threads, s.threads);
  }
  std::printf(
      "%.0f s: %llu requests (%.1f/s, slowest %.0f ms), %zu downloads stored (%zu "
      "incomplete)\n",
      elapsed, static_cast<unsigned long long>(served), served / elapsed, requests.slowest_ms,
      log.downloads, log.incomplete);
  std::printf(
      "after warm-up (%.0f s): RSS %.1f MB at most (warm-up %.1f), fds %ld (%ld), threads "
      "%ld (%ld)\n",
      settings.warmup, top.rss_kb / 1024.0, base.rss_kb / 1024.0, top.fds, base.fds, top.threads,
      base.threads);

  std::vector<std::string> failures;
  if (samples.size() < 3 || samples.back().t <= settings.warmup) {
    failures.push_back("too few samples after warm-up");
  }
  // Built with AddressSanitizer (as the tool then is), freed memory is held in quarantine.
  if (!kAddressSanitizer && top.rss_kb > base.rss_kb + rss_slack) {
    failures.push_back("resident memory grew");
  }
  if (top.fds > base.fds + fd_slack) failures.push_back("descriptors grew");
  if (top.threads > base.threads + thread_slack) failures.push_back("threads grew");
  if (served / elapsed < 50) failures.push_back("fewer than 50 requests a second");
  {
    std::lock_guard lock(requests.mutex);
    for (const std::string& path : kPaths) {
      if (requests.served[path] == 0) failures.push_back(path + " was never served");
    }
    if (requests.failed > 0) {
      failures.push_back(std::to_string(requests.failed) + " requests failed");
      for (const std::string& f : requests.failures) std::printf("  request: %s\n", f.c_str());
    }
  }
  if (!unexpected.empty()) {
    failures.push_back(std::to_string(unexpected.size()) + " errors not of switched inverters");
    for (std::size_t i = 0; i < std::min<std::size_t>(unexpected.size(), 10); ++i) {
      std::printf("  unexpected: %s\n", unexpected[i].c_str());
    }
  }
  if (api_switched == 0 || log.incomplete == 0) {
    failures.push_back("the switched inverters caused no error");
  }
  // The interval runs from the end of a download, and one that waits on a switched-off inverter
  // takes a few seconds.
  if (log.downloads + 1 < static_cast<std::size_t>(elapsed / (2 * kDownloadInterval))) {
    failures.push_back("too few downloads stored");
  }
  for (const std::string& line : lines_of(last_metrics)) {
    if (line.rfind("quor_inverter_download_failures_total{", 0) == 0 &&
        line.substr(line.rfind(' ') + 1) != "0") {
      failures.push_back(line);
    }
  }
  // Every inverter, the switched ones included, has its rows up to its log's last day, and its
  // newest row is no older than what the last download could have placed.
  const std::map<std::string, std::int64_t> newest = newest_rows(db);
  for (const auto& e : plant.endpoints()) {
    const auto times = quor_sim::plant_row_times(e.config, now - 3 * 86400,
                                                 now - static_cast<std::int64_t>(kAllOnAtEnd));
    const auto it = newest.find(e.config.serial);
    if (it == newest.end()) {
      failures.push_back(e.config.serial + ": nothing stored");
    } else if (!times.empty() && (local_day(it->second) != local_day(times.back()) ||
                                  it->second < times.back() - 2 * e.config.log_period_s - 600)) {
      failures.push_back(e.config.serial + ": newest stored row " + local_day(it->second) +
                         ", log's last row " + local_day(times.back()));
    }
  }
  if (!failures.empty()) std::printf("serve's standard error:\n%s", serve.err().c_str());
  for (const std::string& f : failures) std::printf("FAILED: %s\n", f.c_str());
  if (failures.empty()) std::printf("PASSED\n");
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace quor_tool_test

int main(int argc, char** argv) {
  const auto settings = quor_tool_test::parse_args(argc, argv);
  if (!settings) {
    std::fprintf(stderr,
                 "usage: serve_soak [--seconds N] [--sample-seconds N] [--warmup-seconds N] "
                 "[--tool PATH]\n");
    return 2;
  }
  return quor_tool_test::run(*settings);
}
