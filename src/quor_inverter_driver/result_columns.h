#ifndef QUOR_INVERTER_DRIVER_RESULT_COLUMNS_H_
#define QUOR_INVERTER_DRIVER_RESULT_COLUMNS_H_

// The columns of the four result kinds (summary and detail download rows, online detail and
// summary tables) in one place: for each column its key, its entry in the description tables,
// and how its value goes from the engine record into the typed row and from there into text.
// The description tables, the text tables and the typed rows are all made from these.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "download/records.h"
#include "quor_inverter_driver/records.h"
#include "quor_inverter_driver/result_rows.h"

namespace quor_inverter_driver {

class DatalineList;

// A column's entry in getSummaryDataDescription or getDetailsDataDescription.
struct ColumnDescription {
  char type = 0;
  const char* unit = "";  // Windows-1252
  std::int32_t size = 0;
  double precision = 0.0;
  std::int32_t position = 0;
};

template <class Record, class Row>
struct Column {
  const char* key;
  ColumnForm form;  // follows from the typed row member's type
  // Engine record into typed row. The time column copies the time stamp only: the local time is
  // set by the typed row makers below, which the text tables do not need.
  void (*copy)(const Record&, Row&);
  // The typed row's value; nullptr for the text column.
  double (*number)(const Row&);
  // Absent for the online columns that no description table lists.
  std::optional<ColumnDescription> description;
  // The typed row's member when it is a whole number or a real, for copies a column at a time.
  std::int32_t Row::*whole = nullptr;
  double Row::*real = nullptr;
};

using SummaryColumn = Column<SUMMENDATEN, SummaryRow>;
using DetailColumn = Column<DATALINE, DetailRow>;
using OnlineDetailColumn = Column<OnlineDaten, OnlineDetailRow>;
using OnlineSummaryColumn = Column<SUMMENDATEN, OnlineSummaryRow>;

// A summary description entry that no result row carries.
struct DescribedOnly {
  const char* key;
  ColumnDescription description;
};

// In the order in which the rows are written.
std::span<const SummaryColumn> summary_columns();
std::span<const DetailColumn> detail_columns();
std::span<const OnlineDetailColumn> online_detail_columns();
std::span<const OnlineSummaryColumn> online_summary_columns();
std::span<const DescribedOnly> summary_described_only();

// The public views of the tables above.
// The text the tables write for a value of a column of this form; empty for Text.
std::string value_text(ColumnForm form, double value);

std::span<const RowColumn<SummaryRow>> summary_row_columns();
std::span<const RowColumn<DetailRow>> detail_row_columns();
std::span<const RowColumn<OnlineDetailRow>> online_row_columns();
std::span<const RowColumn<OnlineSummaryRow>> online_summary_row_columns();

DescriptionTable summary_description();
DescriptionTable detail_description();

// Typed rows, local time included. Texts are not part of them: the serial number is the caller's.
SummaryRow summary_row(const SUMMENDATEN& s);
DetailRow detail_row(const DATALINE& r);
// detail_row of every row of `list` that is no event, appended to `out`, read a field at a time.
void append_detail_rows(const DatalineList& list, std::vector<DetailRow>& out);
OnlineDetailRow online_detail_row(const OnlineDaten& d);
OnlineSummaryRow online_summary_row(const SUMMENDATEN& s);

// Text tables.
Table summary_table(const SUMMENDATEN& s);
Table detail_table(const DATALINE& r);
Table online_detail_table(const OnlineDaten& d);
Table online_summary_table(const SUMMENDATEN& s);

}  // namespace quor_inverter_driver

#endif  // QUOR_INVERTER_DRIVER_RESULT_COLUMNS_H_
