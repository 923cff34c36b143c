// Day yields of the inverters and the group sums, both from the normalized rows.

#include "download/processing.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/local_time.h"
#include "base/text_format.h"
#include "download/do_download.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

// Step of a series' only row, seconds.
constexpr std::int64_t kSingleRowStep = 900;
constexpr double kSecondsPerHour = 3600.0;
constexpr double kWattsPerKilowatt = 1000.0;

// "No row started yet" and "no inverter has a row left": later than every time stamp a row can
// carry, so times far beyond 2038 still merge.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::max();

// Calls use(i, time, power) for every row of a series in order; the power is the sum of the phase
// powers, in 64 bits so that no value of a log line can overflow. Reads only those columns.
template <class Use>
void for_each_power(const DatalineList& rows, Use&& use) {
  std::int64_t zeit[DatalineList::kBlockRows];
  std::int64_t power[DatalineList::kBlockRows];
  for (std::size_t block = 0; block < rows.block_count(); ++block) {
    const std::size_t n = rows.times(block, zeit);
    std::fill(power, power + n, 0);
    rows.add_ints(block, &DatalineValues::AC1_P, power);
    rows.add_ints(block, &DatalineValues::AC2_P, power);
    rows.add_ints(block, &DatalineValues::AC3_P, power);
    const std::size_t first = block * DatalineList::kBlockRows;
    for (std::size_t j = 0; j < n; ++j) use(first + j, zeit[j], power[j]);
  }
}

// What the merge reads of a normalized series: the time and the power of every row.
struct Points {
  std::vector<std::int64_t> zeit;
  std::vector<double> power;

  std::size_t size() const { return zeit.size(); }
  bool empty() const { return zeit.empty(); }
};

std::vector<Points> points_of(std::span<const DatalineList* const> series) {
  std::vector<Points> out(series.size());
  for (std::size_t k = 0; k < series.size(); ++k) {
    Points& p = out[k];
    p.zeit.resize(series[k]->size());
    p.power.resize(series[k]->size());
    for_each_power(*series[k], [&](std::size_t i, std::int64_t zeit, std::int64_t power) {
      p.zeit[i] = zeit;
      p.power[i] = static_cast<double>(power);
    });
  }
  return out;
}

// Local midnights along a walk through time: the calendar is asked once per local day.
class Midnights {
 public:
  std::int64_t operator()(std::int64_t t) {
    if (!known_ || t < day_.lo || t >= day_.hi) {
      day_ = local_day(t);
      known_ = true;
    }
    return day_.midnight;
  }

 private:
  bool known_ = false;
  LocalDay day_;
};

// The merge as the series come: at every step the earliest next row of all series, on equal
// times the lowest position. Works for any rows; merge_group takes it when the series do not lie
// ascending on one grid.
void merge_by_scan(const std::vector<Points>& series, double interval,
                   std::vector<SUMMENDATEN>& out) {
  std::vector<std::size_t> next(series.size(), 0);
  SUMMENDATEN row;
  std::int64_t row_time = kNoTime;
  std::int64_t cur = 0;
  Midnights midnight;
  for (;;) {
    const std::int64_t prev_time = cur;
    std::size_t k = series.size();
    cur = kNoTime;
    for (std::size_t i = 0; i < series.size(); ++i) {
      const Points& rows = series[i];
      if (next[i] < rows.size() && rows.zeit[next[i]] < cur) {
        k = i;
        cur = rows.zeit[next[i]];
      }
    }
    const bool done = k == series.size();
    if (done || cur > row_time) {
      if (prev_time != 0) {
        row.Zeit = prev_time;
        out.push_back(row);
      }
      if (done) return;
      row.power = 0.0;
      row.Zeit = cur;
      if (midnight(cur) != midnight(prev_time)) row.day_yield = 0.0;
    }
    const double p = series[k].power[next[k]];
    row.power = row.power + p;
    if (row.power < 0.0) row.power = 0.0;
    row.day_yield = row.day_yield + (interval * p) / kSecondsPerHour / kWattsPerKilowatt;
    ++next[k];
    row_time = cur;
  }
}

// The powers of all rows sorted by grid slot, within a slot in series order: exactly the order
// in which the scan meets them, when every series is strictly ascending on the grid of
// `interval`. Empty `offsets` when the series are not so (or the grid would be far sparser than
// the rows).
struct GridPowers {
  std::int64_t first = 0;              // time of slot 0
  std::vector<std::uint32_t> offsets;  // slot s holds powers[offsets[s] .. offsets[s + 1])
  std::vector<double> powers;
};

GridPowers sort_onto_grid(const std::vector<Points>& series, std::int64_t interval) {
  GridPowers grid;
  if (interval <= 0) return grid;
  bool any = false;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::size_t total = 0;
  for (const Points& rows : series) {
    if (rows.empty()) continue;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (rows.zeit[i] <= rows.zeit[i - 1]) return grid;
    }
    if (!any || rows.zeit.front() < first) first = rows.zeit.front();
    if (!any || rows.zeit.back() > last) last = rows.zeit.back();
    any = true;
    total += rows.size();
  }
  std::int64_t span = 0;
  if (!any || last == kNoTime || __builtin_sub_overflow(last, first, &span)) return grid;
  const std::int64_t slots = span / interval + 1;
  if (slots > static_cast<std::int64_t>(4 * total + 1024) ||
      total >= std::numeric_limits<std::uint32_t>::max()) {
    return grid;
  }
  const auto slot_count = static_cast<std::size_t>(slots);
  // The slots of a series' rows one after the other; a division only where a row is missing.
  auto for_each_slot = [&](const Points& rows, auto&& use) {
    std::int64_t slot = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::int64_t step = i == 0 ? rows.zeit[0] - first : rows.zeit[i] - rows.zeit[i - 1];
      if (i > 0 && step == interval) {
        ++slot;
      } else if (step % interval == 0) {
        slot += step / interval;
      } else {
        return false;  // not on the shared grid
      }
      use(static_cast<std::size_t>(slot), rows.power[i]);
    }
    return true;
  };
  std::vector<std::uint32_t> offsets(slot_count + 1, 0);
  for (const Points& rows : series) {
    if (!for_each_slot(rows, [&](std::size_t slot, double) { ++offsets[slot + 1]; })) {
      return grid;
    }
  }
  for (std::size_t s = 0; s < slot_count; ++s) offsets[s + 1] += offsets[s];
  std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
  grid.powers.resize(total);
  for (const Points& rows : series) {
    for_each_slot(rows, [&](std::size_t slot, double power) { grid.powers[fill[slot]++] = power; });
  }
  grid.first = first;
  grid.offsets = std::move(offsets);
  return grid;
}

}  // namespace

void eval_day_yields(DatalineList& rows, std::int32_t max_step) {
  double acc = 0.0;
  std::int64_t prev = 0;
  Midnights midnight;
  std::int64_t prev_midnight = midnight(prev);
  const std::size_t count = rows.size();
  const std::int64_t second = count > 1 ? rows.zeit(1) : 0;
  for_each_power(rows, [&](std::size_t i, std::int64_t zeit, std::int64_t power) {
    const std::int64_t row_midnight = midnight(zeit);
    if (row_midnight != prev_midnight) acc = 0.0;
    // Each row's power holds over the step that ends at it; the first row uses the step after it.
    std::int64_t dt = 0;
    if (i > 0) {
      dt = zeit - prev;
    } else {
      dt = count > 1 ? second - zeit : kSingleRowStep;
    }
    if (dt > max_step) dt = max_step;
    prev = zeit;
    prev_midnight = row_midnight;
    acc = acc + static_cast<double>(power * dt) / kSecondsPerHour / kWattsPerKilowatt;
    rows.set_day_yield(i, acc);
  });
}

void merge_group(std::span<const DatalineList* const> series_rows, std::int32_t interval,
                 std::vector<SUMMENDATEN>& out) {
  out.clear();
  if (series_rows.empty()) return;
  const double interval_d = static_cast<double>(interval);
  const std::vector<Points> series = points_of(series_rows);
  GridPowers grid = sort_onto_grid(series, interval);
  if (grid.offsets.empty()) {
    merge_by_scan(series, interval_d, out);
    return;
  }

  // The scan's rules slot by slot: a row per occupied slot, its day yield carried on within a
  // local day, a row at time 0 left out.
  std::size_t occupied = 0;
  for (std::size_t s = 0; s + 1 < grid.offsets.size(); ++s) {
    occupied += grid.offsets[s + 1] != grid.offsets[s] ? 1 : 0;
  }
  out.reserve(occupied);
  SUMMENDATEN row;
  bool started = false;
  std::int64_t prev_time = 0;
  Midnights midnight;
  for (std::size_t s = 0; s + 1 < grid.offsets.size(); ++s) {
    if (grid.offsets[s + 1] == grid.offsets[s]) continue;
    const std::int64_t t = grid.first + static_cast<std::int64_t>(s) * interval;
    if (started) {
      if (prev_time != 0) {
        row.Zeit = prev_time;
        out.push_back(row);
      }
      row.power = 0.0;
      row.Zeit = t;
      if (midnight(t) != midnight(prev_time)) row.day_yield = 0.0;
    }
    started = true;
    for (std::uint32_t e = grid.offsets[s]; e < grid.offsets[s + 1]; ++e) {
      const double p = grid.powers[e];
      row.power = row.power + p;
      if (row.power < 0.0) row.power = 0.0;
      row.day_yield = row.day_yield + (interval_d * p) / kSecondsPerHour / kWattsPerKilowatt;
    }
    prev_time = t;
  }
  if (started && prev_time != 0) {
    row.Zeit = prev_time;
    out.push_back(row);
  }
}

void DoDownload::evalAllDayYield() {
  for (std::size_t i = 0; i < inverters.size(); ++i) {
    evalDayYield_WR(static_cast<std::int32_t>(i));
    note_row_counts(i, inverters[i], "eval day yield");
  }
}

void DoDownload::evalDayYield_WR(std::int32_t nr) {
  if (static_cast<std::uint32_t>(nr) >= inverters.size()) return;
  eval_day_yields(inverters[static_cast<std::size_t>(nr)].normalized_data, max_yield_interval);
}

void DoDownload::evalDayYield() {
  std::vector<const DatalineList*> series;
  series.reserve(inverters.size());
  for (const WR_INFO& wr : inverters) series.push_back(&wr.normalized_data);
  merge_group(series, logging_interval, summendaten);
}

const DatalineList* DoDownload::get_download_detail_data(const std::string& serialnumber) const {
  const std::int32_t pos = findWR(serialnumber);
  if (pos < 0) return nullptr;
  const WR_INFO& wr = inverters[static_cast<std::size_t>(pos)];
  if (!wr.http_ok) return nullptr;
  return &wr.normalized_data;
}

}  // namespace quor_inverter_driver
