#ifndef QUOR_TOOLS_CORE_RESULT_ROWS_H_
#define QUOR_TOOLS_CORE_RESULT_ROWS_H_

// The library's typed result rows as the tool writes and sums them: the output columns from the
// library's descriptions, a typed row's values as the library's own texts, and days of rows.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/rows.h"

namespace quor_tool {

namespace qid = quor_inverter_driver;

// Value columns (everything but timestamp and serialnumber) of a description table, by position;
// the type code gives the kind: T and C texts, I and J integers, R reals. Only keys listed in
// `only` are taken when it is not empty.
std::vector<Column> value_columns(const qid::DescriptionTable& description,
                                  const std::vector<std::string>& only = {});

// record, serialnumber, timestamp, unix_time, then the detail value columns and any summary value
// column that the detail columns lack.
std::vector<Column> output_columns(const std::vector<Column>& summary_values,
                                   const std::vector<Column>& detail_values);

// The columns of each kind of the library's typed rows, and the record name of its output rows.
template <class TypedRow>
struct TypedRowKind;
template <>
struct TypedRowKind<qid::DetailRow> {
  static constexpr const char* kRecord = "detail";
  static std::span<const qid::RowColumn<qid::DetailRow>> columns() {
    return qid::driver_core::DetailRowColumns();
  }
};
template <>
struct TypedRowKind<qid::SummaryRow> {
  static constexpr const char* kRecord = "summary";
  static std::span<const qid::RowColumn<qid::SummaryRow>> columns() {
    return qid::driver_core::SummaryRowColumns();
  }
};

// The values of the library's typed rows in a writer's column order (see
// RowWriter::write_values), written with the library's own texts: a row comes out exactly as the
// same row of the text table after detail_rows() or summary_rows() does, without building the
// table.
template <class TypedRow>
class TypedRowTexts {
 public:
  explicit TypedRowTexts(const std::vector<Column>& columns);
  // Valid until the next call.
  std::span<const std::string* const> values(const std::string& serial, const TypedRow& row);
  // The values as a table of texts, keyed by column, for the outputs that need one.
  Row row(std::span<const std::string* const> values) const;

 private:
  enum Source : int { kAbsent = -1, kRecord = -2, kSerial = -3, kTime = -4, kUnixTime = -5 };
  std::vector<std::string> columns_;  // the keys
  std::vector<int> sources_;  // per column and the three extra values: a Source or a column index
  std::vector<std::string> texts_;
  std::vector<const std::string*> values_;
};
using DetailRowTexts = TypedRowTexts<qid::DetailRow>;
using SummaryRowTexts = TypedRowTexts<qid::SummaryRow>;

// One local day of the group sums.
struct DayTotal {
  std::string date;  // YYYY-MM-DD
  int rows = 0;
  double peak_w = 0;
  std::int64_t peak_time = 0;
  double yield_kwh = 0;  // the day yield of the day's last row
};
std::vector<DayTotal> day_totals(const std::vector<Row>& rows);
// The same from the library's typed rows (the group's or one inverter's), with the numbers their
// texts read.
template <class TypedRow>
std::vector<DayTotal> day_totals(std::span<const TypedRow> rows);

// The column of a typed row that a key names; -1 when there is none.
template <class TypedRow>
int typed_column(std::string_view key) {
  const auto typed = TypedRowKind<TypedRow>::columns();
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (typed[i].value != nullptr && key == typed[i].key) return static_cast<int>(i);
  }
  return -1;
}

// The number the text of a typed row's column reads back as; 0 without the column, as for a
// missing text. The column is found once, not per row.
template <class TypedRow>
class TypedNumber {
 public:
  explicit TypedNumber(std::string_view key) : column_(typed_column<TypedRow>(key)) {}
  double operator()(const TypedRow& row) const {
    if (column_ < 0) return 0;
    const auto& c = TypedRowKind<TypedRow>::columns()[static_cast<std::size_t>(column_)];
    return qid::driver_core::ColumnValueAsWritten(c.form, c.value(row));
  }

 private:
  int column_;
};

// "YYYY-MM-DD HH:MM", the local time of a typed row to the minute.
std::string local_minute(const qid::LocalTime& t);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_RESULT_ROWS_H_
