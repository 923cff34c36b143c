#ifndef QUOR_TOOLS_CORE_RESULTS_H_
#define QUOR_TOOLS_CORE_RESULTS_H_

// The library's result tables turned into the tool's rows, and the readable forms of results and
// errors that the tool prints.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/inventory.h"
#include "tools/core/rows.h"
#include "tools/core/shown_text.h"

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

// The number the text of a typed row's column reads back as; 0 without the column.
template <class TypedRow>
double typed_number(const TypedRow& row, std::string_view key);

// "YYYY-MM-DD HH:MM", the local time of a typed row to the minute.
std::string local_minute(const qid::LocalTime& t);

// "message [host] (file:line, function)", the message without its line end and trailing blanks.
std::string error_text(const qid::DriverError& e);

// The distinct errors in the order of their first appearance, each with how often it occurred
// (a download repeats its passes, and with them its reports).
std::vector<std::pair<qid::DriverError, int>> distinct_errors(
    const std::vector<qid::DriverError>& errors);

// One "error: ..." line per distinct error, "(N times)" added where it repeated; control and
// other non-printable bytes escaped, but never cut within a line the library could have read.
inline constexpr std::size_t kShownEntryBytes = 8192;
void print_errors(std::ostream& out, const std::vector<qid::DriverError>& errors,
                  const std::string& prefix = "error: ");

// "SERIAL (HOST:PORT)", the way the plain lines name an inverter.
std::string inverter_label(const std::string& serial, const std::string& host, std::uint16_t port);

// What a person needs to know from the library's entries: one line per problem and inverter,
// "SERIAL (HOST:PORT): what went wrong", from the report sites the tool knows; an entry from an
// unknown site is shown as it is. The inverter is found by the entry's host text among the
// group's web and online ports. Consequences of a problem already named are left out (a missing
// HTTP header after a refused status line).
std::vector<std::string> plain_errors(const std::vector<qid::DriverError>& errors,
                                      const std::vector<InventoryEntry>& group);

// The online summary in words: "2500 W, day yield 30.75 kWh, every inverter answered: yes".
std::string online_group_text(const qid::Table& summary);

// A plain text table: the first row is the header; numbers are right-aligned.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print(std::ostream& out, const std::string& indent = "  ") const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Width of a UTF-8 text in characters.
std::size_t text_width(const std::string& s);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_RESULTS_H_
