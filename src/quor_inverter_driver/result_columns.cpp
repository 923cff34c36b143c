/*
 * Builds typed rows, text tables, description tables and public column views from compile-time
 * column tables, which tie a key to a member of an engine record, a member of a typed row, a text
 * form and an optional description. A single record is first copied into a typed row, and its text
 * table is then written from that row. Whole detail lists take a separate path that fills the same
 * row type block by block and column by column. The public views and the sort orders are built on
 * first use and then kept for the rest of the process.
 */
#include "quor_inverter_driver/result_columns.h"

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "download/dataline_list.h"
#include "download/engine_fields.h"
#include "quor_inverter_driver/host_boundary.h"

namespace quor_inverter_driver {
namespace {

// Splits a pointer to member into its class and its type, so that a column can be declared from
// the two member pointers alone.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};
template <auto M>
using ClassOf = typename MemberOf<decltype(M)>::Class;
template <auto M>
using TypeOf = typename MemberOf<decltype(M)>::Type;

// One function per pair of members. With the members as template arguments nothing has to be
// captured, so its address fits a plain function pointer in a constexpr table.
template <auto From, auto To>
void copy_member(const ClassOf<From>& record, ClassOf<To>& row) {
  row.*To = record.*From;
}

// Gives text output one number type for all columns. A time stamp in seconds fits a double exactly
// up to 2^53.
template <auto To>
double number_of(const ClassOf<To>& row) {
  return static_cast<double>(row.*To);
}

// The type of the typed row's member decides the form, not that of the engine's member. Any type
// other than the three tested counts as Integer, so a new member type needs a test here.
template <class T>
constexpr ColumnForm form_of() {
  if constexpr (std::is_same_v<T, double>) return ColumnForm::Real;
  if constexpr (std::is_same_v<T, bool>) return ColumnForm::Flag;
  if constexpr (std::is_same_v<T, std::int64_t>) return ColumnForm::Time;  // only the time stamp
  return ColumnForm::Integer;
}

// A column whose value is the record's member `From`, kept in the typed row's member `To`.
template <auto From, auto To>
constexpr Column<ClassOf<From>, ClassOf<To>> column(const char* key,
                                                    std::optional<ColumnDescription> description) {
  Column<ClassOf<From>, ClassOf<To>> c{key, form_of<TypeOf<To>>(), &copy_member<From, To>,
                                       &number_of<To>, description};
  // append_detail_rows writes through these two pointers without calling `copy`. Only the one that
  // fits the member's type is set; time stamps and flags set neither.
  if constexpr (std::is_same_v<TypeOf<To>, std::int32_t>) c.whole = To;
  if constexpr (std::is_same_v<TypeOf<To>, double>) c.real = To;
  return c;
}

// A column key as a template argument.
template <std::size_t N>
struct Key {
  // N counts the closing zero, so `text` can be used as a C string. As a template argument the
  // object lives for the whole program, which lets a column keep a pointer to it.
  char text[N];
  // Not explicit, so that a string literal can stand directly in the template argument list, as in
  // detail<"power", ...>.
  constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The engine record's member behind a detail column: the field table names it by the key.
template <class T>
constexpr T DATALINE::*engine_member(std::string_view key) {
  // This runs at compile time, where following a null pointer is an error: a key that the field
  // table lacks stops the build.
  const EngineField<DATALINE>& f = *detail_field<DATALINE>(key);
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return f.time;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return f.whole;
  } else {
    return f.real;
  }
}

// The key does two jobs: it finds the engine's member and it names the column. The type of `To`
// selects which kind of member is taken.
template <Key K, auto To>
constexpr DetailColumn detail(ColumnDescription description) {
  return column<engine_member<TypeOf<To>>(K.text), To>(K.text, description);
}

// The description a download column of the same key has; the online tables share them.
template <class Columns>
constexpr std::optional<ColumnDescription> described_in(const Columns& columns,
                                                        std::string_view key) {
  // `key` is a string_view, so the comparison is by content and not by address.
  for (const auto& c : columns) {
    if (c.key == key) return c.description;
  }
  return std::nullopt;
}

// Packs the arguments in the member order of ColumnDescription; the helpers below fix all but the
// position. volts(5) gives 'R', "V", 2, 0.01 and 5.
constexpr ColumnDescription describe(char type, const char* unit, std::int32_t size,
                                     double precision, std::int32_t position) {
  return {type, unit, size, precision, position};
}
constexpr ColumnDescription volts(std::int32_t position) {
  return describe('R', "V", 2, 0.01, position);
}
constexpr ColumnDescription amperes(std::int32_t position) {
  return describe('R', "A", 2, 0.01, position);
}
constexpr ColumnDescription watts(std::int32_t position) {
  return describe('I', "W", 4, 1.0, position);
}
constexpr ColumnDescription analog(std::int32_t position) {
  return describe('I', "", 4, 1.0, position);
}

// The library's unit texts are Windows-1252 bytes, like all its own texts.
constexpr const char* kSquareMetre = "W/m\xB2";
// Split in two because a hex escape takes every hex digit that follows, and C is one: "\xB0C"
// would be read as a single, too large character.
constexpr const char* kCelsius =
    "\xB0"
    "C";

using L = DATALINE;
using D = DetailRow;
// clang-format off
constexpr DetailColumn kDetail[] = {
    detail<"timestamp", &D::timestamp>(describe('T', "", 4, 1.0, 1)),
    {"serialnumber", ColumnForm::Text,
     [](const L& r, D& row) { row.has_serialnumber = !r.SerialNumber.empty(); }, nullptr,
     describe('C', "", 4, 1.0, 2)},
    detail<"day_yield", &D::day_yield>(describe('R', "kWh", 4, 0.001, 3)),
    detail<"power", &D::power>(describe('J', "W", 4, 1.0, 4)),
    detail<"dc1_voltage", &D::dc1_voltage>(volts(5)),
    detail<"dc1_current", &D::dc1_current>(amperes(6)),
    detail<"dc1_power", &D::dc1_power>(watts(7)),
    detail<"dc2_voltage", &D::dc2_voltage>(volts(8)),
    detail<"dc2_current", &D::dc2_current>(amperes(9)),
    detail<"dc2_power", &D::dc2_power>(watts(10)),
    detail<"dc3_voltage", &D::dc3_voltage>(volts(11)),
    detail<"dc3_current", &D::dc3_current>(amperes(12)),
    detail<"dc3_power", &D::dc3_power>(watts(13)),
    detail<"ac1_voltage", &D::ac1_voltage>(volts(14)),
    detail<"ac1_current", &D::ac1_current>(amperes(15)),
    detail<"ac1_power", &D::ac1_power>(watts(16)),
    detail<"ac2_voltage", &D::ac2_voltage>(volts(17)),
    detail<"ac2_current", &D::ac2_current>(amperes(18)),
    detail<"ac2_power", &D::ac2_power>(watts(19)),
    detail<"ac3_voltage", &D::ac3_voltage>(volts(20)),
    detail<"ac3_current", &D::ac3_current>(amperes(21)),
    detail<"ac3_power", &D::ac3_power>(watts(22)),
    detail<"analog1", &D::analog1>(analog(23)),
    detail<"analog2", &D::analog2>(analog(24)),
    detail<"analog3", &D::analog3>(analog(25)),
    detail<"analog4", &D::analog4>(analog(26)),
};

using S = SUMMENDATEN;
using SR = SummaryRow;
// The position numbers do not follow the order of the entries: 0, 3 and 2 are used here, and
// kSummaryDescribedOnly supplies 1 and 4 to 7. A new column needs a number that neither table
// uses.
constexpr SummaryColumn kSummary[] = {
    column<&S::Zeit, &SR::timestamp>("timestamp", describe('T', "", 4, 1.0, 0)),
    column<&S::day_yield, &SR::day_yield>("day_yield", describe('R', "kWh", 4, 0.001, 3)),
    column<&S::power, &SR::power>("power", describe('R', "W", 4, 1.0, 2)),
};

// Keys that get a description but no value. They have no member to copy, so text_table does not
// write them: a summary table has three entries, its description table eight.
constexpr DescribedOnly kSummaryDescribedOnly[] = {
    {"serialnumber", describe('C', "", 4, 1.0, 1)},
    {"plus_day_yield", describe('R', "kWh", 4, 0.001, 4)},
    {"plus_radiation", describe('J', kSquareMetre, 2, 1.0, 5)},
    {"plus_mod_temp", describe('R', kCelsius, 2, 0.1, 6)},
    {"plus_env_temp", describe('R', kCelsius, 2, 0.1, 7)},
};

// Looks the description up in kDetail, so a unit changed there changes here too. Keys that kDetail
// lacks, namely status, error and error_code, have no description.
template <auto From, auto To>
constexpr OnlineDetailColumn online(const char* key) {
  return column<From, To>(key, described_in(kDetail, key));
}

using O = OnlineDaten;
using OD = OnlineDetailRow;
// The text column has null functions: typed skips it, and text_table must test for the text form
// before it calls `number`.
constexpr OnlineDetailColumn kOnlineDetail[] = {
    online<&O::Zeit, &OD::timestamp>("timestamp"),
    online<&O::status, &OD::status>("status"),
    online<&O::stoerung, &OD::error>("error"),
    online<&O::stoer_code, &OD::error_code>("error_code"),
    // The serial number travels beside the typed row.
    {"serialnumber", ColumnForm::Text, nullptr, nullptr, described_in(kDetail, "serialnumber")},
    online<&O::power, &OD::power>("power"),
    online<&O::day_yield, &OD::day_yield>("day_yield"),
    online<&O::spann_string_1, &OD::dc1_voltage>("dc1_voltage"),
    online<&O::strom_string_1, &OD::dc1_current>("dc1_current"),
    online<&O::leist_string_1, &OD::dc1_power>("dc1_power"),
    online<&O::spann_string_2, &OD::dc2_voltage>("dc2_voltage"),
    online<&O::strom_string_2, &OD::dc2_current>("dc2_current"),
    online<&O::leist_string_2, &OD::dc2_power>("dc2_power"),
    online<&O::spann_string_3, &OD::dc3_voltage>("dc3_voltage"),
    online<&O::strom_string_3, &OD::dc3_current>("dc3_current"),
    online<&O::leist_string_3, &OD::dc3_power>("dc3_power"),
    online<&O::spann_phase_1, &OD::ac1_voltage>("ac1_voltage"),
    online<&O::strom_phase_1, &OD::ac1_current>("ac1_current"),
    online<&O::leist_phase_1, &OD::ac1_power>("ac1_power"),
    online<&O::spann_phase_2, &OD::ac2_voltage>("ac2_voltage"),
    online<&O::strom_phase_2, &OD::ac2_current>("ac2_current"),
    online<&O::leist_phase_2, &OD::ac2_power>("ac2_power"),
    online<&O::spann_phase_3, &OD::ac3_voltage>("ac3_voltage"),
    online<&O::strom_phase_3, &OD::ac3_current>("ac3_current"),
    online<&O::leist_phase_3, &OD::ac3_power>("ac3_power"),
};

using OS = OnlineSummaryRow;
// Shares its descriptions with kSummary. `complete` has no counterpart there and goes without; as
// a bool member it is written as "1" or "0".
constexpr OnlineSummaryColumn kOnlineSummary[] = {
    column<&S::Zeit, &OS::timestamp>("timestamp", described_in(kSummary, "timestamp")),
    column<&S::day_yield, &OS::day_yield>("day_yield", described_in(kSummary, "day_yield")),
    column<&S::power, &OS::power>("power", described_in(kSummary, "power")),
    column<&S::complete, &OS::complete>("complete", std::nullopt),
};
// clang-format on

template <class Record, class Row>
Row typed(std::span<const Column<Record, Row>> columns, const Record& record) {
  // Starts from zeros, so members that no column copies, such as `local`, have a defined value.
  Row row{};
  for (const auto& c : columns) {
    if (c.copy != nullptr) c.copy(record, row);
  }
  return row;
}

template <class Record, class Row>
Row typed_with_local_time(std::span<const Column<Record, Row>> columns, const Record& record) {
  Row row = typed(columns, record);
  // Must follow the copying, since it converts the time stamp that typed has just set. text_table
  // calls typed directly and so does without this conversion.
  row.local = to_local_time(row.timestamp);
  return row;
}

}  // namespace

// Writes one number in its column's form. text_table passes values that began as whole numbers for
// Time and Integer, so the casts lose nothing; a fractional value would be cut towards zero. A
// text column gives the empty string.
std::string value_text(ColumnForm form, double value) {
  switch (form) {
    case ColumnForm::Time:
      return format_timestamp(static_cast<std::int64_t>(value));
    case ColumnForm::Real:
      return format_real(value);
    case ColumnForm::Integer:
      return format_int(static_cast<std::int64_t>(value));
    case ColumnForm::Flag:
      return value != 0.0 ? "1" : "0";
    case ColumnForm::Text:
      break;
  }
  return {};
}

namespace {

// The text of every column; `text` is written under the text column.
template <class Record, class Row>
Table text_table(std::span<const Column<Record, Row>> columns, const Record& record,
                 const std::string& text) {
  const Row row = typed(columns, record);
  // The columns in key order, so that every key goes in at the end of the table without a search:
  // one table of columns per kind of record.
  static const std::vector<std::size_t> order = [&] {
    // Runs once for each pair of Record and Row and is then reused. A second column table with the
    // same pair would be read in the first one's order, so each pair may have only one table.
    std::vector<std::size_t> o(columns.size());
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = i;
    std::sort(o.begin(), o.end(), [&](std::size_t a, std::size_t b) {
      // Compares the characters; comparing the raw pointers would sort by address. For
      // kOnlineSummary the result is 3, 1, 2, 0: complete, day_yield, power, timestamp.
      return std::string_view(columns[a].key) < std::string_view(columns[b].key);
    });
    return o;
  }();
  Table t;
  for (std::size_t i : order) {
    const auto& c = columns[i];
    // Tested first because a text column has no `number` function to call.
    if (c.form == ColumnForm::Text) {
      t.emplace_hint(t.end(), c.key, text);
    } else {
      const double value =
          c.form == ColumnForm::Time ? static_cast<double>(row.timestamp) : c.number(row);
      t.emplace_hint(t.end(), c.key, value_text(c.form, value));
    }
  }
  return t;
}

// Units are stored as Windows-1252 bytes and leave as UTF-8: the single byte B2 in the square
// metre unit becomes the two bytes C2 B2.
DataDescription host_description(const ColumnDescription& d) {
  return DataDescription{d.type, mk_dotnet_string(d.unit), d.size, d.precision, d.position};
}

template <class Columns>
void add_described(DescriptionTable& table, const Columns& columns) {
  for (const auto& c : columns) {
    // Columns without a description are left out of the table instead of getting an empty entry.
    if (c.description) table.emplace(c.key, host_description(*c.description));
  }
}

// A table's public view; the units converted to UTF-8 once.
template <class Record, class Row>
class RowColumns {
 public:
  explicit RowColumns(std::span<const Column<Record, Row>> columns) {
    units_.reserve(columns.size());
    for (const auto& c : columns) {
      // A column without a description gets an empty unit, so the pointer taken below is never
      // null.
      units_.push_back(c.description ? mk_dotnet_string(c.description->unit) : std::string());
    }
    // The units are not moved any more: their texts stay where they are.
    columns_.reserve(columns.size());
    // A second loop, because c_str() may be taken only when units_ is complete: growth could move
    // short strings, whose characters lie inside the string object.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto& c = columns[i];
      columns_.push_back(RowColumn<Row>{c.key, units_[i].c_str(), c.form, c.number});
    }
  }
  std::span<const RowColumn<Row>> columns() const { return columns_; }

 private:
  // Owns the characters that the entries of columns_ point to, so it must not change after the
  // constructor.
  std::vector<std::string> units_;
  std::vector<RowColumn<Row>> columns_;
};

}  // namespace

std::span<const SummaryColumn> summary_columns() {
  return kSummary;
}
std::span<const DetailColumn> detail_columns() {
  return kDetail;
}
std::span<const OnlineDetailColumn> online_detail_columns() {
  return kOnlineDetail;
}
std::span<const OnlineSummaryColumn> online_summary_columns() {
  return kOnlineSummary;
}
std::span<const DescribedOnly> summary_described_only() {
  return kSummaryDescribedOnly;
}

// The view is a static built on the first call, so the span and the unit pointers in it stay valid
// after the call returns. The three functions below work the same way.
std::span<const RowColumn<SummaryRow>> summary_row_columns() {
  static const RowColumns<SUMMENDATEN, SummaryRow> view(kSummary);
  return view.columns();
}
std::span<const RowColumn<DetailRow>> detail_row_columns() {
  static const RowColumns<DATALINE, DetailRow> view(kDetail);
  return view.columns();
}
std::span<const RowColumn<OnlineDetailRow>> online_row_columns() {
  static const RowColumns<OnlineDaten, OnlineDetailRow> view(kOnlineDetail);
  return view.columns();
}
std::span<const RowColumn<OnlineSummaryRow>> online_summary_row_columns() {
  static const RowColumns<SUMMENDATEN, OnlineSummaryRow> view(kOnlineSummary);
  return view.columns();
}

// Joins the columns that have values with those that are only described, which gives eight entries
// with positions 0 to 7.
DescriptionTable summary_description() {
  DescriptionTable table;
  add_described(table, kSummary);
  for (const DescribedOnly& d : kSummaryDescribedOnly) {
    table.emplace(d.key, host_description(d.description));
  }
  return table;
}

DescriptionTable detail_description() {
  DescriptionTable table;
  add_described(table, kDetail);
  return table;
}

SummaryRow summary_row(const SUMMENDATEN& s) {
  return typed_with_local_time(summary_columns(), s);
}
DetailRow detail_row(const DATALINE& r) {
  return typed_with_local_time(detail_columns(), r);
}

// Does for a whole list what detail_row does for one record, and appends to what `out` already
// holds. Each block is read one column at a time into local arrays, and the rows to keep are then
// picked from them.
void append_detail_rows(const DatalineList& list, std::vector<DetailRow>& out) {
  using V = DatalineValues;
  // The numbers of kDetail that the list keeps as sealed columns, each with its field. The time
  // stamp, the serial number and the day yield are read apart, below.
  struct Copy {
    // One pair of pointers is set, either the whole or the real one; the other pair is null. A
    // null `whole` therefore means a real column.
    std::int32_t V::*whole;
    std::int32_t D::*to_whole;
    double V::*real;
    double D::*to_real;
  };
  // Worked out once from kDetail by key, so a new numeric column there is copied here without
  // further change, provided the list keeps it as a sealed column.
  static const std::vector<Copy> copies = [] {
    std::vector<Copy> c;
    for (const DetailColumn& column : kDetail) {
      const EngineField<V>* f = detail_field<V>(column.key);
      // Keys without a field in the list's value record have nothing to copy in bulk.
      if (f == nullptr) continue;
      if (sealed_whole(*f)) c.push_back({f->whole, column.whole, nullptr, nullptr});
      if (sealed_real(*f)) c.push_back({nullptr, nullptr, f->real, column.real});
    }
    return c;
  }();
  constexpr std::size_t kRows = DatalineList::kBlockRows;
  std::int64_t zeit[kRows];
  std::uint32_t texts[kRows];
  std::int32_t ints[kRows];
  double reals[kRows];
  std::uint32_t kept[kRows];
  // Declared outside the block loop, so a day that runs across a block boundary needs no second
  // conversion.
  LocalTimes local;
  for (std::size_t block = 0; block < list.block_count(); ++block) {
    // Number of the block's first row in the whole list. zeit, texts, ints and reals are indexed
    // within the block, from 0 to n - 1.
    const std::size_t from = block * kRows;
    const std::size_t n = list.times(block, zeit);
    // Rows of an event carry no measurements: the tables leave them out.
    list.column(&V::event_text, from, from + n, texts);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Collects the places of the rows without an event text. For texts of 0, 5, 0 this gives
      // kept = 0, 2 and m = 2.
      if (texts[i] == 0) kept[m++] = static_cast<std::uint32_t>(i);
    }
    const std::size_t first = out.size();
    // Makes room for the kept rows only. `rows` is taken after this call because resize may move
    // the storage; if m is 0, nothing is added and the loops below do nothing.
    out.resize(first + m);
    DetailRow* rows = out.data() + first;
    // Reuses the array: the event texts are no longer needed once `kept` is filled.
    list.column(&V::serial_text, from, from + n, texts);
    for (std::size_t k = 0; k < m; ++k) {
      DetailRow& row = rows[k];
      row.timestamp = zeit[kept[k]];
      row.has_serialnumber = texts[kept[k]] != 0;  // 0: the empty text
      // day_yield takes a row number of the whole list, hence `from` is added, while zeit and
      // texts use the place within the block.
      row.day_yield = list.day_yield(from + kept[k]);
      row.local = local(row.timestamp);
    }
    for (const Copy& c : copies) {
      if (c.whole != nullptr) {
        list.column(c.whole, from, from + n, ints);
        // Row k of the output comes from place kept[k] of the block. All n values were read,
        // including those of event rows, which are passed over here.
        for (std::size_t k = 0; k < m; ++k) rows[k].*c.to_whole = ints[kept[k]];
      } else {
        list.column(c.real, from, from + n, reals);
        for (std::size_t k = 0; k < m; ++k) rows[k].*c.to_real = reals[kept[k]];
      }
    }
  }
}

OnlineDetailRow online_detail_row(const OnlineDaten& d) {
  return typed_with_local_time(online_detail_columns(), d);
}
OnlineSummaryRow online_summary_row(const SUMMENDATEN& s) {
  return typed_with_local_time(online_summary_columns(), s);
}

// No column of this table has the text form, so the text argument is empty and never written; the
// same holds for online_summary_table.
Table summary_table(const SUMMENDATEN& s) {
  return text_table(summary_columns(), s, {});
}
// The serial number is passed beside the record because the typed row only notes whether there is
// one.
Table detail_table(const DATALINE& r) {
  return text_table(detail_columns(), r, mk_dotnet_string(r.SerialNumber));
}
Table online_detail_table(const OnlineDaten& d) {
  return text_table(online_detail_columns(), d, mk_dotnet_string(d.serialnumber));
}
Table online_summary_table(const SUMMENDATEN& s) {
  return text_table(online_summary_columns(), s, {});
}

}  // namespace quor_inverter_driver
