// What the service's history reads cost on a large store: an SQLite file of a 64-inverter plant
// with 400 days of 5-minute daylight rows, then ServeStore::days over the newest 7, 90 and 366
// days and group_series over one day, each timed, with the process's resident memory before and
// after (VmRSS, and VmHWM, the peak, reset once the store is open).
//
//   serve_days_bench [--db PATH | --postgres] [--repeat N]
//
// The file is filled (in a child process, so that filling does not count towards the memory)
// when PATH does not exist, and kept: a second run reuses it. --postgres fills a database of a
// PostgreSQL server that the benchmark starts on loopback instead.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tests/tool/postgres_server.h"
#include "tools/core/civil_time.h"
#include "tools/core/result_rows.h"
#include "tools/serve/history.h"
#include "tools/serve/state.h"
#include "tools/store/store.h"

namespace {

using namespace quor_tool;
namespace qid = quor_inverter_driver;

constexpr int kInverters = 64;
constexpr int kDays = 400;
constexpr int kDaysPerWrite = 10;            // one transaction, about 20 MB of rows
constexpr std::int64_t kStart = 1735689600;  // 2025-01-01 00:00 UTC
constexpr std::int64_t kStep = 300;
constexpr std::int64_t kDayBegin = 5 * 3600;  // daylight rows 05:00 to 21:00
constexpr std::int64_t kDayEnd = 21 * 3600;
constexpr double kPi = 3.14159265358979323846;

StoreColumns columns() {
  qid::driver_core driver(false);
  return {value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"}),
          value_columns(driver.getDetailsDataDescription())};
}

std::string serial_of(int inverter) {
  return std::to_string(100123400 + inverter);
}

// A day's power curve of one inverter: a sine over the daylight with a dip per inverter and day,
// so that peaks fall at different times.
double power_at(int inverter, std::int64_t day, std::int64_t second) {
  const double x =
      static_cast<double>(second - kDayBegin) / static_cast<double>(kDayEnd - kDayBegin);
  const double cloud = ((day * 31 + inverter * 17 + second / kStep) % 23 == 0) ? 0.4 : 1.0;
  return std::max(0.0, std::sin(kPi * x)) * (3000.0 + 10.0 * inverter) * cloud;
}

qid::LocalTime local_of(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

// Writes days [first, first + count) of every inverter and the group in one transaction.
bool write_days(Store& store, std::int64_t first, std::int64_t count, std::string& error) {
  DownloadOutcome outcome;
  for (int i = 0; i < kInverters; ++i) outcome.complete_serials.push_back(serial_of(i));
  outcome.all_complete = true;
  outcome.now = kStart + (kDays + 1) * 86400;
  std::vector<std::vector<qid::DetailRow>> detail(kInverters);
  std::vector<Row> summary;
  for (std::int64_t day = first; day < first + count; ++day) {
    std::vector<double> yield(kInverters, 0.0);
    for (std::int64_t s = kDayBegin; s < kDayEnd; s += kStep) {
      const std::int64_t t = kStart + day * 86400 + s;
      double group_power = 0;
      double group_yield = 0;
      for (int i = 0; i < kInverters; ++i) {
        qid::DetailRow r{};
        r.timestamp = t;
        r.local = local_of(t);
        r.has_serialnumber = true;
        r.power = static_cast<std::int32_t>(power_at(i, day, s));
        yield[static_cast<std::size_t>(i)] += r.power * kStep / 3.6e6;
        r.day_yield = std::round(yield[static_cast<std::size_t>(i)] * 100) / 100;
        r.ac1_voltage = 230.1;
        r.dc1_voltage = 410.5;
        r.dc1_power = r.power;
        detail[static_cast<std::size_t>(i)].push_back(r);
        group_power += r.power;
        group_yield += r.day_yield;
      }
      summary.push_back({{kRecordKey, "summary"},
                         {kSerialKey, kGroupSerial},
                         {kUnixTimeKey, std::to_string(t)},
                         {kTimestampKey, unix_to_local_text(t)},
                         {"day_yield", std::to_string(group_yield)},
                         {"power", std::to_string(static_cast<long long>(group_power))}});
    }
  }
  WriteSummary written;
  if (!store.begin(error)) return false;
  bool ok = store.write_days(split_into_days(summary, {}, outcome), written, error);
  for (int i = 0; ok && i < kInverters; ++i) {
    ok = store.write_days(
        split_into_days(serial_of(i), detail[static_cast<std::size_t>(i)], outcome), written,
        error);
  }
  if (ok && store.commit(error)) return true;
  store.rollback();
  return false;
}

int fill(const std::string& path) {
  OpenedStore opened = open_store(path, "bench", columns());
  if (!opened.store) {
    std::fprintf(stderr, "%s\n", opened.error.c_str());
    return 1;
  }
  for (std::int64_t day = 0; day < kDays; day += kDaysPerWrite) {
    std::string error;
    if (!write_days(*opened.store, day, kDaysPerWrite, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}

// A line of /proc/self/status in kB, -1 when absent.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

void print_memory(const char* when) {
  std::printf("%-28s VmRSS %7ld kB  VmHWM %7ld kB\n", when, status_kb("VmRSS"), status_kb("VmHWM"));
}

// FNV-1a of a text: the answers of two builds compared without keeping them.
std::uint64_t digest(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Runs `call` `repeat` times; prints the first (cold) and the best and median of all, and the
// digest of the answer's JSON text.
template <typename Call, typename Json>
bool timed(const char* name, int repeat, Call call, Json json) {
  std::vector<double> ms;
  std::size_t items = 0;
  std::uint64_t text_digest = 0;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    auto answer = call(error);
    const auto end = std::chrono::steady_clock::now();
    if (!answer) {
      std::fprintf(stderr, "%s: %s\n", name, error.c_str());
      return false;
    }
    items = answer->size();
    if (i == 0) text_digest = digest(json(*answer));
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s %7zu items  first %9.2f ms  best %9.2f ms  median %9.2f ms  json %016llx\n",
              name, items, first, ms.front(), ms[ms.size() / 2],
              static_cast<unsigned long long>(text_digest));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  set_up_sqlite();
  std::string path = (std::filesystem::temp_directory_path() / "quor-serve-days-bench.db").string();
  int repeat = 5;
  bool postgres = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--postgres") postgres = true;
    if (a == "--db" && i + 1 < argc) path = argv[++i];
    if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
  }
  std::unique_ptr<quor_tool_test::PostgresServer> server;
  if (postgres) {
    server = std::make_unique<quor_tool_test::PostgresServer>();
    std::string error;
    path = server->ok() ? server->create_database(error) : "";
    if (path.empty()) {
      std::fprintf(stderr, "%s%s\n", server->error().c_str(), error.c_str());
      return 1;
    }
  }
  if (postgres || !std::filesystem::exists(path)) {
    std::printf("filling %s: %d inverters x %d days\n", path.c_str(), kInverters, kDays);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) _exit(fill(path));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      if (!postgres) std::filesystem::remove(path);
      std::fprintf(stderr, "filling failed\n");
      return 1;
    }
    std::printf("filled in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::string error;
  std::unique_ptr<ServeStore> store = ServeStore::open(path, "bench", columns(), error);
  if (!store) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The peak from here on, not from what came before the store was open.
  std::ofstream("/proc/self/clear_refs") << "5";
  print_memory("idle, store open");
  const LocalDay last = local_day_of(kStart + (kDays - 1) * 86400);
  for (int days : {7, 90, 366}) {
    const LocalDay first = shift_days(last, 1 - days);
    const std::string name = "days, " + std::to_string(days) + " days";
    if (!timed(
            name.c_str(), repeat,
            [&](std::string& e) { return store->days(first.begin, last.end, e); },
            [&](const std::vector<SerialDay>& d) { return days_json(first.date, last.date, d); })) {
      return 1;
    }
    print_memory(("after " + name).c_str());
  }
  if (!timed(
          "group_series, 1 day", repeat,
          [&](std::string& e) { return store->group_series(last.begin, last.end, e); },
          [&](const std::vector<ChartPoint>& p) { return series_json(last, p); })) {
    return 1;
  }
  print_memory("after the requests");
  return 0;
}
