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
#include <type_traits>
#include <vector>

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

// Rounds up four single-precision contributions.
inline __m128i rounded4(__m128 c) {
  const __m128 in_range =
      _mm_and_ps(_mm_cmpgt_ps(c, _mm_set1_ps(kLowest32)), _mm_cmplt_ps(c, _mm_set1_ps(kBeyond32)));
  if (_mm_movemask_ps(in_range) != 0xF) {
    alignas(16) float single_c[4];
    alignas(16) std::int32_t out[4];
    _mm_store_ps(single_c, c);
    for (std::size_t j = 0; j < 4; ++j) {
      out[j] = static_cast<std::int32_t>(round_up_single(single_c[j]));
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(out));
  }
  const __m128i t = _mm_cvttps_epi32(c);
  return _mm_sub_epi32(t, _mm_castps_si128(_mm_cmplt_ps(_mm_cvtepi32_ps(t), c)));
}

inline void round_up4(__m128 c, std::int32_t* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), rounded4(c));
}

// a + b of four 32-bit lanes into sums; false (sums untouched) when a lane would overflow.
inline bool add4(__m128i a, __m128i b, std::int32_t* sums) {
  const __m128i s = _mm_add_epi32(a, b);
  // Signed overflow: both operands' sign differs from the sum's.
  const __m128i overflow = _mm_and_si128(_mm_xor_si128(s, a), _mm_xor_si128(s, b));
  if (_mm_movemask_ps(_mm_castsi128_ps(overflow)) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), s);
  return true;
}

// Rounds up four single-precision contributions and adds them to sums[0..n).
inline void add_rounded(__m128 c, std::int64_t* sums, std::size_t n) {
  std::int32_t rounded[4];
  round_up4(c, rounded);
  for (std::size_t j = 0; j < n; ++j) sums[j] += rounded[j];
}

// f times four values that are already in single precision, back in single precision.
__m128 weighted(__m128 v, __m128d f) {
  const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(v), f);
  const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), f);
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Four values in single precision, each times its own weight, back in single precision.
__m128 weighted4(__m128 v, const double* f) {
  const __m128d lo = _mm_mul_pd(_mm_cvtps_pd(v), _mm_loadu_pd(f));
  const __m128d hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), _mm_loadu_pd(f + 2));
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

// The sum without signed overflow, for the zero row's time stamp.
std::int64_t wrapping_sum(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Stands for the zero row among a window's sources.
constexpr std::size_t kZeroRow = static_cast<std::size_t>(-1);

// The source rows of the window that ends at grid time actTime, as indices: the rows inside the
// window, then the closing row, or kZeroRow for the zero row (dated actTime + interval) when the
// closing row lies more than kMaxGap after actTime. `cursor` is where the walk starts; it moves to
// the last row that lay before the window.
template <class ZeitAt>
void window_sources(ZeitAt&& zeit, std::size_t count, std::int64_t actTime, std::int64_t interval,
                    std::size_t& cursor, std::vector<std::size_t>& out) {
  out.clear();
  const std::int64_t window_start = diff(actTime, interval);
  for (std::size_t i = cursor; i < count; ++i) {
    const std::int64_t z = zeit(i);
    if (z <= window_start) {
      cursor = i;
      continue;
    }
    if (z < actTime) {
      out.push_back(i);
      continue;
    }
    out.push_back(diff(z, actTime) > kMaxGap ? kZeroRow : i);
    break;
  }
}

// Grid rows of up to a block, each with its sources and their weights, for the averaging that
// goes a field at a time over all of them.
struct GridRows {
  std::vector<std::int64_t> time;
  std::vector<std::uint32_t> first;  // of each row's sources; one more closes the last
  std::vector<std::size_t> source;   // raw row indices or kZeroRow
  std::vector<double> weight;        // of a source in a window of two or more
  std::size_t lo = kZeroRow;         // the raw rows the sources name: [lo, hi)
  std::size_t hi = 0;

  void clear() {
    time.clear();
    first.assign(1, 0);
    source.clear();
    weight.clear();
    lo = kZeroRow;
    hi = 0;
  }
  std::size_t size() const { return time.size(); }
  bool one_source(std::size_t j) const { return first[j + 1] - first[j] == 1; }

  // The window's weights are those of interpolate_into.
  void add(std::int64_t actTime, std::int64_t interval, const std::vector<std::size_t>& sources,
           const std::vector<std::int64_t>& zeit) {
    auto zeit_of = [&](std::size_t s) {
      return s == kZeroRow ? wrapping_sum(actTime, interval) : zeit[s];
    };
    time.push_back(actTime);
    std::int64_t prev = diff(actTime, interval);
    std::int64_t rest = diff(actTime, zeit_of(sources.front()));
    const double interval_f = single(interval);
    for (const std::size_t s : sources) {
      const std::int64_t z = zeit_of(s);
      const std::int64_t w = z <= actTime ? diff(z, prev) : rest;
      weight.push_back(sources.size() > 1 ? single(w) / interval_f : 0.0);
      rest = diff(actTime, z);
      prev = z;
      source.push_back(s);
      if (s != kZeroRow) {
        lo = std::min(lo, s);
        hi = std::max(hi, s + 1);
      }
    }
    first.push_back(static_cast<std::uint32_t>(source.size()));
  }
};

// Averages a block of grid rows a field at a time: the field's values over the raw rows the
// windows name are decoded once, and a field that is zero in all of them needs no arithmetic.
class ColumnAverager {
 public:
  // The grid rows into columns; the serial numbers as texts of `out`.
  void run(const DatalineList& raw, const GridRows& g, DatalineList& out, DatalineColumns& c);

 private:
  // Positions in the decoded values: the raw rows from g.lo, then one zero for the zero row.
  // A row of one source copies it; the sources of the others are listed apart, padded to whole
  // groups of four with the zero and a weight of 0.
  void index(const GridRows& g);
  template <class Field>
  bool load(const DatalineList& raw, Field field, DatalineColumns& c);
  void rounded_ints(const DatalineList& raw, std::int32_t DatalineValues::*field,
                    DatalineColumns& c);
  void rounded_reals(const DatalineList& raw, double DatalineValues::*field, DatalineColumns& c);
  void currents(const DatalineList& raw, double DatalineValues::*field, DatalineColumns& c);
  // The rows of one source: zeros, and the raw rows' values where they copy one.
  template <class T>
  void copy(T* out, const std::vector<T>& values) const;
  // The rounded contributions of a column's decoded values, and their sum for every averaged
  // row handed to store(row, sum).
  template <class T, class Store>
  void rounded(const std::vector<T>& values, Store&& store);
  // The sum of each averaged row's rounded contributions.
  template <class Store>
  void sum_rounded(Store&& store) const;
#if defined(__SSE2__)
  // The same with pairs_, four rows at a time: gather(at) loads the values at four positions in
  // single precision.
  template <class Gather, class Store>
  void rounded_pairs(Gather&& gather, Store&& store) const;
#endif

  const GridRows* g_ = nullptr;
  std::size_t zero_ = 0;
  std::vector<std::uint32_t> copy_;    // of every row: its first source
  std::vector<std::uint32_t> copied_;  // the rows that copy a raw row (not the zero row)
  std::vector<std::uint32_t> multi_;   // the rows of two or more sources
  std::vector<std::uint32_t> mfirst_;  // of each such row's sources in mat_; one more at the end
  std::vector<std::uint32_t> mat_;
  bool pairs_ = false;  // every averaged row has two sources
  std::vector<double> mweight_;
  // With pairs_: each averaged row's first and second source and their weights, padded to whole
  // groups of four rows, so that four rows are averaged at a time.
  std::vector<std::uint32_t> first_at_;
  std::vector<std::uint32_t> second_at_;
  std::vector<double> first_weight_;
  std::vector<double> second_weight_;
  std::vector<std::int32_t> ints_;
  std::vector<std::uint32_t> texts_;
  std::vector<double> reals_;
  std::vector<std::int32_t> rounded_;
  std::vector<double> terms_;
  std::uint32_t raw_serial_ = 0;
  std::uint32_t out_serial_ = 0;
};

void ColumnAverager::index(const GridRows& g) {
  g_ = &g;
  zero_ = g.hi > g.lo ? g.hi - g.lo : 0;
  auto position = [&](std::size_t p) {
    return static_cast<std::uint32_t>(g.source[p] == kZeroRow ? zero_ : g.source[p] - g.lo);
  };
  copy_.resize(g.size());
  copied_.clear();
  multi_.clear();
  mfirst_.assign(1, 0);
  mat_.clear();
  mweight_.clear();
  for (std::size_t j = 0; j < g.size(); ++j) {
    copy_[j] = position(g.first[j]);
    if (g.one_source(j)) {
      if (copy_[j] != zero_) copied_.push_back(static_cast<std::uint32_t>(j));
      continue;
    }
    multi_.push_back(static_cast<std::uint32_t>(j));
    for (std::uint32_t p = g.first[j]; p < g.first[j + 1]; ++p) {
      mat_.push_back(position(p));
      mweight_.push_back(g.weight[p]);
    }
    mfirst_.push_back(static_cast<std::uint32_t>(mat_.size()));
  }
  // On a grid of twice the log's step every averaged row has two sources: the sums need no walk.
  pairs_ = mat_.size() == 2 * multi_.size();
  if (pairs_) {
    const std::size_t rows = in_fours(multi_.size());
    first_at_.assign(rows, static_cast<std::uint32_t>(zero_));
    second_at_.assign(rows, static_cast<std::uint32_t>(zero_));
    first_weight_.assign(rows, 0.0);
    second_weight_.assign(rows, 0.0);
    for (std::size_t q = 0; q < multi_.size(); ++q) {
      first_at_[q] = mat_[2 * q];
      second_at_[q] = mat_[2 * q + 1];
      first_weight_[q] = mweight_[2 * q];
      second_weight_[q] = mweight_[2 * q + 1];
    }
  }
  const std::size_t padded = in_fours(mat_.size());
  mat_.resize(padded, static_cast<std::uint32_t>(zero_));
  mweight_.resize(padded, 0.0);
  rounded_.resize(padded);
  terms_.resize(padded);
}

// Decodes a field over the raw rows; false (and the column set to zeros) when it is zero there.
template <class Field>
bool ColumnAverager::load(const DatalineList& raw, Field field, DatalineColumns& c) {
  if (zero_ == 0 || raw.zero_column(field, g_->lo, g_->hi)) {
    c.set_zero(field);
    return false;
  }
  if constexpr (std::is_same_v<Field, std::int32_t DatalineValues::*>) {
    ints_.resize(zero_ + 1);
    raw.column(field, g_->lo, g_->hi, ints_.data());
    ints_[zero_] = 0;
  } else {
    reals_.resize(zero_ + 1);
    raw.column(field, g_->lo, g_->hi, reals_.data());
    reals_[zero_] = 0.0;
  }
  return true;
}

template <class T>
void ColumnAverager::copy(T* out, const std::vector<T>& values) const {
  std::fill_n(out, copy_.size(), T{});
  for (const std::uint32_t j : copied_) out[j] = values[copy_[j]];
}

template <class Store>
void ColumnAverager::sum_rounded(Store&& store) const {
  if (pairs_) {
    for (std::size_t q = 0; q < multi_.size(); ++q) {
      store(multi_[q], std::int64_t{rounded_[2 * q]} + rounded_[2 * q + 1]);
    }
    return;
  }
  for (std::size_t q = 0; q < multi_.size(); ++q) {
    std::int64_t sum = 0;
    for (std::uint32_t p = mfirst_[q]; p < mfirst_[q + 1]; ++p) sum += rounded_[p];
    store(multi_[q], sum);
  }
}

#if defined(__SSE2__)
template <class Gather, class Store>
void ColumnAverager::rounded_pairs(Gather&& gather, Store&& store) const {
  for (std::size_t q = 0; q < multi_.size(); q += 4) {
    const __m128i a = rounded4(weighted4(gather(&first_at_[q]), &first_weight_[q]));
    const __m128i b = rounded4(weighted4(gather(&second_at_[q]), &second_weight_[q]));
    alignas(16) std::int32_t sums[4];
    const std::size_t n = std::min<std::size_t>(4, multi_.size() - q);
    if (add4(a, b, sums)) {
      for (std::size_t k = 0; k < n; ++k) store(multi_[q + k], std::int64_t{sums[k]});
      continue;
    }
    alignas(16) std::int32_t first[4];
    alignas(16) std::int32_t second[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(first), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(second), b);
    for (std::size_t k = 0; k < n; ++k) {
      store(multi_[q + k], std::int64_t{first[k]} + second[k]);
    }
  }
}
#endif

#if defined(__SSE2__)
// The values at four positions, in single precision.
__m128 singles4(const std::vector<std::int32_t>& v, const std::uint32_t* at) {
  return _mm_cvtepi32_ps(_mm_set_epi32(v[at[3]], v[at[2]], v[at[1]], v[at[0]]));
}
__m128 singles4(const std::vector<double>& v, const std::uint32_t* at) {
  const __m128 lo = _mm_cvtpd_ps(_mm_set_pd(v[at[1]], v[at[0]]));
  const __m128 hi = _mm_cvtpd_ps(_mm_set_pd(v[at[3]], v[at[2]]));
  return _mm_movelh_ps(lo, hi);
}
#endif

template <class T, class Store>
void ColumnAverager::rounded(const std::vector<T>& values, Store&& store) {
#if defined(__SSE2__)
  auto gather = [&](const std::uint32_t* at) { return singles4(values, at); };
  if (pairs_) {
    rounded_pairs(gather, store);
    return;
  }
  for (std::size_t p = 0; p < mat_.size(); p += 4) {
    round_up4(weighted4(gather(&mat_[p]), &mweight_[p]), &rounded_[p]);
  }
#else
  for (std::size_t p = 0; p < mat_.size(); ++p) {
    const T v = values[mat_[p]];
    double x = 0.0;
    if constexpr (std::is_same_v<T, double>) {
      x = single(v);
    } else {
      x = single(std::int64_t{v});
    }
    rounded_[p] = static_cast<std::int32_t>(round_up_contribution(mweight_[p] * x));
  }
#endif
  sum_rounded(store);
}

void ColumnAverager::rounded_ints(const DatalineList& raw, std::int32_t DatalineValues::*field,
                                  DatalineColumns& c) {
  if (!load(raw, field, c)) return;
  std::int32_t* out = c.of(field);
  copy(out, ints_);
  rounded(ints_, [&](std::size_t j, std::int64_t sum) { out[j] = clamp32(sum); });
}

void ColumnAverager::rounded_reals(const DatalineList& raw, double DatalineValues::*field,
                                   DatalineColumns& c) {
  if (!load(raw, field, c)) return;
  double* out = c.of(field);
  copy(out, reals_);
  rounded(reals_, [&](std::size_t j, std::int64_t sum) { out[j] = static_cast<double>(sum); });
}

void ColumnAverager::currents(const DatalineList& raw, double DatalineValues::*field,
                              DatalineColumns& c) {
  if (!load(raw, field, c)) return;
  double* out = c.of(field);
  copy(out, reals_);
#if defined(__SSE2__)
  if (pairs_) {
    // (0 + first) + second, in window order, two rows at a time.
    auto term = [&](const std::uint32_t* at, const double* weight) {
      const __m128 x = _mm_cvtpd_ps(_mm_set_pd(reals_[at[1]], reals_[at[0]]));
      return _mm_mul_pd(_mm_cvtps_pd(x), _mm_loadu_pd(weight));
    };
    for (std::size_t q = 0; q < multi_.size(); q += 2) {
      const __m128d sum =
          _mm_add_pd(_mm_add_pd(_mm_setzero_pd(), term(&first_at_[q], &first_weight_[q])),
                     term(&second_at_[q], &second_weight_[q]));
      _mm_storel_pd(&out[multi_[q]], sum);
      if (q + 1 < multi_.size()) _mm_storeh_pd(&out[multi_[q + 1]], sum);
    }
    return;
  }
  for (std::size_t p = 0; p < mat_.size(); p += 2) {
    const __m128 x = _mm_cvtpd_ps(_mm_set_pd(reals_[mat_[p + 1]], reals_[mat_[p]]));
    _mm_storeu_pd(&terms_[p], _mm_mul_pd(_mm_cvtps_pd(x), _mm_loadu_pd(&mweight_[p])));
  }
#else
  for (std::size_t p = 0; p < mat_.size(); ++p) terms_[p] = mweight_[p] * single(reals_[mat_[p]]);
#endif
  if (pairs_) {
    for (std::size_t q = 0; q < multi_.size(); ++q) {
      out[multi_[q]] = 0.0 + terms_[2 * q] + terms_[2 * q + 1];  // in window order
    }
    return;
  }
  for (std::size_t q = 0; q < multi_.size(); ++q) {
    // In window order, as the row-wise averaging adds them.
    double sum = 0.0;
    for (std::uint32_t p = mfirst_[q]; p < mfirst_[q + 1]; ++p) sum += terms_[p];
    out[multi_[q]] = sum;
  }
}

void ColumnAverager::run(const DatalineList& raw, const GridRows& g, DatalineList& out,
                         DatalineColumns& c) {
  index(g);
  const std::size_t m = g.size();
  std::copy(g.time.begin(), g.time.end(), c.Zeit.begin());
  std::fill_n(c.DayYield.begin(), m, 0.0);
  std::fill_n(c.of(&DatalineValues::ident), m, 1);
  c.set_zero(&DatalineValues::Zeit_orig);
  c.set_zero(&DatalineValues::event_text);
  // A row's serial number is its first source's; the zero row has none.
  std::uint32_t* serial = c.of(&DatalineValues::serial_text);
  texts_.resize(zero_ + 1);
  if (zero_ > 0) raw.column(&DatalineValues::serial_text, g.lo, g.hi, texts_.data());
  texts_[zero_] = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t s = texts_[copy_[j]];
    if (s != raw_serial_) {
      raw_serial_ = s;
      out_serial_ = out.intern(raw.text(s));
    }
    serial[j] = out_serial_;
  }
  for (const auto field : kRoundedInts) rounded_ints(raw, field, c);
  for (const auto field : kRoundedReals) rounded_reals(raw, field, c);
  for (const auto field : kCurrents) currents(raw, field, c);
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

  std::vector<std::int64_t> zeit(raw.size());
  for (std::size_t block = 0; block < raw.block_count(); ++block) {
    raw.times(block, zeit.data() + block * DatalineList::kBlockRows);
  }
  auto zeit_at = [&](std::size_t i) { return zeit[i]; };
  std::vector<std::size_t> sources;
  GridRows grid;
  grid.clear();
  ColumnAverager averager;
  std::vector<DatalineColumns> columns(1);
  auto flush = [&] {
    averager.run(raw, grid, out, columns.front());
    out.append(columns.front(), grid.size());
    grid.clear();
  };
  std::size_t cursor = 0;
  for (std::int64_t t = start; t <= end;) {
    window_sources(zeit_at, raw.size(), t, interval, cursor, sources);
    // A row dated 0 is not appended.
    if (!sources.empty() && t != 0) {
      grid.add(t, interval, sources, zeit);
      if (grid.size() == DatalineList::kBlockRows) flush();
    }
    if (__builtin_add_overflow(t, interval, &t)) break;
  }
  if (grid.size() > 0) flush();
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
  std::vector<std::size_t> sources;
  window_sources([&](std::size_t i) { return base.zeit(i); }, base.size(), actTime,
                 logging_interval, cursor, sources);
  index = static_cast<std::int32_t>(cursor);
  std::vector<DATALINE> out(sources.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (sources[i] == kZeroRow) {
      out[i].ident = wrNr;
      out[i].Zeit = wrapping_sum(actTime, logging_interval);
    } else {
      out[i] = base[sources[i]];
    }
  }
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
