// Normalization of each inverter's raw log rows onto the logging-interval grid: every grid time
// gets the time-weighted mean of the rows that cover the interval ending at it.

#include "download/do_download.h"

#include <cmath>
#include <cstddef>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>

#include "base/local_time.h"
#include "base/text_format.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

// A closing row further than this after the grid time marks a gap: the window's rest counts as 0.
constexpr std::int64_t kMaxGap = 3610;

// Fields averaged with the per-contribution rounding up.
constexpr std::int32_t DATALINE::*kRoundedInts[] = {
    &DATALINE::AC_P,    &DATALINE::DC1_P, &DATALINE::DC1_S, &DATALINE::DC2_P,   &DATALINE::DC2_S,
    &DATALINE::DC3_P,   &DATALINE::DC3_S, &DATALINE::AC1_P, &DATALINE::AC2_P,   &DATALINE::AC3_P,
    &DATALINE::FC_I,    &DATALINE::Ain1,  &DATALINE::Ain2,  &DATALINE::Ain3,    &DATALINE::Ain4,
    &DATALINE::AC_S,    &DATALINE::Err,   &DATALINE::ENS_S, &DATALINE::ENS_Err, &DATALINE::KB_S,
    &DATALINE::total_E, &DATALINE::Iso_R,
};
constexpr double DATALINE::*kRoundedReals[] = {
    &DATALINE::DC1_U, &DATALINE::DC1_T, &DATALINE::DC2_U, &DATALINE::DC2_T, &DATALINE::DC3_U,
    &DATALINE::DC3_T, &DATALINE::AC1_U, &DATALINE::AC1_T, &DATALINE::AC2_U, &DATALINE::AC2_T,
    &DATALINE::AC3_U, &DATALINE::AC3_T, &DATALINE::AC_F,
};
// The currents are averaged without rounding.
constexpr double DATALINE::*kCurrents[] = {
    &DATALINE::DC1_I, &DATALINE::DC2_I, &DATALINE::DC3_I,
    &DATALINE::AC1_I, &DATALINE::AC2_I, &DATALINE::AC3_I,
};

constexpr std::size_t kIntCount = std::size(kRoundedInts);
constexpr std::size_t kRealCount = std::size(kRoundedReals);
constexpr std::size_t kCurrentCount = std::size(kCurrents);

// Difference without signed overflow for rows handed in from outside the grid.
std::int64_t diff(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// Single-precision rounding up to a whole number, clamped to 32 bits: a huge or non-finite value in
// a log line must not make the conversion undefined.
std::int64_t round_up_contribution(double c) {
  const float rounded = std::ceil(static_cast<float>(c));
  if (std::isnan(rounded)) return 0;
  if (rounded >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (rounded < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(rounded);
}

std::int32_t clamp32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// One interval before the grid point at or below t; false when that leaves the 64-bit range.
bool grid_bound(std::int64_t t, std::int64_t interval, std::int64_t& bound) {
  return !__builtin_mul_overflow(t / interval - 1, interval, &bound);
}

DATALINE zero_row(std::int32_t wrNr, std::int64_t time) {
  DATALINE row;
  row.ident = wrNr;
  row.Zeit = time;
  return row;
}

}  // namespace

void DoDownload::normalizeInterval() {
  for (std::size_t i = 0; i < inverters.size(); ++i) {
    normalizeInterval(static_cast<std::int32_t>(i));
    const WR_INFO& wr = inverters[i];
    log_note(format_int(static_cast<std::int64_t>(i)), host_text(wr.host, wr.http_port),
             format_note("normalize data %lld - %lld", static_cast<long long>(wr.raw_data.size()),
                         static_cast<long long>(wr.normalized_data.size())));
  }
}

void DoDownload::normalizeInterval(std::int32_t nr) {
  if (static_cast<std::uint32_t>(nr) >= inverters.size()) return;
  WR_INFO& wr = inverters[static_cast<std::size_t>(nr)];
  wr.interpolation_index = 0;
  wr.normalized_data.clear();
  if (wr.raw_data.empty()) return;

  const std::int64_t interval = logging_interval;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t window_start = 0;
  // A step of 0 or below has no grid; times too close to the 64-bit limits have none either.
  if (interval <= 0 || !grid_bound(wr.raw_data.front().Zeit, interval, start) ||
      !grid_bound(wr.raw_data.back().Zeit, interval, end) ||
      __builtin_sub_overflow(start, interval, &window_start)) {
    log_note(format_int(nr), host_text(wr.host, wr.http_port),
             format_note("normalize data: no grid for logging interval %d", logging_interval));
    return;
  }

  for (std::int64_t t = start; t <= end;) {
    const std::vector<DATALINE> sources = GetInterpolationData(t, wr.raw_data, nr);
    if (!sources.empty()) {
      DATALINE row = Interpolate(t, sources);
      if (row.Zeit != 0) wr.normalized_data.push_back(std::move(row));
    }
    if (__builtin_add_overflow(t, interval, &t)) break;
  }
}

std::vector<DATALINE> DoDownload::GetInterpolationData(std::int64_t actTime,
                                                       const std::vector<DATALINE>& base,
                                                       std::int32_t wrNr) {
  std::vector<DATALINE> result;
  const std::int64_t interval = logging_interval;
  // Without a valid position there is no index to keep: the walk starts at the first row.
  std::int32_t scratch = 0;
  std::int32_t& index = static_cast<std::uint32_t>(wrNr) < inverters.size()
                            ? inverters[static_cast<std::size_t>(wrNr)].interpolation_index
                            : scratch;
  if (index < 0 || static_cast<std::size_t>(index) >= base.size()) return result;

  const std::int64_t window_start = diff(actTime, interval);
  for (std::size_t i = static_cast<std::size_t>(index); i < base.size(); ++i) {
    const DATALINE& row = base[i];
    if (row.Zeit <= window_start) {
      index = static_cast<std::int32_t>(i);
    } else if (row.Zeit < actTime) {
      result.push_back(row);
    } else {
      if (diff(row.Zeit, actTime) > kMaxGap) {
        result.push_back(zero_row(wrNr, actTime + interval));
      } else {
        result.push_back(row);
      }
      return result;
    }
  }
  return result;
}

DATALINE DoDownload::Interpolate(std::int64_t actTime, const std::vector<DATALINE>& base) const {
  DATALINE row;
  row.ident = 1;
  // Zeit 0: nothing to append. Without a positive interval there are no weights.
  if (base.empty() || logging_interval <= 0) return row;

  if (base.size() == 1) {
    row = base.front();
    row.ident = 1;
    row.Zeit_orig = 0;
    row.DayYield = 0.0;
    row.Ereignis.clear();
    row.Zeit = actTime;
    return row;
  }

  const std::int64_t interval = logging_interval;
  row.SerialNumber = base.front().SerialNumber;
  std::int64_t ints[kIntCount] = {};
  std::int64_t reals[kRealCount] = {};
  double currents[kCurrentCount] = {};

  std::int64_t prev = diff(actTime, interval);
  std::int64_t rest = diff(actTime, base.front().Zeit);
  // Both operands pass through single precision before the division, as the weights always have.
  const double interval_f = static_cast<double>(static_cast<float>(interval));
  for (const DATALINE& r : base) {
    const std::int64_t weight = r.Zeit <= actTime ? diff(r.Zeit, prev) : rest;
    const double f = static_cast<double>(static_cast<float>(weight)) / interval_f;
    for (std::size_t k = 0; k < kCurrentCount; ++k) {
      currents[k] += f * static_cast<double>(static_cast<float>(r.*kCurrents[k]));
    }
    for (std::size_t k = 0; k < kIntCount; ++k) {
      ints[k] +=
          round_up_contribution(f * static_cast<double>(static_cast<float>(r.*kRoundedInts[k])));
    }
    for (std::size_t k = 0; k < kRealCount; ++k) {
      reals[k] +=
          round_up_contribution(f * static_cast<double>(static_cast<float>(r.*kRoundedReals[k])));
    }
    rest = diff(actTime, r.Zeit);
    prev = r.Zeit;
  }

  for (std::size_t k = 0; k < kCurrentCount; ++k) row.*kCurrents[k] = currents[k];
  for (std::size_t k = 0; k < kIntCount; ++k) row.*kRoundedInts[k] = clamp32(ints[k]);
  for (std::size_t k = 0; k < kRealCount; ++k) {
    row.*kRoundedReals[k] = static_cast<double>(reals[k]);
  }
  row.Zeit = actTime;
  return row;
}

std::int64_t DoDownload::get_Mitternacht(std::int64_t t) {
  return local_midnight(t);
}

}  // namespace quor_inverter_driver
