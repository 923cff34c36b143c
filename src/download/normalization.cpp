// Normalization of each inverter's raw log rows onto the logging-interval grid: every grid time
// gets the time-weighted mean of the rows that cover the interval ending at it.

#include "download/processing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/local_time.h"
#include "base/text_format.h"
#include "download/do_download.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

// A closing row further than this after the grid time marks a gap: the window's rest counts as 0.
constexpr std::int64_t kMaxGap = 3610;

// Fields averaged with the per-contribution rounding up, in the order of their runs in a row.
constexpr std::int32_t DatalineValues::*kRoundedInts[] = {
    &DatalineValues::AC_P,    &DatalineValues::DC1_P, &DatalineValues::DC1_S,
    &DatalineValues::DC2_P,   &DatalineValues::DC2_S, &DatalineValues::DC3_P,
    &DatalineValues::DC3_S,   &DatalineValues::AC1_P, &DatalineValues::AC2_P,
    &DatalineValues::AC3_P,   &DatalineValues::FC_I,  &DatalineValues::Ain1,
    &DatalineValues::Ain2,    &DatalineValues::Ain3,  &DatalineValues::Ain4,
    &DatalineValues::AC_S,    &DatalineValues::Err,   &DatalineValues::ENS_S,
    &DatalineValues::ENS_Err, &DatalineValues::KB_S,  &DatalineValues::total_E,
    &DatalineValues::Iso_R,
};
constexpr double DatalineValues::*kRoundedReals[] = {
    &DatalineValues::DC1_U, &DatalineValues::DC1_T, &DatalineValues::DC2_U, &DatalineValues::DC2_T,
    &DatalineValues::DC3_U, &DatalineValues::DC3_T, &DatalineValues::AC1_U, &DatalineValues::AC1_T,
    &DatalineValues::AC2_U, &DatalineValues::AC2_T, &DatalineValues::AC3_U, &DatalineValues::AC3_T,
    &DatalineValues::AC_F,
};
// The currents are averaged without rounding.
constexpr double DatalineValues::*kCurrents[] = {
    &DatalineValues::DC1_I, &DatalineValues::DC2_I, &DatalineValues::DC3_I,
    &DatalineValues::AC1_I, &DatalineValues::AC2_I, &DatalineValues::AC3_I,
};

// Whether fields at these offsets follow each other without a gap.
constexpr bool in_a_run(std::initializer_list<std::size_t> offsets, std::size_t size) {
  std::size_t expected = *offsets.begin();
  for (std::size_t at : offsets) {
    if (at != expected) return false;
    expected += size;
  }
  return true;
}
using V_ = DatalineValues;  // the runs the averaging loads four at a time
static_assert(in_a_run({offsetof(V_, AC_P),    offsetof(V_, DC1_P),      offsetof(V_, DC1_S),
                        offsetof(V_, DC2_P),   offsetof(V_, DC2_S),      offsetof(V_, DC3_P),
                        offsetof(V_, DC3_S),   offsetof(V_, AC1_P),      offsetof(V_, AC2_P),
                        offsetof(V_, AC3_P),   offsetof(V_, FC_I),       offsetof(V_, Ain1),
                        offsetof(V_, Ain2),    offsetof(V_, Ain3),       offsetof(V_, Ain4),
                        offsetof(V_, AC_S),    offsetof(V_, Err),        offsetof(V_, ENS_S),
                        offsetof(V_, ENS_Err), offsetof(V_, KB_S),       offsetof(V_, total_E),
                        offsetof(V_, Iso_R),   offsetof(V_, unused_ints)},
                       sizeof(std::int32_t)));
static_assert(in_a_run({offsetof(V_, DC1_U), offsetof(V_, DC1_T), offsetof(V_, DC2_U),
                        offsetof(V_, DC2_T), offsetof(V_, DC3_U), offsetof(V_, DC3_T),
                        offsetof(V_, AC1_U), offsetof(V_, AC1_T), offsetof(V_, AC2_U),
                        offsetof(V_, AC2_T), offsetof(V_, AC3_U), offsetof(V_, AC3_T),
                        offsetof(V_, AC_F), offsetof(V_, unused_reals)},
                       sizeof(double)));
static_assert(in_a_run({offsetof(V_, DC1_I), offsetof(V_, DC2_I), offsetof(V_, DC3_I),
                        offsetof(V_, AC1_I), offsetof(V_, AC2_I), offsetof(V_, AC3_I)},
                       sizeof(double)));

constexpr std::size_t kIntCount = std::size(kRoundedInts);
constexpr std::size_t kRealCount = std::size(kRoundedReals);
constexpr std::size_t kCurrentCount = std::size(kCurrents);

// Difference without signed overflow for rows handed in from outside the grid.
std::int64_t diff(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The weights and the averaged values pass through single precision. The round trip goes
// through a volatile so that no optimizer keeps the wider value: g++ 12 at -O3 vectorized the
// loops over the fields and lost the rounding there.
double single(double v) {
  volatile float f = static_cast<float>(v);
  return static_cast<double>(f);
}
double single(std::int64_t v) {
  volatile float f = static_cast<float>(v);
  return static_cast<double>(f);
}

// Rounding up of a single-precision contribution to a whole number, clamped to 32 bits: a huge or
// non-finite value in a log line must not make the conversion undefined. Truncation and one
// comparison instead of ceil: the baseline x86-64 has no single rounding instruction.
std::int64_t round_up_single(float f) {
  if (!(f > -2147483648.0f && f < 2147483648.0f)) {
    if (std::isnan(f)) return 0;
    return f > 0.0f ? std::numeric_limits<std::int32_t>::max()
                    : std::numeric_limits<std::int32_t>::min();
  }
  const auto truncated = static_cast<std::int64_t>(f);  // exact: |f| < 2^31
  return static_cast<float>(truncated) < f ? truncated + 1 : truncated;
}

std::int64_t round_up_contribution(double c) {
  volatile float single_c = static_cast<float>(c);
  return round_up_single(single_c);
}

// The sums of one window: whole numbers for the rounded fields, the currents unrounded.
// Rounded up to whole groups of four: the lanes past the fields take the padding's zeros.
constexpr std::size_t in_fours(std::size_t n) {
  return (n + 3) / 4 * 4;
}
struct WindowSums {
  std::int64_t ints[in_fours(kIntCount)] = {};
  std::int64_t reals[in_fours(kRealCount)] = {};
  double currents[kCurrentCount] = {};
};

// Adds the contributions of one source row with factor f, field by field.
[[maybe_unused]] void add_contributions_scalar(const DatalineValues& r, double f,
                                               WindowSums& sums) {
  for (std::size_t k = 0; k < kCurrentCount; ++k) {
    sums.currents[k] += f * single(r.*kCurrents[k]);
  }
  for (std::size_t k = 0; k < kIntCount; ++k) {
    sums.ints[k] += round_up_contribution(f * single(std::int64_t{r.*kRoundedInts[k]}));
  }
  for (std::size_t k = 0; k < kRealCount; ++k) {
    sums.reals[k] += round_up_contribution(f * single(r.*kRoundedReals[k]));
  }
}

#if defined(__SSE2__)
// The same four fields at a time. Every step is the instruction the scalar code uses, on packed
// lanes (conversions round to nearest, products in double precision), and the intrinsics name
// the single-precision conversions explicitly, so no optimizer can leave them out.
constexpr float kLowest32 = -2147483648.0f;
constexpr float kBeyond32 = 2147483648.0f;

// Rounds up four single-precision contributions and adds them to sums[0..n).
inline void add_rounded(__m128 c, std::int64_t* sums, std::size_t n) {
  const __m128 in_range =
      _mm_and_ps(_mm_cmpgt_ps(c, _mm_set1_ps(kLowest32)), _mm_cmplt_ps(c, _mm_set1_ps(kBeyond32)));
  if (_mm_movemask_ps(in_range) != 0xF) {
    alignas(16) float single_c[4];
    _mm_store_ps(single_c, c);
    for (std::size_t j = 0; j < n; ++j) sums[j] += round_up_single(single_c[j]);
    return;
  }
  __m128i t = _mm_cvttps_epi32(c);
  t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(t), c)));
  // Widened to 64 bits (the sign copied into the upper halves) and added two at a time; sums
  // holds four lanes.
  const __m128i sign = _mm_srai_epi32(t, 31);
  __m128i* at = reinterpret_cast<__m128i*>(sums);
  _mm_storeu_si128(at, _mm_add_epi64(_mm_loadu_si128(at), _mm_unpacklo_epi32(t, sign)));
  _mm_storeu_si128(at + 1, _mm_add_epi64(_mm_loadu_si128(at + 1), _mm_unpackhi_epi32(t, sign)));
}

// f times four values that are already in single precision, back in single precision.
__m128 weighted(__m128 v, __m128d f) {
  const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(v), f);
  const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), f);
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// The runs of a row's averaged fields, loaded four (or two) at a time; the padding after each
// run fills the lanes of its last group, which are not added.
const unsigned char* run(const DatalineValues& r, std::size_t offset) {
  return reinterpret_cast<const unsigned char*>(&r) + offset;
}
__m128i ints_at(const DatalineValues& r, std::size_t k) {
  return _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(run(r, offsetof(V_, AC_P) + k * sizeof(std::int32_t))));
}
__m128 singles_at(const DatalineValues& r, std::size_t offset, std::size_t k) {
  return _mm_cvtpd_ps(
      _mm_loadu_pd(reinterpret_cast<const double*>(run(r, offset + k * sizeof(double)))));
}

static_assert(kCurrentCount % 2 == 0, "the currents go in pairs");

void add_contributions(const DatalineValues& r, double f, WindowSums& sums) {
  const __m128d fv = _mm_set1_pd(f);
  for (std::size_t k = 0; k < kCurrentCount; k += 2) {
    const __m128 v = singles_at(r, offsetof(V_, DC1_I), k);
    const __m128d c = _mm_add_pd(_mm_loadu_pd(&sums.currents[k]), _mm_mul_pd(_mm_cvtps_pd(v), fv));
    _mm_storeu_pd(&sums.currents[k], c);
  }
  for (std::size_t k = 0; k < kIntCount; k += 4) {
    add_rounded(weighted(_mm_cvtepi32_ps(ints_at(r, k)), fv), &sums.ints[k],
                std::min<std::size_t>(4, kIntCount - k));
  }
  for (std::size_t k = 0; k < kRealCount; k += 4) {
    const __m128 lo = singles_at(r, offsetof(V_, DC1_U), k);
    const __m128 hi = singles_at(r, offsetof(V_, DC1_U), k + 2);
    add_rounded(weighted(_mm_movelh_ps(lo, hi), fv), &sums.reals[k],
                std::min<std::size_t>(4, kRealCount - k));
  }
}
#else
void add_contributions(const DatalineValues& r, double f, WindowSums& sums) {
  add_contributions_scalar(r, f, sums);
}
#endif

std::int32_t clamp32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// One interval before the grid point at or below t; false when that leaves the 64-bit range.
bool grid_bound(std::int64_t t, std::int64_t interval, std::int64_t& bound) {
  return !__builtin_mul_overflow(t / interval - 1, interval, &bound);
}

// The source rows of one window: pointers into the cursor's blocks, or into `spill` for a window
// longer than the cursor keeps decoded.
struct Window {
  std::vector<const DatalineValues*> rows;
  std::vector<DatalineValues> spill;
  bool spilled = false;
  DatalineValues zero;  // the zero row of a gap, dated when used

  void start() {
    rows.clear();
    spilled = false;
  }
  // Copies the rows collected so far, before their block is decoded over.
  void spill_rows() {
    spill.clear();
    for (const DatalineValues* r : rows) spill.push_back(*r);
    rows.clear();
    spilled = true;
  }
  void add(const DatalineValues& r) {
    if (spilled) {
      spill.push_back(r);
    } else {
      rows.push_back(&r);
    }
  }
  void finish() {
    if (!spilled) return;
    rows.clear();
    for (const DatalineValues& r : spill) rows.push_back(&r);
  }
};

// The source rows of the window that ends at grid time actTime: the rows inside the window, then
// the closing row, or the zero row (then dated actTime + interval) when the closing row lies more
// than kMaxGap after actTime. `cursor` is where the walk starts; it moves to the last row that lay
// before the window.
void collect_window(DatalineCursor& raw, std::size_t count, std::int64_t actTime,
                    std::int64_t interval, std::size_t& cursor, Window& w) {
  w.start();
  std::size_t first_block = 0;
  const std::int64_t window_start = diff(actTime, interval);
  for (std::size_t i = cursor; i < count; ++i) {
    // Reading a third block would overwrite the rows of the first.
    if (!w.spilled && !w.rows.empty() && raw.block_of(i) >= first_block + DatalineCursor::kKept) {
      w.spill_rows();
    }
    const DatalineValues& row = raw.values(i);
    if (row.Zeit <= window_start) {
      cursor = i;
      continue;
    }
    if (w.rows.empty() && !w.spilled) first_block = raw.block_of(i);
    if (row.Zeit < actTime) {
      w.add(row);
      continue;
    }
    if (diff(row.Zeit, actTime) > kMaxGap) {
      w.zero.Zeit = actTime + interval;
      w.add(w.zero);
    } else {
      w.add(row);
    }
    break;
  }
  w.finish();
}

}  // namespace

bool normalize_rows(const DatalineList& raw, std::int32_t interval32, DatalineList& out) {
  out.clear();
  if (raw.empty()) return true;
  const std::int64_t interval = interval32;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t window_start = 0;
  // A step of 0 or below has no grid; times too close to the 64-bit limits have none either.
  if (interval <= 0 || !grid_bound(raw.zeit(0), interval, start) ||
      !grid_bound(raw.zeit(raw.size() - 1), interval, end) ||
      __builtin_sub_overflow(start, interval, &window_start)) {
    return false;
  }

  DatalineCursor rows(raw);
  std::size_t cursor = 0;
  Window window;
  // The serial numbers are texts of `raw`; the rows of `out` name them in its own table.
  std::uint32_t raw_serial = 0;
  std::uint32_t out_serial = 0;
  for (std::int64_t t = start; t <= end;) {
    collect_window(rows, raw.size(), t, interval, cursor, window);
    if (!window.rows.empty()) {
      DatalineValues& row = out.next_row();
      interpolate_into(t, window.rows, interval32, row);
      if (row.Zeit != 0) {
        if (row.serial_text != raw_serial) {
          raw_serial = row.serial_text;
          out_serial = out.intern(raw.text(raw_serial));
        }
        row.serial_text = out_serial;
        out.commit_row();
      }
    }
    if (__builtin_add_overflow(t, interval, &t)) break;
  }
  return true;
}

void interpolate_into(std::int64_t actTime, std::span<const DatalineValues* const> sources,
                      std::int32_t interval32, DatalineValues& row) {
  // Zeit 0: nothing to append. Without a positive interval there are no weights.
  if (sources.empty() || interval32 <= 0) {
    row = DatalineValues{};
    row.ident = 1;
    return;
  }

  if (sources.size() == 1) {
    row = *sources.front();
  } else {
    const std::int64_t interval = interval32;
    WindowSums sums;
    std::int64_t prev = diff(actTime, interval);
    std::int64_t rest = diff(actTime, sources.front()->Zeit);
    // Both operands pass through single precision before the division, as the weights always
    // have.
    const double interval_f = single(interval);
    for (const DatalineValues* source : sources) {
      const DatalineValues& r = *source;
      const std::int64_t weight = r.Zeit <= actTime ? diff(r.Zeit, prev) : rest;
      add_contributions(r, single(weight) / interval_f, sums);
      rest = diff(actTime, r.Zeit);
      prev = r.Zeit;
    }
    // Every field is written: `row` comes unset.
    row.serial_text = sources.front()->serial_text;
    for (std::size_t k = 0; k < kCurrentCount; ++k) row.*kCurrents[k] = sums.currents[k];
    for (std::size_t k = 0; k < kIntCount; ++k) row.*kRoundedInts[k] = clamp32(sums.ints[k]);
    for (std::size_t k = 0; k < kRealCount; ++k) {
      row.*kRoundedReals[k] = static_cast<double>(sums.reals[k]);
    }
  }
  row.ident = 1;
  row.Zeit_orig = 0;
  row.DayYield = 0.0;
  row.event_text = 0;
  row.Zeit = actTime;
}

DATALINE interpolate_rows(std::int64_t actTime, std::span<const DATALINE* const> sources,
                          std::int32_t interval) {
  DatalineList texts;
  std::vector<DatalineValues> values;
  values.reserve(sources.size());
  for (const DATALINE* r : sources) values.push_back(texts.values_of(*r));
  std::vector<const DatalineValues*> pointers;
  for (const DatalineValues& v : values) pointers.push_back(&v);
  DatalineValues values_row;
  interpolate_into(actTime, pointers, interval, values_row);
  DATALINE row;
  texts.fill(values_row, row);
  return row;
}

void DoDownload::normalizeInterval() {
  for (std::size_t i = 0; i < inverters.size(); ++i) {
    normalizeInterval(static_cast<std::int32_t>(i));
    note_row_counts(i, inverters[i], "normalize data");
  }
}

void DoDownload::normalizeInterval(std::int32_t nr) {
  if (static_cast<std::uint32_t>(nr) >= inverters.size()) return;
  WR_INFO& wr = inverters[static_cast<std::size_t>(nr)];
  wr.interpolation_index = 0;
  if (!normalize_rows(wr.raw_data, logging_interval, wr.normalized_data)) {
    log_note(format_int(nr), host_text(wr.host, wr.http_port),
             format_note("normalize data: no grid for logging interval %d", logging_interval));
  }
}

std::vector<DATALINE> DoDownload::GetInterpolationData(std::int64_t actTime,
                                                       const DatalineList& base,
                                                       std::int32_t wrNr) {
  // Without a valid position there is no cursor to keep: the walk starts at the first row.
  std::int32_t scratch = 0;
  std::int32_t& index = static_cast<std::uint32_t>(wrNr) < inverters.size()
                            ? inverters[static_cast<std::size_t>(wrNr)].interpolation_index
                            : scratch;
  if (index < 0 || static_cast<std::size_t>(index) >= base.size()) return {};
  auto cursor = static_cast<std::size_t>(index);
  Window window;
  window.zero.ident = wrNr;
  DatalineCursor rows(base);
  collect_window(rows, base.size(), actTime, logging_interval, cursor, window);
  index = static_cast<std::int32_t>(cursor);
  std::vector<DATALINE> out(window.rows.size());
  for (std::size_t i = 0; i < out.size(); ++i) base.fill(*window.rows[i], out[i]);
  return out;
}

DATALINE DoDownload::Interpolate(std::int64_t actTime, const std::vector<DATALINE>& base) const {
  std::vector<const DATALINE*> sources;
  sources.reserve(base.size());
  for (const DATALINE& r : base) sources.push_back(&r);
  return interpolate_rows(actTime, sources, logging_interval);
}

std::int64_t DoDownload::get_Mitternacht(std::int64_t t) {
  return local_midnight(t);
}

}  // namespace quor_inverter_driver
