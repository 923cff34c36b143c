/*
 * Tables of texts from the driver become rows with a record type, serial number and Unix time, and
 * these feed charts, day totals and output. summary_rows() and detail_rows() share to_rows(),
 * which drops tables without a readable time, while value_columns() and output_columns() settle
 * which columns appear and in what order. The later functions take numbers from the texts and read
 * missing ones as 0. The rest formats errors, aligned tables and a status line for people.
 */
#include "tools/results.h"

#include <algorithm>
#include <ctime>

#include "tools/civil_time.h"
#include "tools/number_text.h"

namespace quor_tool {
namespace {

ColumnKind kind_of(char type_code) {
  switch (type_code) {
    case 'T':
    case 'C':
      return ColumnKind::kText;
    case 'I':
    case 'J':
      return ColumnKind::kInteger;
    // Unlisted type codes count as numbers, not as text.
    default:
      return ColumnKind::kNumber;
  }
}

double number_or_zero(const Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  // An absent key and an unreadable text both give 0, so callers cannot tell either from a
  // measured zero.
  return parse_number(it->second).value_or(0);
}

std::vector<Row> to_rows(const char* record, const std::string& serial,
                         const std::vector<qid::Table>& tables, int& unreadable) {
  std::vector<Row> rows;
  rows.reserve(tables.size());
  LocalTimeSeries times;
  for (const qid::Table& t : tables) {
    auto ts = t.find(kTimestampKey);
    std::optional<std::int64_t> when;
    if (ts != t.end()) when = times.next(ts->second);
    // Reached both without a timestamp and with one that cannot be read. The count is added to and
    // never reset here, so one counter can serve several calls.
    if (!when) {
      ++unreadable;
      continue;
    }
    Row row(t.begin(), t.end());
    // Set after the copy, so these replace entries of the same name in the table.
    row[kRecordKey] = record;
    row[kSerialKey] = serial;
    row[kUnixTimeKey] = std::to_string(*when);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::vector<Column> value_columns(const qid::DescriptionTable& description,
                                  const std::vector<std::string>& only) {
  std::vector<std::pair<std::int32_t, Column>> sorted;
  for (const auto& [key, d] : description) {
    // output_columns() puts these two in front itself; keeping them here would list them twice.
    if (key == kTimestampKey || key == kSerialKey) continue;
    // An empty list means no restriction. The list only selects: the order comes from the
    // positions.
    if (!only.empty() && std::find(only.begin(), only.end(), key) == only.end()) continue;
    sorted.push_back({d.m_nPosition, Column{key, kind_of(d.m_cDataType)}});
  }
  // Columns with equal positions keep the order in which the description lists them.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Column> out;
  for (auto& [position, column] : sorted) out.push_back(std::move(column));
  return out;
}

std::vector<Column> output_columns(const std::vector<Column>& summary_values,
                                   const std::vector<Column>& detail_values) {
  std::vector<Column> out = {{kRecordKey, ColumnKind::kText},
                             {kSerialKey, ColumnKind::kText},
                             {kTimestampKey, ColumnKind::kText},
                             {kUnixTimeKey, ColumnKind::kInteger}};
  out.insert(out.end(), detail_values.begin(), detail_values.end());
  for (const Column& c : summary_values) {
    auto same = [&](const Column& d) { return d.key == c.key; };
    // A key found in both lists appears once, at the detail column's place and with its kind.
    if (std::none_of(detail_values.begin(), detail_values.end(), same)) out.push_back(c);
  }
  return out;
}

std::vector<Row> summary_rows(const std::vector<qid::Table>& tables, int& unreadable) {
  return to_rows("summary", kGroupSerial, tables, unreadable);
}

std::vector<Row> detail_rows(const std::string& serial, const std::vector<qid::Table>& tables,
                             int& unreadable) {
  return to_rows("detail", serial, tables, unreadable);
}

std::vector<ChartPoint> chart_points(const std::vector<Row>& summary) {
  std::vector<ChartPoint> points;
  for (const Row& r : summary) {
    points.push_back({static_cast<std::int64_t>(number_or_zero(r, kUnixTimeKey)),
                      number_or_zero(r, "power"), number_or_zero(r, "day_yield")});
  }
  return points;
}

std::vector<DayTotal> day_totals(const std::vector<Row>& rows) {
  std::vector<DayTotal> days;
  for (const Row& r : rows) {
    auto when = static_cast<std::int64_t>(number_or_zero(r, kUnixTimeKey));
    // The local date is the first ten characters, so rows are divided at local midnight, not at
    // UTC midnight.
    std::string date = unix_to_local_text(when).substr(0, 10);
    // Only the last day is compared, so rows must be in time order; a date that came back later
    // would start a second entry.
    if (days.empty() || days.back().date != date) days.push_back(DayTotal{date});
    DayTotal& d = days.back();
    ++d.rows;
    double power = number_or_zero(r, "power");
    // The first row of a day always sets the peak, which gives peak_time a value even if the power
    // never rises above 0. Among equal values the earliest stays.
    if (power > d.peak_w || d.rows == 1) {
      d.peak_w = power;
      d.peak_time = when;
    }
    // Overwritten, not summed, because the day yield is a running total: 3.1, 7.9 and 12.4 leave
    // 12.4.
    d.yield_kwh = number_or_zero(r, "day_yield");
  }
  return days;
}

std::string error_text(const qid::DriverError& e) {
  // The message may end in a line break, which would split the text before the place is added. The
  // result looks like: timeout [host] (file.cpp:12, function), with host and function left out
  // when empty.
  std::string out = trim_end(e.message);
  if (!e.host.empty()) out += " [" + e.host + "]";
  out += " (" + e.codefile + ":" + std::to_string(e.codezeile);
  if (!e.code_fun.empty()) out += ", " + e.code_fun;
  out += ")";
  return out;
}

std::vector<std::pair<qid::DriverError, int>> distinct_errors(
    const std::vector<qid::DriverError>& errors) {
  std::vector<std::pair<qid::DriverError, int>> out;
  for (const qid::DriverError& e : errors) {
    // All five compared fields appear in error_text(), so errors that differ in any other field
    // are counted together under the first one.
    auto same = [&](const auto& p) {
      const qid::DriverError& d = p.first;
      return d.message == e.message && d.host == e.host && d.codefile == e.codefile &&
             d.codezeile == e.codezeile && d.code_fun == e.code_fun;
    };
    // A linear search keeps the order of first appearance; the cost grows with the number of
    // different errors.
    auto it = std::find_if(out.begin(), out.end(), same);
    if (it == out.end()) {
      out.push_back({e, 1});
    } else {
      ++it->second;
    }
  }
  return out;
}

void print_errors(std::ostream& out, const std::vector<qid::DriverError>& errors,
                  const std::string& prefix) {
  for (const auto& [e, n] : distinct_errors(errors)) {
    out << prefix << error_text(e);
    if (n > 1) out << " (" << n << " times)";
    out << '\n';
  }
}

std::size_t text_width(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
    // such as ü has width 1. Wide and combining characters count as one each.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void TextTable::print(std::ostream& out, const std::string& indent) const {
  // The widths need a full pass before anything is printed. Rows may differ in length; the longest
  // one sets the number of columns.
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], text_width(row[i]));
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::string line = indent;
    for (std::size_t i = 0; i < rows_[r].size(); ++i) {
      const std::string& cell = rows_[r][i];
      // The width is the maximum over this column, so the subtraction cannot wrap around.
      std::string pad(widths[i] - text_width(cell), ' ');
      // Numbers are aligned right so that their digits line up; row 0 is the heading and stays
      // left even if it reads as a number.
      bool right = r > 0 && parse_number(cell).has_value();
      line += (i ? "  " : "") + (right ? pad + cell : cell + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
    if (r == 0) {
      std::string rule = indent;
      // The rule covers all columns, including those beyond the end of a short heading.
      for (std::size_t i = 0; i < widths.size(); ++i)
        rule += (i ? "  " : "") + std::string(widths[i], '-');
      out << rule << '\n';
    }
  }
}

std::string online_group_text(const qid::Table& summary) {
  auto value = [&](const char* key) {
    auto it = summary.find(key);
    // A dash marks an absent value, so it cannot be mistaken for a measured 0.
    return it == summary.end() ? std::string("-") : it->second;
  };
  // Only the exact text 1 counts as complete; an absent entry therefore reads as no.
  return value("power") + " W, day yield " + value("day_yield") +
         " kWh, every inverter answered: " + (value("complete") == "1" ? "yes" : "no");
}

}  // namespace quor_tool
