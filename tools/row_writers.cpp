/*
 * Writes rows of named text values to a stream as CSV, JSON lines or line protocol. make_writer
 * picks the writer for a format, and a write() call then emits at most one record, with the fields
 * in the column order given at construction. Values stay text all the way: JSON and line protocol
 * leave one unquoted if its column is not a text column and is_json_number accepts its spelling.
 * The writers keep a reference to the stream, so it must outlive them.
 */
#include "tools/row_writers.h"

#include <cstdio>

namespace quor_tool {
namespace {

// Null tells an absent key from an empty value, a difference the JSON writer shows. The pointer
// leads into row and is valid no longer than its entry.
const std::string* find_value(const Row& row, const std::string& key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &it->second;
}

// Quotes a field if it holds a comma, a quote or a line break, and doubles inner quotes: a"b
// becomes "a""b".
std::string csv_field(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and count
    // as a control character below.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (const char* e = line_escape(c)) {
          out += e;
        } else if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Escapes the characters that end a name in line protocol.
std::string influx_name(std::string_view s, bool is_measurement) {
  std::string out;
  for (char c : s) {
    // An equals sign ends a tag or field key but has no meaning in a measurement name, so there it
    // stays unescaped.
    if (c == ',' || c == ' ' || (!is_measurement && c == '=') || c == '\\') out += '\\';
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

// Inside quotes just the quote and the backslash need escaping. Line breaks become spaces to keep
// the record on one line.
std::string influx_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  out += '"';
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

class CsvWriter : public RowWriter {
 public:
  CsvWriter(std::ostream& out, std::vector<Column> columns)
      : out_(out), columns_(std::move(columns)) {
    // The header goes out at construction, so output without rows still names its columns.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      out_ << (i ? "," : "") << csv_field(columns_[i].key);
    }
    out_ << '\n';
  }
  void write(const Row& row) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const std::string* v = find_value(row, columns_[i].key);
      // An absent value leaves an empty field, which keeps later fields under their headers.
      out_ << (i ? "," : "") << (v ? csv_field(*v) : std::string());
    }
    out_ << '\n';
  }

 private:
  std::ostream& out_;
  std::vector<Column> columns_;
};

class JsonLinesWriter : public RowWriter {
 public:
  JsonLinesWriter(std::ostream& out, std::vector<Column> columns)
      : out_(out), columns_(std::move(columns)) {}
  void write(const Row& row) override {
    std::string line = "{";
    bool first = true;
    for (const Column& c : columns_) {
      const std::string* v = find_value(row, c.key);
      // An absent key is left out of the object, while an empty value is written as "". The first
      // column may be the absent one, so the comma depends on first and not on the position.
      if (!v) continue;
      if (!first) line += ',';
      first = false;
      line += json_string(c.key);
      line += ':';
      // Spellings such as 007 or nan are not JSON numbers and are written as strings.
      bool number = c.kind != ColumnKind::kText && is_json_number(*v);
      line += number ? *v : json_string(*v);
    }
    line += "}\n";
    out_ << line;
  }

 private:
  std::ostream& out_;
  std::vector<Column> columns_;
};

class InfluxWriter : public RowWriter {
 public:
  InfluxWriter(std::ostream& out, std::vector<Column> columns)
      : out_(out), columns_(std::move(columns)) {}
  // Drops a row that has no whole-number time or no field to report, since neither makes a usable
  // record.
  void write(const Row& row) override {
    const std::string* record = find_value(row, kRecordKey);
    const std::string* time = find_value(row, kUnixTimeKey);
    if (!time || time->empty()) return;
    std::string_view t = *time;
    // The sign is cut from the view for the digit check; the full text is written at the end.
    if (t.front() == '-') t.remove_prefix(1);
    for (char ch : t) {
      if (!is_digit(ch)) return;
    }
    // A row with record "summary" goes to quor_summary, one without a record to quor_rows.
    std::string line = influx_name("quor_" + (record ? *record : std::string("rows")), true);
    if (const std::string* serial = find_value(row, kSerialKey); serial && !serial->empty()) {
      line += ",serialnumber=" + influx_name(*serial, false);
    }
    std::string fields;
    for (const Column& c : columns_) {
      // These four already serve as measurement, tag and time, or repeat the time as text.
      if (c.key == kRecordKey || c.key == kSerialKey || c.key == kUnixTimeKey ||
          c.key == kTimestampKey) {
        continue;
      }
      const std::string* v = find_value(row, c.key);
      if (!v || v->empty()) continue;
      fields += fields.empty() ? "" : ",";
      fields += influx_name(c.key, false) + "=";
      // Numbers get no integer suffix, so 7 and 7.5 both arrive as floats and do not clash in type
      // within a field.
      fields += c.kind != ColumnKind::kText && is_json_number(*v) ? *v : influx_string(*v);
    }
    if (fields.empty()) return;
    // Nine zeros turn seconds into nanoseconds: 1700000000 becomes 1700000000000000000.
    out_ << line << ' ' << fields << ' ' << *time << "000000000\n";
  }

 private:
  std::ostream& out_;
  std::vector<Column> columns_;
};

}  // namespace

const char* line_escape(char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

// Walks the JSON number grammar with i as the position: sign, whole part, fraction, exponent.
// -0.5e3 passes; +1, .5 and 1. do not.
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero stands alone. For "01" i stops at 1 of 2, and the final length check refuses
  // it.
  if (s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

std::unique_ptr<RowWriter> make_csv_writer(std::ostream& out, std::vector<Column> columns) {
  return std::make_unique<CsvWriter>(out, std::move(columns));
}

std::unique_ptr<RowWriter> make_json_lines_writer(std::ostream& out, std::vector<Column> columns) {
  return std::make_unique<JsonLinesWriter>(out, std::move(columns));
}

std::unique_ptr<RowWriter> make_influx_writer(std::ostream& out, std::vector<Column> columns) {
  return std::make_unique<InfluxWriter>(out, std::move(columns));
}

// kCsv breaks out to the last return, so CSV is also the answer for a value outside the
// enumeration.
std::unique_ptr<RowWriter> make_writer(OutputFormat format, std::ostream& out,
                                       std::vector<Column> columns) {
  switch (format) {
    case OutputFormat::kJsonLines:
      return make_json_lines_writer(out, std::move(columns));
    case OutputFormat::kInflux:
      return make_influx_writer(out, std::move(columns));
    case OutputFormat::kCsv:
      break;
  }
  return make_csv_writer(out, std::move(columns));
}

}  // namespace quor_tool
