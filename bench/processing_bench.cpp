// Throughput of the processing after a download: normalization, day yields and the group merge.
// Items are raw rows (normalization) or normalized rows (day yield, merge) per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "download/do_download.h"

namespace {

using quor_inverter_driver::DATALINE;
using quor_inverter_driver::DatalineList;
using quor_inverter_driver::DoDownload;

constexpr std::int64_t kStart = 1275350400;  // 2010-06-01 00:00 UTC
constexpr std::int64_t kRawStep = 300;       // the inverter logs every 5 minutes

void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// Raw rows every 5 minutes with a night gap from 20:00 to 05:00, as an inverter with two
// strings and three phases logs them: every field it measures varies from row to row; the third
// string, the analog inputs and the fault fields stay zero.
DatalineList raw_days(std::int64_t rows) {
  DatalineList v;
  for (std::int64_t t = kStart; static_cast<std::int64_t>(v.size()) < rows; t += kRawStep) {
    const std::int64_t hour = (t % 86400) / 3600;
    if (hour >= 20 || hour < 5) continue;
    const auto w = static_cast<std::int32_t>(t % 700);  // the row's own share
    DATALINE r;
    r.Zeit = t;
    r.Zeit_orig = static_cast<std::int32_t>(t - kStart);
    r.SerialNumber = "SN1";
    r.DC1_U = 330.0 + w / 10.0;
    r.DC1_I = 4.0 + w / 1000.0;
    r.DC1_P = 1300 + w;
    r.DC1_T = 30.0 + w / 100.0;
    r.DC1_S = 1;
    r.DC2_U = 331.0 + w / 10.0;
    r.DC2_I = 4.1 + w / 1000.0;
    r.DC2_P = 1310 + w;
    r.DC2_T = 30.5 + w / 100.0;
    r.DC2_S = 1;
    r.AC1_U = 229.0 + w / 100.0;
    r.AC1_I = 3.7 + w / 1000.0;
    r.AC1_P = 800 + w;
    r.AC1_T = 35.0 + w / 100.0;
    r.AC2_U = 230.0 + w / 100.0;
    r.AC2_I = 3.8 + w / 1000.0;
    r.AC2_P = 810 + w;
    r.AC2_T = 35.5 + w / 100.0;
    r.AC3_U = 231.0 + w / 100.0;
    r.AC3_I = 3.9 + w / 1000.0;
    r.AC3_P = 820 + w;
    r.AC3_T = 36.0 + w / 100.0;
    r.AC_P = r.AC1_P + r.AC2_P + r.AC3_P;
    r.AC_F = 49.98 + w / 10000.0;
    r.FC_I = 2 + w % 3;
    r.AC_S = 2;
    r.ENS_S = 1;
    r.total_E = static_cast<std::int32_t>(123456 + (t - kStart) / 86400);
    r.Iso_R = 2000 + w;
    v.push_back(r);
  }
  return v;
}

void BM_Normalize(benchmark::State& state) {
  use_utc();
  DoDownload dl;
  dl.addWR("127.0.0.1", 80, 81, 1, "SN1", "", "", 10);
  dl.inverters[0].raw_data = raw_days(state.range(0));
  for (auto _ : state) {
    dl.normalizeInterval(0);
    benchmark::DoNotOptimize(dl.inverters[0].normalized_data);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["grid_rows"] = static_cast<double>(dl.inverters[0].normalized_data.size());
}
BENCHMARK(BM_Normalize)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DayYield(benchmark::State& state) {
  use_utc();
  DoDownload dl;
  dl.addWR("127.0.0.1", 80, 81, 1, "SN1", "", "", 10);
  dl.inverters[0].raw_data = raw_days(state.range(0));
  dl.normalizeInterval(0);
  const auto rows = static_cast<std::int64_t>(dl.inverters[0].normalized_data.size());
  for (auto _ : state) {
    dl.evalDayYield_WR(0);
    benchmark::DoNotOptimize(dl.inverters[0].normalized_data);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_DayYield)->Arg(100000)->Unit(benchmark::kMillisecond);

// Merge of a group: the argument is the number of inverters, each with the same series.
void BM_GroupMerge(benchmark::State& state) {
  use_utc();
  DoDownload dl;
  const DatalineList raw = raw_days(50000);
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    dl.addWR("127.0.0.1", static_cast<std::uint16_t>(8000 + i),
             static_cast<std::uint16_t>(9000 + i), 1, "SN" + std::to_string(i), "", "", 10);
    dl.inverters.back().raw_data = raw;
  }
  dl.normalizeInterval();
  std::int64_t rows = 0;
  for (const auto& wr : dl.inverters) rows += static_cast<std::int64_t>(wr.normalized_data.size());
  for (auto _ : state) {
    dl.evalDayYield();
    benchmark::DoNotOptimize(dl.summendaten.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_GroupMerge)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);

// Normalization, day yields and merge of a group together, at 1x, 10x and 100x the rows: the
// items are raw rows, so equal rates mean the processing is linear in the rows.
constexpr std::int64_t kProcessingInverters = 4;
constexpr std::int64_t kProcessingRowsPerInverter = 2500;  // at 1x: about three weeks

void BM_Processing(benchmark::State& state) {
  use_utc();
  DoDownload dl;
  const DatalineList raw = raw_days(kProcessingRowsPerInverter * state.range(0));
  for (std::int64_t i = 0; i < kProcessingInverters; ++i) {
    dl.addWR("127.0.0.1", static_cast<std::uint16_t>(8000 + i),
             static_cast<std::uint16_t>(9000 + i), 1, "SN" + std::to_string(i), "", "", 10);
    dl.inverters.back().raw_data = raw;
  }
  for (auto _ : state) {
    dl.normalizeInterval();
    dl.evalDayYield();
    benchmark::DoNotOptimize(dl.summendaten.data());
  }
  state.SetItemsProcessed(state.iterations() * kProcessingInverters *
                          static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_Processing)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
