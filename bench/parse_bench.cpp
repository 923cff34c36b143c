// Parsing of log data lines: lines per second and bytes per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "download/log_format.h"

namespace {

using quor_inverter_driver::DATALINE;
using quor_inverter_driver::parse_data_line;

// A day of lines as an inverter writes them: every tenth carries an event text.
std::vector<std::string> sample_lines(std::size_t count) {
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // Cycles through 0 to 999, so the digits differ from line to line; with the 1024 lines used
    // below, the last 24 repeat the measured values of the first 24, though not their time or
    // counter.
    const int v = static_cast<int>(k % 1000);
    std::string s = std::to_string(86'400'000 + 300 * static_cast<long>(k));
    for (int dc = 0; dc < 3; ++dc) {
      s += "\t" + std::to_string(380 + v % 40) + "." + std::to_string(v % 10);  // U
      s += "\t" + std::to_string(5200 + v);                                     // I, mA
      s += "\t" + std::to_string(1900 + v);                                     // P
      s += "\t" + std::to_string(30 + v % 20) + ".5";                           // T
      s += "\t" + std::to_string(dc);                                           // S
    }
    for (int ac = 0; ac < 3; ++ac) {
      s += "\t230." + std::to_string(v % 10);
      s += "\t" + std::to_string(8100 + v);
      s += "\t" + std::to_string(1850 + v);
      s += "\t41.0";
    }
    // The time, 3 x 5 DC and 3 x 4 AC columns come to 28; these 14 make 42. The last tab is
    // written even without an event text, so the final column is then empty and the column count
    // stays the same.
    s += "\t49.98\t0\t0\t0\t0\t0\t8\t0\t0\t0\t0\t" + std::to_string(123456 + k) + "\t10000\t";
    if (k % 10 == 0) s += "Netz aus";
    s += "\r\n";
    lines.push_back(std::move(s));
  }
  return lines;
}

void BM_ParseDataLine(benchmark::State& state) {
  // Built before the timed loop, so that assembling the strings does not count towards the
  // parsing.
  const auto lines = sample_lines(1024);
  std::size_t bytes_per_round = 0;
  for (const auto& l : lines) bytes_per_round += l.size();
  std::size_t rounds = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      // A fresh row per line keeps values from the line before out of it; its construction is
      // therefore part of the measured time.
      DATALINE d;
      const bool ok = parse_data_line(l.c_str(), d);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(d);
    }
    ++rounds;
  }
  // One round parses all 1024 lines, so 10 rounds count as 10240 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(rounds * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(rounds * bytes_per_round));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(rounds * lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseDataLine);

// A line that stops after the time column: the shortest valid line.
void BM_ParseShortLine(benchmark::State& state) {
  // Ten bytes with the line end. Each iteration parses just this one line, so the loop's own
  // overhead weighs more per line than in the benchmark above.
  const std::string line = "86400000\r\n";
  std::size_t n = 0;
  for (auto _ : state) {
    DATALINE d;
    benchmark::DoNotOptimize(parse_data_line(line.c_str(), d));
    benchmark::DoNotOptimize(d);
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(n * line.size()));
}
BENCHMARK(BM_ParseShortLine);

}  // namespace
