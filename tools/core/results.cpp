/*
 * Carries the library's results to the tool's outputs: error entries become plain or raw lines,
 * description tables become ordered columns, typed rows become texts, and rows are summed into
 * local days. Error handling classifies all entries first and then words them; row handling
 * resolves columns once and then reuses its buffers per row. The text table and the group line at
 * the end format values that are already text. Day sums rely on rows in time order, because a new
 * day starts whenever the date changes.
 */
#include "tools/core/results.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <span>

#include "tools/core/civil_time.h"
#include "tools/core/number_text.h"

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
    default:
      // Any code not listed above is treated as a real number.
      return ColumnKind::kNumber;
  }
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The inverter an entry names by its host and port, among the group's web and online ports.
std::string label_for(const qid::ErrorDescription& d, const std::vector<InventoryEntry>& group) {
  // Without a port the entry can't be matched to one inverter, so only its host is shown.
  if (!d.port) return printable(d.host);
  for (const InventoryEntry& e : group) {
    // An entry may come from the web or the online connection, so either port counts. The host is
    // compared as text: a name and its numeric address don't match.
    if (e.host == d.host && (e.web_port == *d.port || e.online_port == *d.port)) {
      return inverter_label(e.serial, e.host, *d.port);
    }
  }
  return printable(d.host) + ":" + std::to_string(*d.port);
}

// An answer refused by its status line: the missing HTTP header after it is a consequence.
bool refused_status(qid::ErrorKind kind) {
  return kind == qid::ErrorKind::WrongCredentials || kind == qid::ErrorKind::NoLogFile ||
         kind == qid::ErrorKind::RequestRefused;
}

}  // namespace

double row_number(const Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  // Text that isn't wholly a number, such as "12 W", reads as 0, just like a missing key.
  return parse_number(it->second).value_or(0);
}

std::string inverter_label(const std::string& serial, const std::string& host, std::uint16_t port) {
  return printable(serial) + " (" + printable(host) + ":" + std::to_string(port) + ")";
}

std::vector<std::string> plain_errors(const std::vector<qid::DriverError>& errors,
                                      const std::vector<InventoryEntry>& group) {
  std::vector<std::string> lines;
  std::set<std::string> seen;
  std::vector<qid::ErrorDescription> described;
  // Filled completely before the second loop, which makes the suppression below independent of the
  // order of the entries.
  std::set<std::string> refused;  // host texts with a refused status line
  for (const qid::DriverError& e : errors) {
    described.push_back(qid::driver_core::DescribeError(e));
    if (refused_status(described.back().kind)) refused.insert(e.host);
  }
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const qid::DriverError& e = errors[i];
    const qid::ErrorDescription& d = described[i];
    std::string line;
    if (d.kind == qid::ErrorKind::Other) {
      line = printable(error_text(e));
    } else {
      // The host already has a line for its refused answer; a second one about the missing header
      // would look like a separate problem.
      if (d.kind == qid::ErrorKind::NoStatusLine && refused.count(e.host)) continue;
      const std::string plain = printable(d.plain);
      line = e.host.empty() ? plain : label_for(d, group) + ": " + plain;
    }
    // Insertion fails for a line already shown, so repeated entries collapse to one. The set
    // copies the line first, which is why it may be moved into the result afterwards.
    if (seen.insert(line).second) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<Column> value_columns(const qid::DescriptionTable& description,
                                  const std::vector<std::string>& only) {
  std::vector<std::pair<std::int32_t, Column>> sorted;
  for (const auto& [key, d] : description) {
    if (key == kTimestampKey || key == kSerialKey) continue;
    // An empty filter means no filter, not an empty result.
    if (!only.empty() && std::find(only.begin(), only.end(), key) == only.end()) continue;
    // The position is kept beside the column only for sorting and is dropped when the result is
    // built.
    sorted.push_back({d.m_nPosition, Column{key, kind_of(d.m_cDataType)}});
  }
  // Stability matters for equal positions: keys at 3, 1 and 3 come out as second, first, third.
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
  // Detail columns go in unchecked; only summary columns are tested for duplicates. With detail
  // power, temp and summary power, count, the value columns are power, temp, count.
  out.insert(out.end(), detail_values.begin(), detail_values.end());
  for (const Column& c : summary_values) {
    auto same = [&](const Column& d) { return d.key == c.key; };
    if (std::none_of(detail_values.begin(), detail_values.end(), same)) out.push_back(c);
  }
  return out;
}

template <class TypedRow>
TypedRowTexts<TypedRow>::TypedRowTexts(const std::vector<Column>& columns) {
  const auto typed = TypedRowKind<TypedRow>::columns();
  for (const Column& c : columns) {
    columns_.push_back(c.key);
    // Negative values name the special sources and leave 0 and up free for indexes into the typed
    // columns, so one int covers both.
    int source = kAbsent;
    if (c.key == kRecordKey) {
      source = kRecord;
    } else if (c.key == kSerialKey) {
      source = kSerial;
    } else if (c.key == kTimestampKey) {
      source = kTime;
    } else if (c.key == kUnixTimeKey) {
      source = kUnixTime;
    } else {
      for (std::size_t i = 0; i < typed.size(); ++i) {
        // Columns without an accessor are passed over, so their keys stay absent and values()
        // never calls a null accessor.
        if (typed[i].value != nullptr && c.key == typed[i].key) source = static_cast<int>(i);
      }
    }
    sources_.push_back(source);
  }
  // Extra values for a writer that needs them even when they aren't columns. For n columns they
  // sit at n, n + 1 and n + 2, so changing this order changes what those places mean.
  for (int extra : {kRecord, kUnixTime, kSerial}) sources_.push_back(extra);
  // Sized once and not resized later, so pointers to these strings stay valid between calls,
  // though each call changes their contents.
  texts_.resize(sources_.size());
  values_.resize(sources_.size());
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    if (sources_[k] == kRecord) texts_[k] = TypedRowKind<TypedRow>::kRecord;
  }
}

template <class TypedRow>
std::span<const std::string* const> TypedRowTexts<TypedRow>::values(const std::string& serial,
                                                                    const TypedRow& row) {
  const auto typed = TypedRowKind<TypedRow>::columns();
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    std::string& text = texts_[k];
    const std::string* value = &text;
    switch (sources_[k]) {
      case kAbsent:
        // Null marks a column this kind of row lacks, as distinct from an empty text; row() leaves
        // such keys out.
        value = nullptr;
        break;
      case kRecord:
        break;  // set once
      case kSerial:
        // The serial isn't copied: the span refers to the argument, so a temporary string passed
        // here would be gone when the span is read.
        value = &serial;
        break;
      case kTime:
        // clear() commonly keeps the string's storage, so later rows can be written without
        // allocating again.
        text.clear();
        quor_inverter_driver::driver_core::AppendLocalTime(text, row.local);
        break;
      case kUnixTime:
        text.clear();
        // A double holds whole numbers up to 2^53 exactly, so Unix seconds lose nothing in the
        // cast.
        quor_inverter_driver::driver_core::AppendColumnValue(text, qid::ColumnForm::Integer,
                                                             static_cast<double>(row.timestamp));
        break;
      default: {
        const auto& c = typed[static_cast<std::size_t>(sources_[k])];
        text.clear();
        quor_inverter_driver::driver_core::AppendColumnValue(text, c.form, c.value(row));
      }
    }
    values_[k] = value;
  }
  return values_;
}

template <class TypedRow>
Row TypedRowTexts<TypedRow>::row(std::span<const std::string* const> values) const {
  Row out;
  // The span must be at least as long as the column list; its trailing extra values have no key
  // here and are skipped.
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    if (values[k] != nullptr) out.emplace(columns_[k], *values[k]);
  }
  return out;
}

template <class TypedRow>
double typed_number(const TypedRow& row, std::string_view key) {
  // The columns are searched on each call, by key. The result is the number as its written text
  // would read, so sums from typed rows agree with those from text rows.
  for (const auto& c : TypedRowKind<TypedRow>::columns()) {
    if (c.value != nullptr && key == c.key) {
      return qid::driver_core::ColumnValueAsWritten(c.form, c.value(row));
    }
  }
  return 0;
}

std::string local_minute(const qid::LocalTime& t) {
  std::string text;
  qid::driver_core::AppendLocalTime(text, t);
  // Cuts after the minutes: "2024-05-01 12:34:56" becomes "2024-05-01 12:34". The day sums shorten
  // this further to the 10 characters of the date.
  return text.substr(0, 16);
}

template <class TypedRow>
std::vector<DayTotal> day_totals(std::span<const TypedRow> rows) {
  std::vector<DayTotal> days;
  for (const TypedRow& r : rows) {
    std::string date = local_minute(r.local).substr(0, 10);
    // Comparing with the last day alone is enough for rows in time order; unordered rows would
    // split a date into several entries.
    if (days.empty() || days.back().date != date) days.push_back(DayTotal{date});
    DayTotal& d = days.back();
    ++d.rows;
    const double power = typed_number(r, "power");
    // For powers 0, 500 and 500 the first row sets 0, the second raises it to 500, and the third
    // changes nothing, so peak_time is the second row's. Without the count test, a day at 0 W
    // would keep peak_time 0.
    if (power > d.peak_w || d.rows == 1) {
      d.peak_w = power;
      d.peak_time = r.timestamp;
    }
    // The last row wins, since the column is a running total of the day and adding it up would
    // count energy repeatedly.
    d.yield_kwh = typed_number(r, "day_yield");
  }
  return days;
}

// Other source files see only the declarations, so each row type they use must be instantiated
// here.
template std::vector<DayTotal> day_totals(std::span<const qid::DetailRow>);
template std::vector<DayTotal> day_totals(std::span<const qid::SummaryRow>);
template double typed_number(const qid::DetailRow&, std::string_view);
template double typed_number(const qid::SummaryRow&, std::string_view);
template class TypedRowTexts<qid::DetailRow>;
template class TypedRowTexts<qid::SummaryRow>;

std::vector<DayTotal> day_totals(const std::vector<Row>& rows) {
  std::vector<DayTotal> days;
  for (const Row& r : rows) {
    auto when = static_cast<std::int64_t>(row_number(r, kUnixTimeKey));
    // The date is worked out from the Unix time, not taken from the row's timestamp text; the row
    // must carry unix_time for a meaningful day.
    std::string date = unix_to_local_text(when).substr(0, 10);
    if (days.empty() || days.back().date != date) days.push_back(DayTotal{date});
    DayTotal& d = days.back();
    ++d.rows;
    double power = row_number(r, "power");
    if (power > d.peak_w || d.rows == 1) {
      d.peak_w = power;
      d.peak_time = when;
    }
    d.yield_kwh = row_number(r, "day_yield");
  }
  return days;
}

std::string error_text(const qid::DriverError& e) {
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
    auto same = [&](const auto& p) {
      const qid::DriverError& d = p.first;
      return d.message == e.message && d.host == e.host && d.codefile == e.codefile &&
             d.codezeile == e.codezeile && d.code_fun == e.code_fun;
    };
    // Searching the result itself keeps first appearances in order: entries A, B, A give A with 2,
    // then B with 1.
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
    // Escaping comes after the entries are compared, so the counting works on the original bytes.
    out << prefix << printable(error_text(e), kShownEntryBytes);
    if (n > 1) out << " (" << n << " times)";
    out << '\n';
  }
}

std::size_t text_width(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" with its two bytes
    // counts as 1. Wide and combining characters also count as 1 each.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void TextTable::print(std::ostream& out, const std::string& indent) const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    // Rows may differ in length; the widths grow to the longest row, and shorter rows just end
    // early.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], text_width(row[i]));
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::string line = indent;
    for (std::size_t i = 0; i < rows_[r].size(); ++i) {
      const std::string& cell = rows_[r][i];
      // The width is the maximum over this column, so the unsigned subtraction can't wrap.
      std::string pad(widths[i] - text_width(cell), ' ');
      // Row 0 is the heading and stays left-aligned even if it reads as a number; below it,
      // numbers go right so that their digits line up.
      bool right = r > 0 && parse_number(cell).has_value();
      line += (i ? "  " : "") + (right ? pad + cell : cell + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
    if (r == 0) {
      std::string rule = indent;
      // The rule spans all columns found in any row, even those the heading row lacks.
      for (std::size_t i = 0; i < widths.size(); ++i)
        rule += (i ? "  " : "") + std::string(widths[i], '-');
      out << rule << '\n';
    }
  }
}

std::string online_group_text(const qid::Table& summary) {
  auto value = [&](const char* key) {
    auto it = summary.find(key);
    // A missing key shows as "-", which also isn't "1", so a summary without "complete" reports
    // "no".
    return it == summary.end() ? std::string("-") : it->second;
  };
  return value("power") + " W, day yield " + value("day_yield") +
         " kWh, every inverter answered: " + (value("complete") == "1" ? "yes" : "no");
}

}  // namespace quor_tool
