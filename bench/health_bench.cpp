// The health check measured on known truth: a simulated plant (64 inverters, 60 days, the
// plant's clouds) with a table of injected faults is downloaded into an SQLite store by
// quor-inverter, two gaps are cut into the store, and the check's findings are held against the
// faults (kind, inverter, onset day within one). Then 20 plants without faults (other seeds), on
// which every finding is a false one. Then the cost: the check of a 64-inverter, 365-day store
// against one plain SELECT of the same columns over the same rows, each in a child process of
// its own (time, and the peak RSS from /proc/self/status), in the same run.
//
//   health_bench [--seeds N] [--inverters N] [--days D] [--year-days D] [--keep DIR]
//
// The simulated plants run on 127.0.0.1 in this process; the clock is the real one.

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "sim/plant.h"
#include "tools/core/civil_time.h"
#include "tools/core/result_rows.h"
#include "tools/health/health.h"
#include "tools/store/store.h"

namespace {

using namespace quor_tool;
namespace fs = std::filesystem;
namespace qid = quor_inverter_driver;

constexpr const char* kPlant = "bench";
constexpr const char* kPasswordVariable = "QUOR_SIM_PASSWORD";

// The injected faults: each kind twice or more, at other onsets and strengths. Inverters 4, 8,
// 12, ... have three DC inputs, the others two.
const char* const kFaults[] = {
    "3:dead-input=1@-30",       // one of two
    "8:dead-input=2@-12",       // one of three
    "12:derate=0.9@-25",        // subtle
    "17:derate=0.7@-40",        //
    "21:off@-10",               //
    "26:off@-45",               //
    "30:trip=13:00-14:00@-20",  //
    "35:trip=11:30-12:00@-50",  // half an hour
    "40:frozen@-15",            //
    "45:frozen@-33",            //
    "50:clock=+900@-18",        // not visible in the rows (see the README)
    "55:clock=-600@-35",        //
};

// Cut into the store afterwards: days missing (the collector was down) and a day stored
// incomplete, days before today.
constexpr int kMissingFrom = 42;
constexpr int kMissingTo = 40;
constexpr int kIncomplete = 22;

struct Child {
  int status = -1;
  std::string out;
};

// Runs argv with standard output into a file (standard error beside it) and waits for it.
Child run(const std::vector<std::string>& argv, const fs::path& out_file) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string err_file = out_file.string() + ".err";
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  Child c;
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    waitpid(pid, &c.status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(out_file);
  std::ostringstream text;
  text << in.rdbuf();
  c.out = text.str();
  return c;
}

std::string serial_of(int inverter) {
  return std::to_string(100123401 + inverter - 1);
}

// Simulates the plant and downloads it whole into db; false when that failed.
bool download_plant(const fs::path& dir, const fs::path& db, int inverters, int days,
                    std::uint32_t seed, const std::vector<quor_sim::PlantFault>& faults) {
  quor_sim::PlantOptions o;
  o.inverters = inverters;
  o.days = days;
  o.seed = seed;
  o.faults = faults;
  quor_sim::Plant plant(o);
  if (!plant.start()) return false;
  const fs::path inventory = dir / "plant.txt";
  std::ofstream(inventory) << plant.inventory(std::string("env:") + kPasswordVariable);
  const Child c = run({QUOR_BENCH_TOOL, "download", "--inventory", inventory.string(), "--db",
                       db.string(), "--plant", kPlant, "--output", "/dev/null", "--timeout", "10"},
                      dir / "download.out");
  plant.stop();
  // 1: incomplete, as an inverter switched off gives no log rows.
  return WIFEXITED(c.status) && WEXITSTATUS(c.status) <= 1;
}

bool sql(const fs::path& db, const std::string& text) {
  sqlite3* h = nullptr;
  bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
            sqlite3_exec(h, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::cerr << "sql: " << sqlite3_errmsg(h) << "\n";
  sqlite3_close(h);
  return ok;
}

// The collector down for a few days (their rows gone), and one day stored incomplete.
bool cut_gaps(const fs::path& db, std::int64_t now) {
  const LocalDay today = local_day_of(now);
  const LocalDay from = shift_days(today, -kMissingFrom);
  const LocalDay to = shift_days(today, -kMissingTo);
  const std::string range = std::to_string(from.begin) + " AND " + std::to_string(to.end - 1);
  const std::string day_range = "day_begin BETWEEN " + range;
  return sql(db, "DELETE FROM detail_rows WHERE unix_time BETWEEN " + range +
                     "; DELETE FROM summary_rows WHERE unix_time BETWEEN " + range +
                     "; DELETE FROM stored_days WHERE " + day_range +
                     "; UPDATE stored_days SET complete = 0 WHERE day = '" +
                     shift_days(today, -kIncomplete).date + "';");
}

StoreColumns store_columns() {
  qid::driver_core driver(false);
  return {value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"}),
          value_columns(driver.getDetailsDataDescription())};
}

std::optional<std::vector<health::Finding>> check(const fs::path& db, int days, std::int64_t now) {
  OpenedStore opened = open_store(db.string(), kPlant, store_columns());
  if (!opened.store) {
    std::cerr << opened.error << "\n";
    return std::nullopt;
  }
  health::CheckOptions o;
  o.days = days;
  o.now = now;
  std::string error;
  auto findings = health::check(*opened.store, o, error);
  if (!findings) std::cerr << error << "\n";
  return findings;
}

// What the check should call each injected kind.
std::optional<health::Kind> expected_kind(quor_sim::FaultKind k) {
  switch (k) {
    case quor_sim::FaultKind::kDeadInput:
      return health::Kind::kDeadInput;
    case quor_sim::FaultKind::kDerate:
      return health::Kind::kUnderperforming;
    case quor_sim::FaultKind::kOff:
      return health::Kind::kDown;
    case quor_sim::FaultKind::kTrip:
      return health::Kind::kTripping;
    case quor_sim::FaultKind::kFrozen:
      return health::Kind::kFrozen;
    case quor_sim::FaultKind::kClock:
      break;
  }
  return std::nullopt;
}

int day_distance(const std::string& a, const std::string& b) {
  const auto da = parse_local_day(a);
  const auto db = parse_local_day(b);
  if (!da || !db) return 1000;
  return static_cast<int>(std::lround(static_cast<double>(da->begin - db->begin) / 86400.0));
}

struct Truth {
  std::string label;
  std::string serial;
  std::optional<health::Kind> kind;
  std::optional<int> input;
  std::string onset;  // the first day the check can see it
};

std::vector<Truth> truths(const std::vector<quor_sim::PlantFault>& faults, std::int64_t now,
                          int days) {
  const LocalDay today = local_day_of(now);
  std::vector<Truth> out;
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const quor_sim::PlantFault& f = faults[i];
    const int ago = std::min(f.days_ago.value_or(days - 1), days - 1);
    out.push_back(
        {kFaults[i], serial_of(f.inverter), expected_kind(f.kind),
         f.kind == quor_sim::FaultKind::kDeadInput ? std::optional<int>(f.input) : std::nullopt,
         shift_days(today, -ago).date});
  }
  out.push_back({"collector down", kGroupSerial, health::Kind::kGap, std::nullopt,
                 shift_days(today, -kMissingFrom).date});
  out.push_back({"day stored incomplete", kGroupSerial, health::Kind::kGap, std::nullopt,
                 shift_days(today, -kIncomplete).date});
  return out;
}

bool matches(const Truth& t, const health::Finding& f) {
  return t.kind && f.kind == *t.kind && f.serial == t.serial && f.input == t.input &&
         std::abs(day_distance(f.first_day, t.onset)) <= 1;
}

std::string line_of(const health::Finding& f) {
  return f.serial + " " + health::kind_name(f.kind) +
         (f.input ? " input " + std::to_string(*f.input) : "") + " " + f.first_day + ".." +
         f.last_day + " (" + f.evidence + ")";
}

int faulty_plant(const fs::path& dir, int inverters, int days) {
  std::vector<quor_sim::PlantFault> faults;
  for (const char* text : kFaults) {
    std::string error;
    auto f = quor_sim::parse_fault(text, error);
    if (!f || f->inverter > inverters) continue;
    faults.push_back(*f);
  }
  const fs::path db = dir / "faults.sqlite";
  fs::remove(db);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const auto t0 = std::chrono::steady_clock::now();
  if (!download_plant(dir, db, inverters, days, 20240611, faults) || !cut_gaps(db, now)) {
    std::cerr << "error: the plant with faults could not be stored\n";
    return 2;
  }
  const auto t1 = std::chrono::steady_clock::now();
  auto findings = check(db, days, now);
  if (!findings) return 2;
  std::printf("Plant with faults: %d inverters x %d days, stored in %.1f s\n\n", inverters, days,
              std::chrono::duration<double>(t1 - t0).count());
  std::printf("  %-26s %-10s %-16s %-10s %-6s %s\n", "injected", "serial", "expected", "onset",
              "found", "finding");
  std::vector<bool> used(findings->size(), false);
  int found = 0;
  int expected = 0;
  for (const Truth& t : truths(faults, now, days)) {
    const health::Finding* hit = nullptr;
    for (std::size_t i = 0; i < findings->size(); ++i) {
      if (!used[i] && matches(t, (*findings)[i])) {
        used[i] = true;
        hit = &(*findings)[i];
        break;
      }
    }
    expected += t.kind.has_value();
    found += hit != nullptr;
    std::printf("  %-26s %-10s %-16s %-10s %-6s %s\n", t.label.c_str(), t.serial.c_str(),
                t.kind ? health::kind_name(*t.kind) : "(none)", t.onset.c_str(),
                hit ? "yes" : (t.kind ? "NO" : "-"),
                hit ? (hit->first_day + " " + hit->evidence).c_str() : "");
  }
  std::printf("\n  found %d of %d detectable faults\n", found, expected);
  std::printf("  other findings (on healthy inverters, or beyond the injected fault):\n");
  int other = 0;
  for (std::size_t i = 0; i < findings->size(); ++i) {
    if (used[i]) continue;
    ++other;
    std::printf("    %s\n", line_of((*findings)[i]).c_str());
  }
  if (other == 0) std::printf("    none\n");
  return 0;
}

int fault_free_seeds(const fs::path& dir, int seeds, int inverters, int days) {
  std::printf("\nFault-free plants: %d seeds, %d inverters x %d days\n", seeds, inverters, days);
  int total = 0;
  for (int s = 0; s < seeds; ++s) {
    const fs::path db = dir / "healthy.sqlite";
    fs::remove(db);
    const std::uint32_t seed = 1000u + static_cast<std::uint32_t>(s) * 7u;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (!download_plant(dir, db, inverters, days, seed, {})) {
      std::cerr << "error: seed " << seed << " could not be stored\n";
      return 2;
    }
    auto findings = check(db, days, now);
    if (!findings) return 2;
    total += static_cast<int>(findings->size());
    std::printf("  seed %u: %zu findings\n", seed, findings->size());
    for (const health::Finding& f : *findings) std::printf("    %s\n", line_of(f).c_str());
  }
  std::printf("  findings on fault-free plants: %d\n", total);
  return 0;
}

// The process's peak resident memory (VmHWM). wait4's ru_maxrss would also count the memory of
// the parent that spawned it, which execve carries over.
long peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Child modes: the plain read and the check, each timed in a process of its own.
int measure(const std::string& what, const std::string& db, int days) {
  health::CheckOptions o;
  o.days = days;
  o.now = static_cast<std::int64_t>(std::time(nullptr));
  const auto [from, to] = health::rows_read(o);
  const auto t0 = std::chrono::steady_clock::now();
  long rows = 0;
  std::size_t findings = 0;
  if (what == "select") {
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    // The columns the check reads, in key order, as it reads them.
    sqlite3_prepare_v2(h,
                       "SELECT serialnumber, unix_time, day_yield, power, dc1_voltage, "
                       "dc1_current, dc2_voltage, dc2_current, dc3_voltage, dc3_current, "
                       "ac1_voltage, ac2_voltage, ac3_voltage FROM detail_rows WHERE plant_id = "
                       "1 AND unix_time >= ?1 AND unix_time < ?2 ORDER BY serialnumber, unix_time",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, from);
    sqlite3_bind_int64(s, 2, to);
    double sum = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++rows;
      sum += static_cast<double>(sqlite3_column_bytes(s, 0) + sqlite3_column_int64(s, 1));
      for (int c = 2; c < 13; ++c) sum += sqlite3_column_double(s, c);
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    if (sum == 0) rows = -rows;
  } else {
    auto f = check(db, days, o.now);
    if (!f) return 2;
    findings = f->size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %ld %zu %ld\n", seconds, rows, findings, peak_rss_kb());
  return 0;
}

int cost(const fs::path& dir, const char* self, int inverters, int days) {
  const fs::path db = dir / "year.sqlite";
  if (!fs::exists(db)) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!download_plant(dir, db, inverters, days, 7, {})) {
      std::cerr << "error: the year could not be stored\n";
      return 2;
    }
    std::printf("\nA year: %d inverters x %d days stored in %.1f s\n", inverters, days,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("\nCost on %d inverters x %d days (best of 3, peak RSS of the process)\n", inverters,
              days);
  for (const char* what : {"select", "check"}) {
    double best = 1e9;
    long rss = 0;
    std::string last;
    for (int r = 0; r < 3; ++r) {
      Child c =
          run({self, "--measure", what, db.string(), std::to_string(days)}, dir / "measure.out");
      double seconds = 0;
      if (std::sscanf(c.out.c_str(), "%lf", &seconds) != 1 || !WIFEXITED(c.status)) {
        std::cerr << "error: " << what << " failed\n";
        return 2;
      }
      best = std::min(best, seconds);
      long hwm = 0;
      std::sscanf(c.out.c_str(), "%*f %*d %*u %ld", &hwm);
      rss = std::max(rss, hwm);
      last = c.out;
    }
    long rows = 0;
    std::size_t findings = 0;
    std::sscanf(last.c_str(), "%*f %ld %zu", &rows, &findings);
    std::printf("  %-8s %7.3f s  %8ld kB peak RSS  %s\n", what, best, rss,
                std::string(what) == "select" ? (std::to_string(rows) + " rows").c_str()
                                              : (std::to_string(findings) + " findings").c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--measure")
    return measure(args[1], args[2], std::stoi(args[3]));
  int seeds = 20;
  int inverters = 64;
  int days = 60;
  int year_days = 365;
  std::string keep;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seeds")
      seeds = std::stoi(args[i + 1]);
    else if (args[i] == "--inverters")
      inverters = std::stoi(args[i + 1]);
    else if (args[i] == "--days")
      days = std::stoi(args[i + 1]);
    else if (args[i] == "--year-days")
      year_days = std::stoi(args[i + 1]);
    else if (args[i] == "--keep")
      keep = args[i + 1];
    else {
      std::cerr << "usage: health_bench [--seeds N] [--inverters N] [--days D] [--year-days D] "
                   "[--keep DIR]\n";
      return 2;
    }
  }
  setenv(kPasswordVariable, "demo", 1);
  set_up_sqlite();
  fs::path dir = keep.empty()
                     ? fs::temp_directory_path() / ("health_bench." + std::to_string(getpid()))
                     : fs::path(keep);
  fs::create_directories(dir);
  int rc = faulty_plant(dir, inverters, days);
  if (rc == 0 && seeds > 0) rc = fault_free_seeds(dir, seeds, inverters, days);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (rc == 0 && year_days > 0) rc = cost(dir, self.c_str(), inverters, year_days);
  if (keep.empty()) fs::remove_all(dir);
  return rc;
}
