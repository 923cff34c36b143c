/*
 * Holds rows as sealed blocks of kBlockRows rows, coded column by column, followed by a tail of
 * open rows kept as plain structs. A row enters through next_row and commit_row, which seals the
 * tail once it is full; append can seal a ready block of columns directly. Readers compare an
 * index with the number of sealed rows to choose between decoding and reading the tail. Texts go
 * to texts_ and rows carry an index into it, while scale_hint_ passes each real column's scale on
 * to the next block. DatalineCursor keeps decoded blocks for callers that walk the rows.
 */
#include "download/dataline_list.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "download/column_codec.h"

namespace quor_inverter_driver {
namespace {

using Column = DatalineList::Column;
using column_codec::for_each_whole;
using column_codec::real_of;

using V = DatalineValues;
constexpr auto kInts =
    select_fields<V, DatalineColumns::kIntColumns>(&EngineField<V>::whole, sealed_whole);
constexpr auto kTexts =
    select_fields<V, DatalineColumns::kTextColumns>(&EngineField<V>::text, sealed_text);
constexpr auto kReals =
    select_fields<V, DatalineColumns::kRealColumns>(&EngineField<V>::real, sealed_real);
// Column 0 is the time stamps, then come the integers, the texts and the reals. DayYield has no
// column number, because blocks keep it as plain doubles beside the coded bytes.
constexpr std::size_t kFirstInt = 1;
constexpr std::size_t kFirstText = kFirstInt + std::size(kInts);
constexpr std::size_t kFirstReal = kFirstText + std::size(kTexts);
static_assert(kFirstReal + std::size(kReals) == DatalineList::kColumns);
static_assert(std::size(kReals) == DatalineList::kRealColumns);
static_assert(DatalineColumns::kRows == DatalineList::kBlockRows);
static_assert(std::size(kInts) == DatalineColumns::kIntColumns);
static_assert(std::size(kTexts) == DatalineColumns::kTextColumns);
static_assert(std::size(kReals) == DatalineColumns::kRealColumns);

bool zero_bits(std::int32_t v) {
  return v == 0;
}
bool zero_bits(double v) {
  return std::bit_cast<std::uint64_t>(v) == 0;
}

// Fields are named by member; a column is the field's place in its table, which a short search
// finds (the tables are a few dozen long, and the callers look once a column, not once a row).
template <class Field, std::size_t N>
std::size_t index_of(const std::array<Field, N>& table, Field field) {
  // Pass only fields of the table: any other gives N, which would be taken for a column of the
  // next kind.
  return static_cast<std::size_t>(std::find(std::begin(table), std::end(table), field) -
                                  std::begin(table));
}

// Rows are decoded and sealed this many at a time, column by column: the rows of a tile stay in
// the first-level cache while every column passes over them.
constexpr std::size_t kTileRows = 32;

}  // namespace

DatalineList::DatalineList(std::initializer_list<DATALINE> rows) {
  for (const DATALINE& r : rows) push_back(r);
}

DatalineList::DatalineList(const std::vector<DATALINE>& rows) {
  for (const DATALINE& r : rows) push_back(r);
}

void DatalineList::clear() {
  sealed_.clear();
  open_rows_ = 0;
  // Index 0 must stay the empty string, as intern returns 0 for it without a search. scale_hint_
  // keeps its content: it steers the search for a scale, not what the values decode to.
  texts_.assign(1, std::string());
  last_text_ = 0;
}

void DatalineList::resize(std::size_t n) {
  while (size() < n) push_back(DatalineValues{});
  if (n >= size()) return;
  // With three sealed blocks and n = 2 * kBlockRows + 5, two blocks stay, the third is decoded
  // into the open rows and five of those remain.
  const std::size_t keep_blocks = n / kBlockRows;
  if (keep_blocks < sealed_.size()) {
    open_.resize(kBlockRows);
    // Has to run before sealed_ is cut. It may overwrite the open rows, since they lie beyond n.
    decode_block(keep_blocks, open_.data());
    open_rows_ = kBlockRows;
    sealed_.resize(keep_blocks);
  }
  open_rows_ = n - keep_blocks * kBlockRows;
}

void DatalineList::trim() {
  // Rows can still be added afterwards: next_row finds open_ full and grows it again.
  open_.resize(open_rows_);
  open_.shrink_to_fit();
}

std::uint32_t DatalineList::intern(std::string_view text) {
  if (text.empty()) return 0;
  if (texts_[last_text_] == text) return last_text_;
  // The texts of a log repeat (its serial number, a few event texts): the latest ones first.
  const std::size_t look = std::min<std::size_t>(texts_.size(), 8);
  for (std::size_t k = texts_.size() - look; k < texts_.size(); ++k) {
    if (texts_[k] == text) {
      last_text_ = static_cast<std::uint32_t>(k);
      return last_text_;
    }
  }
  // A text that is neither the last one used nor among the latest eight entries is stored again,
  // so two different indices can stand for equal texts. Compare the strings, not the indices.
  texts_.emplace_back(text);
  last_text_ = static_cast<std::uint32_t>(texts_.size() - 1);
  return last_text_;
}

DatalineValues DatalineList::values_of(const DATALINE& r) {
  DatalineValues v;
  for_each_field([&](auto i) {
    // Both tables are read at the same index, so the two row types must list their fields in the
    // same order and with the same kinds.
    constexpr const auto& from = EngineFields<DATALINE>::kAll[i];
    constexpr const auto& to = EngineFields<DatalineValues>::kAll[i];
    if constexpr (from.kind == FieldKind::kTime) v.*to.time = r.*from.time;
    if constexpr (from.kind == FieldKind::kWhole) v.*to.whole = r.*from.whole;
    if constexpr (from.kind == FieldKind::kText) v.*to.text = intern(r.*from.text);
    if constexpr (from.kind == FieldKind::kReal) v.*to.real = r.*from.real;
  });
  return v;
}

void DatalineList::fill(const DatalineValues& v, DATALINE& r) const {
  for_each_field([&](auto i) {
    constexpr const auto& from = EngineFields<DatalineValues>::kAll[i];
    constexpr const auto& to = EngineFields<DATALINE>::kAll[i];
    if constexpr (from.kind == FieldKind::kTime) r.*to.time = v.*from.time;
    if constexpr (from.kind == FieldKind::kWhole) r.*to.whole = v.*from.whole;
    if constexpr (from.kind == FieldKind::kText) r.*to.text = texts_[v.*from.text];
    if constexpr (from.kind == FieldKind::kReal) r.*to.real = v.*from.real;
  });
}

void DatalineList::push_back(const DATALINE& row) {
  push_back(values_of(row));
}

void DatalineList::push_back(const DatalineValues& row) {
  next_row() = row;
  commit_row();
}

// Hands out the slot behind the last row, which does not count until commit_row. The slot may
// still hold a row of an earlier block, so the caller has to set every field. The reference ends
// when open_ is next resized.
DatalineValues& DatalineList::next_row() {
  // The open rows grow as they fill: the last, partial block of a list takes no more room than
  // twice its rows.
  if (open_rows_ == open_.size()) {
    // The sizes run 16, 32, 64 and so on up to kBlockRows. A resize here always adds room, because
    // commit_row empties the open rows as soon as they reach kBlockRows.
    open_.resize(std::min(kBlockRows, std::max<std::size_t>(16, 2 * open_.size())));
  }
  return open_[open_rows_];
}

void DatalineList::commit_row() {
  if (++open_rows_ == kBlockRows) seal();
}

void DatalineList::seal() {
  // The rows transposed. Kept from one block to the next: freeing it each time let the heap
  // shrink and grow again, a page fault a page.
  thread_local std::vector<DatalineColumns> scratch(1);
  DatalineColumns& c = scratch.front();
  c.zero.fill(false);
  for (std::size_t i = 0; i < open_rows_; ++i) {
    const DatalineValues& r = open_[i];
    c.Zeit[i] = r.Zeit;
    c.DayYield[i] = r.DayYield;
    for (std::size_t k = 0; k < std::size(kInts); ++k) c.ints[k][i] = r.*kInts[k];
    for (std::size_t k = 0; k < std::size(kTexts); ++k) c.texts[k][i] = r.*kTexts[k];
    for (std::size_t k = 0; k < std::size(kReals); ++k) c.reals[k][i] = r.*kReals[k];
  }
  seal(c, open_rows_);
  open_rows_ = 0;
}

// n has to be kBlockRows, because readers find the block of row i as i / kBlockRows. The work goes
// in three steps: bring each column to 32-bit or 64-bit whole numbers, plan them all to learn the
// total size, then encode into bytes allocated once.
void DatalineList::seal(const DatalineColumns& c, std::size_t n) {
  constexpr std::size_t stride = DatalineColumns::kStride;
  Block& b = sealed_.emplace_back();
  std::copy(c.DayYield.begin(), c.DayYield.end(), b.day_yield.begin());
  // The codec takes 32-bit columns where the values allow (the integers, the texts, most reals),
  // which it plans and encodes faster; the time stamps and the reals that need more go in 64.
  thread_local std::vector<std::int32_t> real_smalls;
  thread_local std::vector<std::int64_t> real_wholes;
  // Each real column gets its own stretch, as its numbers are read again when encoding. The sizing
  // comes before any pointer into the buffers is taken, since a later resize could move them.
  real_smalls.resize(std::size(kReals) * stride);
  real_wholes.resize(std::size(kReals) * stride);
  // A column has its numbers in one of the two arrays. A real column marked zero has them in
  // neither: the zero test keeps it from plan, and its width of 0 keeps it from encode.
  std::array<const std::int32_t*, kColumns> small{};
  std::array<const std::int64_t*, kColumns> whole{};
  whole[0] = c.Zeit.data();
  for (std::size_t k = 0; k < std::size(kInts); ++k) small[kFirstInt + k] = c.ints[k];
  for (std::size_t k = 0; k < std::size(kTexts); ++k) {
    // Reading the unsigned indices as signed keeps their bits, and the readers cast back to
    // unsigned.
    small[kFirstText + k] = reinterpret_cast<const std::int32_t*>(c.texts[k]);
  }
  for (std::size_t k = 0; k < std::size(kReals); ++k) {
    const std::size_t column = kFirstReal + k;
    std::int8_t scale = 0;
    if (c.zero[column]) {
      // A zero column needs no search, but its scale is a hint for the next block.
      scale = column_codec::scale_of_zeros(scale_hint_[k]);
    } else {
      std::int32_t* smalls = real_smalls.data() + k * stride;
      // At scale 1, 230.1 and 229.8 become 2301 and 2298 and stay in 32 bits. 1234567890.5 would
      // need 12345678905, which is over 2^31, so its column goes on to the 64-bit search.
      scale = column_codec::scale_to_int32(c.reals[k], n, scale_hint_[k], smalls);
      if (scale != column_codec::kNoScale) {
        small[column] = smalls;
      } else {
        std::int64_t* wholes = real_wholes.data() + k * stride;
        scale = column_codec::scale_to_int64(c.reals[k], n, scale_hint_[k], wholes);
        whole[column] = wholes;
      }
    }
    b.columns[column].scale = scale;
    // A column kept as bit patterns hands on kBitPatterns, so its next block tries scale 0 alone.
    // The full search returns once scale 0 has fitted or a column marked zero has reset the hint.
    scale_hint_[k] = scale;
  }
  std::size_t total = 0;
  for (std::size_t k = 0; k < kColumns; ++k) {
    Column& col = b.columns[k];
    // plan and zeros return a new Encoding whose scale is 0, so the scale found above is saved
    // across the assignment.
    const std::int8_t scale = col.scale;
    if (k > 0 && c.zero[k]) {
      col = column_codec::zeros();
    } else if (small[k] != nullptr) {
      col = column_codec::plan(small[k], n);
    } else {
      // The time stamps lie on a grid or close to one.
      col = column_codec::plan(whole[k], n, k == 0);
    }
    col.scale = scale;
    // Columns lie back to back without padding: widths 2, 0 and 1 give the offsets 0, 2 * n and 2
    // * n, and a total of 3 * n.
    col.offset = static_cast<std::uint32_t>(total);
    total += col.width * n;
  }
  b.bytes.resize(total);
  for (std::size_t k = 0; k < kColumns; ++k) {
    if (b.columns[k].width == 0) continue;
    std::uint8_t* p = b.bytes.data() + b.columns[k].offset;
    if (small[k] != nullptr) {
      column_codec::encode(small[k], n, b.columns[k], p);
    } else {
      column_codec::encode(whole[k], n, b.columns[k], p);
    }
  }
}

void DatalineList::append(const DatalineColumns& c, std::size_t n) {
  // A whole block can be sealed as it is just when no open rows precede it; otherwise its rows
  // would straddle two blocks, so they go in one by one. The text indices in c must belong to this
  // list's texts_.
  if (n == kBlockRows && open_rows_ == 0) {
    seal(c, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    DatalineValues& r = next_row();
    r.Zeit = c.Zeit[i];
    r.DayYield = c.DayYield[i];
    for (std::size_t k = 0; k < std::size(kInts); ++k) r.*kInts[k] = c.ints[k][i];
    for (std::size_t k = 0; k < std::size(kTexts); ++k) r.*kTexts[k] = c.texts[k][i];
    for (std::size_t k = 0; k < std::size(kReals); ++k) r.*kReals[k] = c.reals[k][i];
    commit_row();
  }
}

// Visits the sealed part of [from, to) block by block, with bounds counted within the block. Open
// rows are left to the caller, which reads them from open_.
template <class OnBlock>
void DatalineList::read_column(std::size_t k, std::size_t from, std::size_t to,
                               OnBlock&& on_block) const {
  const std::size_t sealed_rows = sealed_.size() * kBlockRows;
  for (std::size_t i = from; i < std::min(to, sealed_rows);) {
    const std::size_t first = i / kBlockRows * kBlockRows;
    const std::size_t last = std::min(to, first + kBlockRows);
    const Block& b = sealed_[first / kBlockRows];
    // The last argument wraps below zero when the range starts inside a block, and adding the
    // row's index in the block wraps it back: from = 10 in block 0 gives -10 modulo 2^64, so row
    // 10 lands in out[0].
    on_block(b.columns[k], b.bytes.data() + b.columns[k].offset, i - first, last - first,
             first - from);
    i = last;
  }
}

bool DatalineList::zero_in(std::size_t k, std::size_t from, std::size_t to) const {
  bool zero = true;
  read_column(k, from, to,
              [&](const Column& c, const std::uint8_t*, std::size_t, std::size_t, std::size_t) {
                // Judges the whole block even when the range touches only part of it. A false
                // result can therefore come from a nonzero value outside the range, while true
                // holds for every sealed row in it.
                zero = zero && column_codec::is_constant(c) &&
                       column_codec::constant_bits(c, k >= kFirstReal) == 0;
              });
  return zero;
}

template <class T>
void DatalineList::open_column(T DatalineValues::*field, std::size_t from, std::size_t to,
                               T* out) const {
  const std::size_t sealed_rows = sealed_.size() * kBlockRows;
  for (std::size_t i = std::max(from, sealed_rows); i < to; ++i) {
    out[i - from] = open_[i - sealed_rows].*field;
  }
}

template <class T>
void DatalineList::whole_column(std::size_t k, T DatalineValues::*field, std::size_t from,
                                std::size_t to, T* out) const {
  read_column(
      k, from, to,
      [&](const Column& c, const std::uint8_t* p, std::size_t lo, std::size_t hi, std::size_t at) {
        for_each_whole(c, p, lo, hi,
                       [&](std::size_t i, std::int64_t w) { out[at + i] = static_cast<T>(w); });
      });
  open_column(field, from, to, out);
}

void DatalineList::column(std::int32_t DatalineValues::*field, std::size_t from, std::size_t to,
                          std::int32_t* out) const {
  whole_column(kFirstInt + index_of(kInts, field), field, from, to, out);
}

void DatalineList::column(std::uint32_t DatalineValues::*field, std::size_t from, std::size_t to,
                          std::uint32_t* out) const {
  whole_column(kFirstText + index_of(kTexts, field), field, from, to, out);
}

void DatalineList::column(double DatalineValues::*field, std::size_t from, std::size_t to,
                          double* out) const {
  // decode_reals counts its output from 0, not from the row's index in the block, so lo is added
  // to the target here.
  read_column(kFirstReal + index_of(kReals, field), from, to,
              [&](const Column& c, const std::uint8_t* p, std::size_t lo, std::size_t hi,
                  std::size_t at) { column_codec::decode_reals(c, p, lo, hi, out + at + lo); });
  open_column(field, from, to, out);
}

template <class T>
bool DatalineList::zero_field(std::size_t k, T DatalineValues::*field, std::size_t from,
                              std::size_t to) const {
  if (!zero_in(k, from, to)) return false;
  const std::size_t sealed_rows = sealed_.size() * kBlockRows;
  for (std::size_t i = std::max(from, sealed_rows); i < to; ++i) {
    // Bits, not values: -0.0 is not a zero of the column.
    if (!zero_bits(open_[i - sealed_rows].*field)) return false;
  }
  return true;
}

bool DatalineList::zero_column(std::int32_t DatalineValues::*field, std::size_t from,
                               std::size_t to) const {
  return zero_field(kFirstInt + index_of(kInts, field), field, from, to);
}

bool DatalineList::zero_column(double DatalineValues::*field, std::size_t from,
                               std::size_t to) const {
  return zero_field(kFirstReal + index_of(kReals, field), field, from, to);
}

std::int32_t* DatalineColumns::of(std::int32_t DatalineValues::*field) {
  const std::size_t k = index_of(kInts, field);
  // The caller may write anything through the pointer, so the flag has to fall: seal would
  // otherwise store zeros in place of what was written.
  zero[kFirstInt + k] = false;
  return ints[k];
}

std::uint32_t* DatalineColumns::of(std::uint32_t DatalineValues::*field) {
  const std::size_t k = index_of(kTexts, field);
  zero[kFirstText + k] = false;
  return texts[k];
}

double* DatalineColumns::of(double DatalineValues::*field) {
  const std::size_t k = index_of(kReals, field);
  zero[kFirstReal + k] = false;
  return reals[k];
}

void DatalineColumns::set_zero(std::int32_t DatalineValues::*field) {
  // The zeros are written as well as flagged, because append reads the arrays without looking at
  // the flags when it goes row by row. The flag is set last, since of() clears it.
  std::fill_n(of(field), kRows, 0);
  zero[kFirstInt + index_of(kInts, field)] = true;
}

void DatalineColumns::set_zero(std::uint32_t DatalineValues::*field) {
  std::fill_n(of(field), kRows, 0U);
  zero[kFirstText + index_of(kTexts, field)] = true;
}

void DatalineColumns::set_zero(double DatalineValues::*field) {
  std::fill_n(of(field), kRows, 0.0);
  zero[kFirstReal + index_of(kReals, field)] = true;
}

std::int64_t DatalineList::whole(const Block& b, std::size_t k, std::size_t i) const {
  const Column& c = b.columns[k];
  return column_codec::whole(c, b.bytes.data() + c.offset, i);
}

// Every column is decoded anew for a single row. For many rows in sequence, decode_block or a
// DatalineCursor chooses each column's width once per tile instead of once per value.
DatalineValues DatalineList::values_at(std::size_t i) const {
  const std::size_t sealed_rows = sealed_.size() * kBlockRows;
  if (i >= sealed_rows) return open_[i - sealed_rows];
  const Block& b = sealed_[i / kBlockRows];
  const std::size_t j = i % kBlockRows;
  DatalineValues v;
  v.Zeit = whole(b, 0, j);
  for (std::size_t k = 0; k < std::size(kInts); ++k) {
    v.*kInts[k] = static_cast<std::int32_t>(whole(b, kFirstInt + k, j));
  }
  for (std::size_t k = 0; k < std::size(kTexts); ++k) {
    v.*kTexts[k] = static_cast<std::uint32_t>(whole(b, kFirstText + k, j));
  }
  for (std::size_t k = 0; k < std::size(kReals); ++k) {
    v.*kReals[k] = real_of(whole(b, kFirstReal + k, j), b.columns[kFirstReal + k].scale);
  }
  v.DayYield = b.day_yield[j];
  return v;
}

// Returns the number of rows written; any block number past the sealed ones gives the open rows.
// `known` describes what `out` holds now, so the two must be passed together and the rows left
// unchanged between calls, or a skipped column would keep wrong values.
std::size_t DatalineList::decode_block(std::size_t block, DatalineValues* out,
                                       Constants* known) const {
  if (block >= sealed_.size()) {
    std::copy(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(open_rows_), out);
    if (known != nullptr) known->held.fill(false);
    return open_rows_;
  }
  const Block& b = sealed_[block];
  const std::uint8_t* bytes = b.bytes.data();
  // A column that holds one value in this block and held it in the rows decoded before needs no
  // writing: most columns of a log are such (unused inputs, counters, zeros at night).
  std::array<bool, kColumns> skip{};
  for (std::size_t k = 0; k < kColumns; ++k) {
    const Column& c = b.columns[k];
    if (known == nullptr) break;
    const bool constant = column_codec::is_constant(c);
    const std::int64_t value = column_codec::constant_bits(c, k >= kFirstReal);
    // Must be worked out before the next two lines replace the state of the earlier block. A real
    // column of 0.0 in two blocks running is written for the first and skipped for the second;
    // -0.0 after 0.0 has other bits and is written.
    skip[k] = constant && known->held[k] && known->value[k] == value;
    known->held[k] = constant;
    known->value[k] = value;
  }
  for (std::size_t from = 0; from < kBlockRows; from += kTileRows) {
    // Relies on kBlockRows being a multiple of kTileRows; otherwise the last tile would run past
    // the block.
    const std::size_t to = from + kTileRows;
    auto column = [&](std::size_t k, auto&& use) {
      if (!skip[k]) for_each_whole(b.columns[k], bytes + b.columns[k].offset, from, to, use);
    };
    column(0, [&](std::size_t i, std::int64_t w) { out[i].Zeit = w; });
    for (std::size_t k = 0; k < std::size(kInts); ++k) {
      const auto field = kInts[k];
      column(kFirstInt + k,
             [&](std::size_t i, std::int64_t w) { out[i].*field = static_cast<std::int32_t>(w); });
    }
    for (std::size_t k = 0; k < std::size(kTexts); ++k) {
      const auto field = kTexts[k];
      column(kFirstText + k,
             [&](std::size_t i, std::int64_t w) { out[i].*field = static_cast<std::uint32_t>(w); });
    }
    for (std::size_t k = 0; k < std::size(kReals); ++k) {
      const auto field = kReals[k];
      const std::int8_t scale = b.columns[kFirstReal + k].scale;
      if (scale == column_codec::kBitPatterns) {
        column(kFirstReal + k,
               [&](std::size_t i, std::int64_t w) { out[i].*field = std::bit_cast<double>(w); });
      } else if (scale == 0) {
        column(kFirstReal + k,
               [&](std::size_t i, std::int64_t w) { out[i].*field = static_cast<double>(w); });
      } else {
        // The same division as in real_of, so a row reads alike through either path.
        const double divisor = column_codec::kPowersOfTen[scale];
        column(kFirstReal + k, [&](std::size_t i, std::int64_t w) {
          out[i].*field = static_cast<double>(w) / divisor;
        });
      }
    }
    for (std::size_t i = from; i < to; ++i) out[i].DayYield = b.day_yield[i];
  }
  return kBlockRows;
}

std::size_t DatalineList::times(std::size_t block, std::int64_t* out) const {
  if (block >= sealed_.size()) {
    for (std::size_t i = 0; i < open_rows_; ++i) out[i] = open_[i].Zeit;
    return open_rows_;
  }
  const Block& b = sealed_[block];
  for_each_whole(b.columns[0], b.bytes.data() + b.columns[0].offset, 0, kBlockRows,
                 [&](std::size_t i, std::int64_t w) { out[i] = w; });
  return kBlockRows;
}

std::size_t DatalineList::add_ints(std::size_t block, std::int32_t DatalineValues::*field,
                                   std::int64_t* out) const {
  if (block >= sealed_.size()) {
    // Adds to what out already holds, so several fields can be summed into one array; the caller
    // has to clear it before the first. The sums are 64 bits wide, which leaves room for many
    // 32-bit terms.
    for (std::size_t i = 0; i < open_rows_; ++i) out[i] += open_[i].*field;
    return open_rows_;
  }
  const std::size_t k = kFirstInt + index_of(kInts, field);
  const Block& b = sealed_[block];
  for_each_whole(b.columns[k], b.bytes.data() + b.columns[k].offset, 0, kBlockRows,
                 [&](std::size_t i, std::int64_t w) { out[i] += static_cast<std::int32_t>(w); });
  return kBlockRows;
}

const DATALINE DatalineList::operator[](std::size_t i) const {
  DATALINE r;
  fill(values_at(i), r);
  return r;
}

std::vector<DATALINE> DatalineList::to_vector() const {
  std::vector<DATALINE> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

std::int64_t DatalineList::zeit(std::size_t i) const {
  const std::size_t sealed_rows = sealed_.size() * kBlockRows;
  if (i >= sealed_rows) return open_[i - sealed_rows].Zeit;
  return whole(sealed_[i / kBlockRows], 0, i % kBlockRows);
}

double DatalineList::day_yield(std::size_t i) const {
  const std::size_t sealed_rows = sealed_.size() * kBlockRows;
  if (i >= sealed_rows) return open_[i - sealed_rows].DayYield;
  return sealed_[i / kBlockRows].day_yield[i % kBlockRows];
}

// Works in place on sealed rows because DayYield is not coded. Changing another field there would
// mean planning and encoding the block again.
void DatalineList::set_day_yield(std::size_t i, double v) {
  const std::size_t sealed_rows = sealed_.size() * kBlockRows;
  if (i >= sealed_rows) {
    open_[i - sealed_rows].DayYield = v;
  } else {
    sealed_[i / kBlockRows].day_yield[i % kBlockRows] = v;
  }
}

std::size_t DatalineList::heap_bytes() const {
  std::size_t bytes = sealed_.size() * sizeof(Block) + open_.capacity() * sizeof(DatalineValues) +
                      texts_.capacity() * sizeof(std::string);
  for (const Block& b : sealed_) bytes += b.bytes.capacity();
  for (const std::string& t : texts_) {
    // A short string lives inside the string object, which is counted above. One with more
    // capacity than an empty string has its own allocation, with a byte for the terminator.
    if (t.capacity() > std::string().capacity()) bytes += t.capacity() + 1;
  }
  return bytes;
}

bool operator==(const DatalineList& a, const DatalineList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Decoded rows are compared, so lists that hold the same rows under different scales or text
    // indices can still be equal.
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool operator==(const DatalineList& a, const std::vector<DATALINE>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

const DatalineValues& DatalineCursor::values(std::size_t i) {
  const std::size_t block = block_of(i);
  // Blocks 0 and kKept share slot 0, so loading one drops the other. A returned reference is good
  // until another block is loaded into its slot.
  Slot& slot = slots_[block % kKept];
  // Blocks are told apart by number alone, so the list must not change while a cursor reads it: a
  // slot already filled would go on giving the old rows.
  if (slot.block != block) {
    slot.rows.resize(DatalineList::kBlockRows);
    list_->decode_block(block, slot.rows.data(), &slot.known);
    slot.block = block;
  }
  return slot.rows[i % DatalineList::kBlockRows];
}

// Each call overwrites row_, so copy the result to keep it past the next call.
const DATALINE& DatalineCursor::row(std::size_t i) {
  list_->fill(values(i), row_);
  return row_;
}

}  // namespace quor_inverter_driver
