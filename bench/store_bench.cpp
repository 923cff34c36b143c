// Rows per second written by the two stores: the rows of a 64-inverter, 31-day download (every
// day new to the database, so that every row is written) into a fresh SQLite file and into a fresh
// database of a PostgreSQL server that the benchmark starts on loopback.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <quor_inverter_driver/driver_core.h>

#include "tests/tool/postgres_server.h"
#include "tools/core/result_rows.h"
#include "tools/store/store.h"

namespace {

using namespace quor_tool;

// Builds artificial inverter rows, splits them into days once and hands the same days to a store
// in each timed iteration. write_rows() holds the measuring loop for both benchmarks; each passes
// it one callable that yields a new database and one that tells the size of the last one. The two
// callables share a local variable, so the size is asked after the loop, while the database still
// exists.
constexpr int kInverters = 64;
constexpr int kDays = 31;
constexpr std::int64_t kStart = 1780272000;  // 2026-06-01 00:00 UTC
constexpr std::int64_t kStep = 600;

StoreColumns columns() {
  quor_inverter_driver::driver_core driver(false);
  return {value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"}),
          value_columns(driver.getDetailsDataDescription())};
}

// Daylight rows (05:00 to 21:00) of every inverter and the group, values as the library writes
// them.
struct Download {
  std::vector<Row> summary;
  std::vector<Row> detail;
};

Download make_download(const StoreColumns& c) {
  Download d;
  // The extra round makes the group's summary rows: 65 rounds of 31 days with 96 rows each give
  // 193440 rows, 2976 of them summary.
  for (int inverter = 0; inverter <= kInverters; ++inverter) {
    const bool group = inverter == kInverters;
    const std::string serial = group ? "group" : std::to_string(100123400 + inverter);
    for (std::int64_t day = 0; day < kDays; ++day) {
      for (std::int64_t t = kStart + day * 86400 + 5 * 3600; t < kStart + day * 86400 + 21 * 3600;
           t += kStep) {
        Row r = {{kRecordKey, group ? "summary" : "detail"},
                 {kSerialKey, serial},
                 {kUnixTimeKey, std::to_string(t)},
                 {kTimestampKey, "2026-06-01 12:00:00"}};
        for (const Column& col : group ? c.summary_values : c.detail_values) {
          // The first row has t = 1780290000, which gives "938.5" here; in an integer column the
          // next line replaces it with "23".
          r[col.key] = col.kind == ColumnKind::kText ? "x" : std::to_string(t % 997) + ".5";
          if (col.kind == ColumnKind::kInteger) r[col.key] = std::to_string(t % 4099);
        }
        (group ? d.summary : d.detail).push_back(std::move(r));
      }
    }
  }
  return d;
}

std::vector<DayRows> days_of(const Download& d) {
  DownloadOutcome o;
  // These serials must match the ones make_download() gives the detail rows.
  for (int i = 0; i < kInverters; ++i) o.complete_serials.push_back(std::to_string(100123400 + i));
  o.all_complete = true;
  // One full day after the last generated day ends, so that all the days lie in the past.
  o.now = kStart + (kDays + 1) * 86400;
  return split_into_days(d.summary, d.detail, o);
}

// Writes the download into a fresh database named by `fresh` per iteration; `size` tells the bytes
// the last database takes.
template <typename Fresh, typename Size>
void write_rows(benchmark::State& state, Fresh fresh, Size size) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const StoreColumns c = columns();
  const std::vector<DayRows> days = days_of(make_download(c));
  std::int64_t rows = 0;
  for (const DayRows& d : days) rows += static_cast<std::int64_t>(d.rows.size());
  for (auto _ : state) {
    // Creating the database and opening the store are not timed. The destruction of o at the end
    // of the iteration is, as the clock runs again by then.
    state.PauseTiming();
    std::string target = fresh();
    OpenedStore o = open_store(target, "bench", c);
    if (!o.store) {
      state.SkipWithError(o.error.c_str());
      break;
    }
    state.ResumeTiming();
    WriteSummary summary;
    std::string error;
    if (!o.store->write(days, summary, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["bytes_per_row"] = static_cast<double>(size()) / static_cast<double>(rows);
}

void BM_SqliteStoreWrite(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quor-store-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  auto path = [&] { return (dir / ("bench" + std::to_string(n) + ".db")).string(); };
  write_rows(
      state,
      [&] {
        // path() reads n by reference: the first file is bench1.db, and the size callable later
        // names the last one made.
        ++n;
        return path();
      },
      [&] { return static_cast<std::int64_t>(std::filesystem::file_size(path())); });
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SqliteStoreWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PostgresStoreWrite(benchmark::State& state) {
  quor_tool_test::PostgresServer server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    // After SkipWithError() the loop body is not entered.
    for (auto _ : state) {
    }
    return;
  }
  std::string last;
  write_rows(
      state,
      [&] {
        std::string error;
        last = server.create_database(error);
        return last;
      },
      [&] {
        std::string bytes = server.query(last, "SELECT pg_database_size(current_database())");
        // The size of template1 is taken off, so that the catalogs a new database starts with do
        // not count as row data.
        std::string empty = server.query("template1", "SELECT pg_database_size('template1')");
        return bytes.empty() || empty.empty() ? 0 : std::stoll(bytes) - std::stoll(empty);
      });
}
// Wall-clock time includes the work of the server process, which the CPU time of this process
// would miss.
BENCHMARK(BM_PostgresStoreWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
