#ifndef QUOR_DOWNLOAD_DATALINE_LIST_H_
#define QUOR_DOWNLOAD_DATALINE_LIST_H_

// The engine's ordered lists of DATALINE rows, kept compact: a month of a plant is hundreds of
// thousands of rows of 45 fields, most of them small whole numbers or decimals with a few digits.
// Rows are stored in blocks of kBlockRows; a full block is sealed column by column through
// column_codec, which keeps each column in the fewest bytes that give back its values exactly. A
// row read back equals the row stored, bit for bit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "download/column_codec.h"
#include "download/engine_fields.h"
#include "download/records.h"

namespace quor_inverter_driver {

// The sealed columns of a row list: the time stamp, then the whole numbers, the texts and the
// reals of the field table in its order. The day yield is kept apart, as a plain double.
constexpr bool sealed_whole(const EngineField<DatalineValues>& f) {
  return f.kind == FieldKind::kWhole;
}
constexpr bool sealed_text(const EngineField<DatalineValues>& f) {
  return f.kind == FieldKind::kText;
}
constexpr bool sealed_real(const EngineField<DatalineValues>& f) {
  return f.kind == FieldKind::kReal && (f.shows & kWrittenLater) == 0;
}

// One block of rows given column by column, for writers that produce a field at a time. A
// column is written through of(field), or set to zeros with set_zero(field), which also spares the
// seal from looking at it. Columns lie a cache line more than a power of two apart, so that a pass
// across them at one row does not keep evicting its own lines.
struct DatalineColumns {
  static constexpr std::size_t kRows = 256;
  static constexpr std::size_t kStride = kRows + 16;
  static constexpr std::size_t kIntColumns = count_fields<DatalineValues>(sealed_whole);
  static constexpr std::size_t kTextColumns = count_fields<DatalineValues>(sealed_text);
  static constexpr std::size_t kRealColumns = count_fields<DatalineValues>(sealed_real);

  std::array<std::int64_t, kRows> Zeit;
  std::array<double, kRows> DayYield;
  std::int32_t ints[kIntColumns][kStride];
  std::uint32_t texts[kTextColumns][kStride];
  double reals[kRealColumns][kStride];
  // By the list's column numbers: the time stamp first, then the fields above in order.
  std::array<bool, 1 + kIntColumns + kTextColumns + kRealColumns> zero{};

  std::int32_t* of(std::int32_t DatalineValues::*field);
  std::uint32_t* of(std::uint32_t DatalineValues::*field);
  double* of(double DatalineValues::*field);
  void set_zero(std::int32_t DatalineValues::*field);
  void set_zero(std::uint32_t DatalineValues::*field);
  void set_zero(double DatalineValues::*field);
};

class DatalineList {
 public:
  static constexpr std::size_t kBlockRows = 256;
  static constexpr std::size_t kColumns = 1 + DatalineColumns::kIntColumns +
                                          DatalineColumns::kTextColumns +
                                          DatalineColumns::kRealColumns;
  static constexpr std::size_t kRealColumns = DatalineColumns::kRealColumns;

  class const_iterator;
  using value_type = DATALINE;
  using size_type = std::size_t;

  DatalineList() = default;
  DatalineList(std::initializer_list<DATALINE> rows);
  explicit DatalineList(const std::vector<DATALINE>& rows);

  std::size_t size() const { return sealed_.size() * kBlockRows + open_rows_; }
  bool empty() const { return size() == 0; }
  void clear();
  // Shrinks to the first n rows, or grows with default rows.
  void resize(std::size_t n);
  // Gives back the room kept for rows not yet added, once a list is complete for a while.
  void trim();

  void push_back(const DATALINE& row);
  // A row whose text indices belong to this list (intern).
  void push_back(const DatalineValues& row);
  // The place of the next row, to be written field by field and then counted by commit_row.
  DatalineValues& next_row();
  void commit_row();
  // The first n rows of `columns` (the text indices this list's own).
  void append(const DatalineColumns& columns, std::size_t n);
  std::uint32_t intern(std::string_view text);
  const std::string& text(std::uint32_t index) const { return texts_[index]; }

  // Copies: a row is changed by writing it anew (const, so that no assignment to a copy compiles).
  const DATALINE operator[](std::size_t i) const;
  const DATALINE front() const { return (*this)[0]; }
  const DATALINE back() const { return (*this)[size() - 1]; }
  std::vector<DATALINE> to_vector() const;

  std::int64_t zeit(std::size_t i) const;
  double day_yield(std::size_t i) const;
  void set_day_yield(std::size_t i, double v);

  // What a decoding target holds already: the columns that had one value throughout, and that
  // value, so that a next block with the same value there need not write it again.
  struct Constants {
    std::array<bool, kColumns> held{};
    std::array<std::int64_t, kColumns> value{};  // reals: the double's bits
  };
  // Rows [block * kBlockRows, ...) into out, which holds kBlockRows; the number of rows. With
  // `known` (kept with `out` from one call to the next), columns out holds already are skipped.
  std::size_t decode_block(std::size_t block, DatalineValues* out,
                           Constants* known = nullptr) const;
  // The time stamps of a block's rows; the number of rows.
  std::size_t times(std::size_t block, std::int64_t* out) const;
  // Adds a whole-number field of a block's rows to out; the number of rows.
  std::size_t add_ints(std::size_t block, std::int32_t DatalineValues::*field,
                       std::int64_t* out) const;
  std::size_t block_count() const { return (size() + kBlockRows - 1) / kBlockRows; }
  // A field of rows [from, to) into out[0, to - from).
  void column(std::int32_t DatalineValues::*field, std::size_t from, std::size_t to,
              std::int32_t* out) const;
  void column(std::uint32_t DatalineValues::*field, std::size_t from, std::size_t to,
              std::uint32_t* out) const;
  void column(double DatalineValues::*field, std::size_t from, std::size_t to, double* out) const;
  // Whether a field is 0 (reals: +0.0) in every row of [from, to); sealed blocks answer from
  // their column plans.
  bool zero_column(std::int32_t DatalineValues::*field, std::size_t from, std::size_t to) const;
  bool zero_column(double DatalineValues::*field, std::size_t from, std::size_t to) const;
  // The row with its texts, written into `out` (texts assigned, so a reused row allocates
  // nothing once its texts have their length).
  void fill(const DatalineValues& v, DATALINE& out) const;
  DatalineValues values_of(const DATALINE& row);

  // The heap held by this list.
  std::size_t heap_bytes() const;

  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const DatalineList& a, const DatalineList& b);
  friend bool operator==(const DatalineList& a, const std::vector<DATALINE>& b);

  using Column = column_codec::Encoding;

 private:
  struct Block {
    std::array<Column, kColumns> columns;
    std::array<double, kBlockRows> day_yield;
    std::vector<std::uint8_t> bytes;
  };

  void seal();
  // The first n (= kBlockRows) rows of `columns` as a new sealed block.
  void seal(const DatalineColumns& columns, std::size_t n);
  // on_block(column plan, its bytes, first and end row in the block, where they go in the range)
  // for every sealed block with rows in [from, to).
  template <class OnBlock>
  void read_column(std::size_t k, std::size_t from, std::size_t to, OnBlock&& on_block) const;
  bool zero_in(std::size_t k, std::size_t from, std::size_t to) const;
  template <class T>
  bool zero_field(std::size_t k, T DatalineValues::*field, std::size_t from, std::size_t to) const;
  template <class T>
  void open_column(T DatalineValues::*field, std::size_t from, std::size_t to, T* out) const;
  template <class T>
  void whole_column(std::size_t k, T DatalineValues::*field, std::size_t from, std::size_t to,
                    T* out) const;
  std::int64_t whole(const Block& b, std::size_t column, std::size_t i) const;
  DatalineValues values_at(std::size_t i) const;

  // A deque: a new block moves none of the others, and no capacity is held in reserve.
  std::deque<Block> sealed_;
  // The rows after the last sealed block: the first open_rows_ of open_, which grows to
  // kBlockRows as they come.
  std::vector<DatalineValues> open_;
  std::size_t open_rows_ = 0;
  std::vector<std::string> texts_{std::string()};
  std::uint32_t last_text_ = 0;  // where intern looks first
  std::array<std::int8_t, kRealColumns>
      scale_hint_{};  // the real columns' scales in the last block: a log's columns keep theirs
};

// Reads rows of a list in (nearly) ascending order, decoding a block at a time. The rows of the
// last kKept blocks read stay where they are.
class DatalineCursor {
 public:
  static constexpr std::size_t kKept = 2;

  explicit DatalineCursor(const DatalineList& list) : list_(&list) {}
  static std::size_t block_of(std::size_t i) { return i / DatalineList::kBlockRows; }
  // The reference holds while rows of the same or the next block are read.
  const DatalineValues& values(std::size_t i);
  // The reference holds until the next call.
  const DATALINE& row(std::size_t i);

 private:
  struct Slot {
    std::size_t block = static_cast<std::size_t>(-1);
    std::vector<DatalineValues> rows;
    DatalineList::Constants known;
  };
  const DatalineList* list_;
  std::array<Slot, kKept> slots_;
  DATALINE row_;
};

class DatalineList::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = DATALINE;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = const DATALINE;

  const_iterator() = default;
  const_iterator(const DatalineList* list, std::size_t i) : list_(list), i_(i) {}
  const DATALINE operator*() const { return (*list_)[i_]; }
  const_iterator& operator++() {
    ++i_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++i_;
    return old;
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

 private:
  const DatalineList* list_ = nullptr;
  std::size_t i_ = 0;
};

inline DatalineList::const_iterator DatalineList::begin() const {
  return {this, 0};
}
inline DatalineList::const_iterator DatalineList::end() const {
  return {this, size()};
}

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_DATALINE_LIST_H_
