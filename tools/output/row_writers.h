#ifndef QUOR_TOOLS_OUTPUT_ROW_WRITERS_H_
#define QUOR_TOOLS_OUTPUT_ROW_WRITERS_H_

// Writers for result rows: CSV, JSON lines and InfluxDB line protocol. A row is a table of texts
// keyed by column; the column list fixes the order and says which values are numbers.

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/rows.h"

namespace quor_tool {

enum class OutputFormat { kCsv, kJsonLines, kInflux };

class RowWriter {
 public:
  explicit RowWriter(std::vector<Column> columns);
  virtual ~RowWriter() = default;
  const std::vector<Column>& columns() const { return columns_; }
  // Called once per row. Keys of the row that are not columns are ignored.
  void write(const Row& row);
  // The same row given as its values in column order (nullptr: absent), then the record, the
  // unix_time and the serial number (which the line protocol needs even when they are no
  // columns): columns().size() + 3 entries. Rows made of numbers are written without building
  // a table of texts.
  virtual void write_values(std::span<const std::string* const> values) = 0;

 private:
  std::vector<Column> columns_;
  std::vector<const std::string*> scratch_;
};

// CSV (RFC 4180 quoting): a header line with every column key, then one line per row, absent
// values empty. Without `header`, the rows alone (a part of an output whose header is written
// elsewhere).
std::unique_ptr<RowWriter> make_csv_writer(std::ostream& out, std::vector<Column> columns,
                                           bool header = true);
// One JSON object per line with the row's values in column order; number columns are written as
// JSON numbers where the text is one, everything else as strings.
std::unique_ptr<RowWriter> make_json_lines_writer(std::ostream& out, std::vector<Column> columns);
// Line protocol: measurement "quor_" + record, tag serialnumber, time unix_time in nanoseconds,
// every other present, non-empty column a field (numbers as floats, texts as strings). A row
// without a time or without any field is skipped.
std::unique_ptr<RowWriter> make_influx_writer(std::ostream& out, std::vector<Column> columns);

// `header` as for make_csv_writer; the other formats have none.
std::unique_ptr<RowWriter> make_writer(OutputFormat format, std::ostream& out,
                                       std::vector<Column> columns, bool header = true);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_OUTPUT_ROW_WRITERS_H_
