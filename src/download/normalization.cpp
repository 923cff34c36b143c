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

#include "base/local_time.h"
#include "base/text_format.h"
#include "download/do_download.h"
#include "download/engine_fields.h"
#include "download/simd_kernels.h"
#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

// A closing row further than this after the grid time marks a gap: the window's rest counts as 0.
constexpr std::int64_t kMaxGap = 3610;

using V = DatalineValues;

constexpr bool rounded_whole(const EngineField<V>& f) {
  return f.rule == Averaging::kRoundedMean && f.kind == FieldKind::kWhole;
}
constexpr bool rounded_real(const EngineField<V>& f) {
  return f.rule == Averaging::kRoundedMean && f.kind == FieldKind::kReal;
}
constexpr bool unrounded(const EngineField<V>& f) {
  return f.rule == Averaging::kMean;
}
constexpr std::size_t kIntCount = count_fields<V>(rounded_whole);
constexpr std::size_t kRealCount = count_fields<V>(rounded_real);
constexpr std::size_t kCurrentCount = count_fields<V>(unrounded);
// The averaged fields, in table order.
constexpr auto kRoundedInts = select_fields<V, kIntCount>(&EngineField<V>::whole, rounded_whole);
constexpr auto kRoundedReals = select_fields<V, kRealCount>(&EngineField<V>::real, rounded_real);
constexpr auto kCurrents = select_fields<V, kCurrentCount>(&EngineField<V>::real, unrounded);

// Every field is averaged as its rule says, and only reals are averaged unrounded (the sums
// below keep whole numbers for every other averaged field).
static_assert(count_fields<V>([](const EngineField<V>& f) {
                return f.rule == Averaging::kRoundedMean || f.rule == Averaging::kMean;
              }) == kIntCount + kRealCount + kCurrentCount);
static_assert(count_fields<V>([](const EngineField<V>& f) {
                return f.rule == Averaging::kFirst;
              }) == 1,
              "one text, the serial number, is carried over");
static_assert(count_fields<V>([](const EngineField<V>& f) {
                return (f.shows & kWrittenLater) != 0;
              }) == 1,
              "the day yield is the one column kept apart");

// Difference without signed overflow for rows handed in from outside the grid.
std::int64_t diff(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

// The weights pass through single precision, as the averaged values do in the kernels.
double single(std::int64_t v) {
  volatile float f = static_cast<float>(v);
  return static_cast<double>(f);
}

constexpr std::size_t in_fours(std::size_t n) {
  return (n + 3) / 4 * 4;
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
  // Each row's serial number is its first source's, as a text of `out`.
  void serials(const DatalineList& raw, DatalineList& out, std::uint32_t DatalineValues::*field,
               DatalineColumns& c);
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

  const GridRows* g_ = nullptr;
  std::size_t zero_ = 0;
  std::vector<std::uint32_t> copy_;    // of every row: its first source
  std::vector<std::uint32_t> copied_;  // the rows that copy a raw row (not the zero row)
  std::vector<std::uint32_t> multi_;   // the rows of two or more sources
  std::vector<std::uint32_t> mfirst_;  // of each such row's sources in mat_; one more at the end
  std::vector<std::uint32_t> mat_;
  bool pairs_ = false;  // every averaged row has two sources
  // With pairs_: each averaged row's first and second source and their weights.
  std::vector<std::uint32_t> first_at_;
  std::vector<std::uint32_t> second_at_;
  std::vector<double> first_weight_;
  std::vector<double> second_weight_;
  std::vector<double> mweight_;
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
    first_at_.resize(multi_.size());
    second_at_.resize(multi_.size());
    first_weight_.resize(multi_.size());
    second_weight_.resize(multi_.size());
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
  for (std::size_t q = 0; q < multi_.size(); ++q) {
    std::int64_t sum = 0;
    for (std::uint32_t p = mfirst_[q]; p < mfirst_[q + 1]; ++p) sum += rounded_[p];
    store(multi_[q], sum);
  }
}

template <class T, class Store>
void ColumnAverager::rounded(const std::vector<T>& values, Store&& store) {
  if (pairs_) {
    kernels::chosen::rounded_pair_sums(
        values.data(), first_at_.data(), second_at_.data(), first_weight_.data(),
        second_weight_.data(), multi_.size(),
        [&](std::size_t q, std::int64_t sum) { store(multi_[q], sum); });
    return;
  }
  kernels::chosen::rounded_contributions(values.data(), mat_.data(), mweight_.data(), mat_.size(),
                                         rounded_.data());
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
  if (pairs_) {
    kernels::chosen::pair_term_sums(reals_.data(), first_at_.data(), second_at_.data(),
                                    first_weight_.data(), second_weight_.data(), multi_.size(),
                                    [&](std::size_t q, double sum) { out[multi_[q]] = sum; });
    return;
  }
  kernels::chosen::weighted_terms(reals_.data(), mat_.data(), mweight_.data(), mat_.size(),
                                  terms_.data());
  for (std::size_t q = 0; q < multi_.size(); ++q) {
    // In window order, as the row-wise averaging adds them.
    double sum = 0.0;
    for (std::uint32_t p = mfirst_[q]; p < mfirst_[q + 1]; ++p) sum += terms_[p];
    out[multi_[q]] = sum;
  }
}

void ColumnAverager::serials(const DatalineList& raw, DatalineList& out,
                             std::uint32_t DatalineValues::*field, DatalineColumns& c) {
  // The zero row has none.
  std::uint32_t* serial = c.of(field);
  texts_.resize(zero_ + 1);
  if (zero_ > 0) raw.column(field, g_->lo, g_->hi, texts_.data());
  texts_[zero_] = 0;
  for (std::size_t j = 0; j < g_->size(); ++j) {
    const std::uint32_t s = texts_[copy_[j]];
    if (s != raw_serial_) {
      raw_serial_ = s;
      out_serial_ = out.intern(raw.text(s));
    }
    serial[j] = out_serial_;
  }
}

void ColumnAverager::run(const DatalineList& raw, const GridRows& g, DatalineList& out,
                         DatalineColumns& c) {
  index(g);
  const std::size_t m = g.size();
  for (const auto& f : EngineFields<V>::kAll) {
    switch (f.rule) {
      case Averaging::kGridTime:
        std::copy(g.time.begin(), g.time.end(), c.Zeit.begin());
        break;
      case Averaging::kOne:
        std::fill_n(c.of(f.whole), m, 1);
        break;
      case Averaging::kZero:
        if ((f.shows & kWrittenLater) != 0) {
          std::fill_n(c.DayYield.begin(), m, 0.0);
        } else if (f.kind == FieldKind::kWhole) {
          c.set_zero(f.whole);
        } else if (f.kind == FieldKind::kText) {
          c.set_zero(f.text);
        } else {
          c.set_zero(f.real);
        }
        break;
      case Averaging::kFirst:
        serials(raw, out, f.text, c);
        break;
      case Averaging::kRoundedMean:
      case Averaging::kMean:
        break;
    }
  }
  // The averaged fields kind by kind: the columns of a kind lie side by side in `c`.
  for (const auto field : kRoundedInts) rounded_ints(raw, field, c);
  for (const auto field : kRoundedReals) rounded_reals(raw, field, c);
  for (const auto field : kCurrents) currents(raw, field, c);
}

// The averaged fields of a window of two or more rows, through the kernels of the column-wise
// averaging: the sources' values of a field side by side, each with its weight.
void average_sources(std::int64_t actTime, std::span<const DatalineValues* const> sources,
                     std::int32_t interval32, DatalineValues& row) {
  const std::size_t n = sources.size();
  const std::int64_t interval = interval32;
  std::vector<std::uint32_t> at(n);
  std::vector<double> weights(n);
  std::int64_t prev = diff(actTime, interval);
  std::int64_t rest = diff(actTime, sources.front()->Zeit);
  // Both operands pass through single precision before the division, as the weights always have.
  const double interval_f = single(interval);
  for (std::size_t s = 0; s < n; ++s) {
    const std::int64_t z = sources[s]->Zeit;
    at[s] = static_cast<std::uint32_t>(s);
    weights[s] = single(z <= actTime ? diff(z, prev) : rest) / interval_f;
    rest = diff(actTime, z);
    prev = z;
  }
  std::vector<std::int32_t> ints(n);
  std::vector<double> reals(n);
  std::vector<std::int32_t> rounded(n);
  std::vector<double> terms(n);
  auto sum_rounded = [&] {
    std::int64_t sum = 0;
    for (const std::int32_t r : rounded) sum += r;
    return sum;
  };
  for (const auto field : kRoundedInts) {
    for (std::size_t s = 0; s < n; ++s) ints[s] = sources[s]->*field;
    kernels::chosen::rounded_contributions(ints.data(), at.data(), weights.data(), n,
                                           rounded.data());
    row.*field = clamp32(sum_rounded());
  }
  for (const auto field : kRoundedReals) {
    for (std::size_t s = 0; s < n; ++s) reals[s] = sources[s]->*field;
    kernels::chosen::rounded_contributions(reals.data(), at.data(), weights.data(), n,
                                           rounded.data());
    row.*field = static_cast<double>(sum_rounded());
  }
  for (const auto field : kCurrents) {
    for (std::size_t s = 0; s < n; ++s) reals[s] = sources[s]->*field;
    kernels::chosen::weighted_terms(reals.data(), at.data(), weights.data(), n, terms.data());
    // In window order, as the column-wise averaging adds them.
    double sum = 0.0;
    for (const double t : terms) sum += t;
    row.*field = sum;
  }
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
    average_sources(actTime, sources, interval32, row);
  }
  for (const auto& f : EngineFields<V>::kAll) {
    switch (f.rule) {
      case Averaging::kGridTime:
        row.*f.time = actTime;
        break;
      case Averaging::kOne:
        row.*f.whole = 1;
        break;
      case Averaging::kZero:
        if (f.kind == FieldKind::kWhole) row.*f.whole = 0;
        if (f.kind == FieldKind::kText) row.*f.text = 0;
        if (f.kind == FieldKind::kReal) row.*f.real = 0.0;
        break;
      case Averaging::kFirst:
        row.*f.text = sources.front()->*f.text;
        break;
      case Averaging::kRoundedMean:
      case Averaging::kMean:
        break;
    }
  }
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
