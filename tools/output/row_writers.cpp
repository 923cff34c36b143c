/*
 * Each writer turns a row into one line of text and hands it to the output stream.
 * RowWriter::write() looks up the column keys in the row and passes an array of pointers to the
 * virtual write_values(), which callers with ready values can also call directly. The writers
 * prepare names or keys in their constructors and reuse a line buffer between rows. They hold the
 * stream by reference, so it must outlive them.
 */
#include "tools/output/row_writers.h"

#include "tools/core/json_text.h"

#include <cstdio>

namespace quor_tool {
namespace {

// The result points into the row and is valid only while that entry exists; nullptr tells an
// absent key from an empty text.
const std::string* find_value(const Row& row, const std::string& key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &it->second;
}

bool needs_csv_quotes(std::string_view s) {
  // A plain loop: find_first_of calls memchr once for every byte.
  for (char c : s) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void append_csv_field(std::string& out, std::string_view s) {
  if (!needs_csv_quotes(s)) {
    out += s;
    return;
  }
  // Inside the quotes a quote is doubled: the text a"b is written as "a""b".
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_field(std::string_view s) {
  std::string out;
  append_csv_field(out, s);
  return out;
}

}  // namespace

namespace {

// Escapes the characters that end a name in line protocol.
std::string influx_name(std::string_view s, bool is_measurement) {
  std::string out;
  for (char c : s) {
    // An equals sign separates key and value in tags and fields but has no such role in a
    // measurement, so there it stays unescaped.
    if (c == ',' || c == ' ' || (!is_measurement && c == '=') || c == '\\') out += '\\';
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return out;
}

void append_influx_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // A line break becomes a space, which keeps the whole row on one line.
    out += (c == '\n' || c == '\r') ? ' ' : c;
  }
  out += '"';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

class CsvWriter : public RowWriter {
 public:
  CsvWriter(std::ostream& out, std::vector<Column> columns, bool header)
      : RowWriter(std::move(columns)), out_(out) {
    if (!header) return;
    // this-> is needed: the parameter of the same name hides the method and has already been moved
    // from.
    for (std::size_t i = 0; i < this->columns().size(); ++i) {
      out_ << (i ? "," : "") << csv_field(this->columns()[i].key);
    }
    out_ << '\n';
  }
  void write_values(std::span<const std::string* const> values) override {
    line_.clear();
    for (std::size_t i = 0; i < columns().size(); ++i) {
      if (i) line_ += ',';
      // An absent value still gets its comma, so later fields stay under their headers; in the
      // output it looks the same as an empty text.
      if (const std::string* v = values[i]) append_csv_field(line_, *v);
    }
    line_ += '\n';
    out_ << line_;
  }

 private:
  std::ostream& out_;
  std::string line_;
};

class JsonLinesWriter : public RowWriter {
 public:
  JsonLinesWriter(std::ostream& out, std::vector<Column> columns)
      : RowWriter(std::move(columns)), out_(out) {
    // Keys are escaped once here, since they are the same for each row.
    for (const Column& c : this->columns()) keys_.push_back(json_string(c.key) + ':');
  }
  void write_values(std::span<const std::string* const> values) override {
    line_ = "{";
    // The index cannot decide about the comma, because leading columns may be absent and skipped.
    bool first = true;
    for (std::size_t i = 0; i < columns().size(); ++i) {
      const std::string* v = values[i];
      if (!v) continue;
      if (!first) line_ += ',';
      first = false;
      line_ += keys_[i];
      // The column kind alone is not enough: a number column whose text is no JSON number goes out
      // as a string, which keeps the line parsable.
      if (columns()[i].kind != ColumnKind::kText && is_json_number(*v)) {
        line_ += *v;
      } else {
        append_json_string(line_, *v);
      }
    }
    line_ += "}\n";
    out_ << line_;
  }

 private:
  std::ostream& out_;
  std::vector<std::string> keys_;  // "key": per column
  std::string line_;
};

class InfluxWriter : public RowWriter {
 public:
  InfluxWriter(std::ostream& out, std::vector<Column> columns)
      : RowWriter(std::move(columns)), out_(out) {
    for (const Column& c : this->columns()) {
      // These columns become the measurement, tag or time, or are left out; an empty entry in
      // fields_ tells write_values() to pass over them. The entries stay aligned with the columns
      // by index.
      const bool tag_or_time = c.key == kRecordKey || c.key == kSerialKey ||
                               c.key == kUnixTimeKey || c.key == kTimestampKey;
      fields_.push_back(tag_or_time ? std::string() : influx_name(c.key, false) + "=");
    }
  }
  void write_values(std::span<const std::string* const> values) override {
    const std::size_t n = columns().size();
    // The three entries after the columns come in the order that write() appends them: record,
    // unix_time, serial number.
    const std::string* record = values[n];
    const std::string* time = values[n + 1];
    if (!time || time->empty()) return;
    std::string_view t = *time;
    if (t.front() == '-') t.remove_prefix(1);
    // The time is later extended as text, so a value such as 1.5 or 1e9 cannot be used and its row
    // is skipped.
    for (char ch : t) {
      if (!is_digit(ch)) return;
    }
    line_ = influx_name("quor_" + (record ? *record : std::string("rows")), true);
    if (const std::string* serial = values[n + 2]; serial && !serial->empty()) {
      // The escaped tag is kept while the serial number repeats. serial_ starts empty and empty
      // serials never get here, so the first one always builds its tag.
      if (*serial != serial_) {
        serial_ = *serial;
        serial_tag_ = ",serialnumber=" + influx_name(*serial, false);
      }
      line_ += serial_tag_;
    }
    line_ += ' ';
    // The length before the fields serves twice: a longer line means that a comma is due, and an
    // unchanged one means that no field was written.
    const std::size_t fields_at = line_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (fields_[i].empty()) continue;
      const std::string* v = values[i];
      if (!v || v->empty()) continue;
      if (line_.size() > fields_at) line_ += ',';
      line_ += fields_[i];
      if (columns()[i].kind != ColumnKind::kText && is_json_number(*v)) {
        line_ += *v;
      } else {
        append_influx_string(line_, *v);
      }
    }
    if (line_.size() == fields_at) return;
    line_ += ' ';
    line_ += *time;
    // Nine zeros turn seconds into nanoseconds without arithmetic: 1700000000 becomes
    // 1700000000000000000.
    line_ += "000000000\n";
    out_ << line_;
  }

 private:
  std::ostream& out_;
  std::vector<std::string> fields_;  // "name=" per column, empty for the tag and time columns
  std::string serial_;               // the last serial number and its tag
  std::string serial_tag_;
  std::string line_;
};

}  // namespace

RowWriter::RowWriter(std::vector<Column> columns) : columns_(std::move(columns)) {}

void RowWriter::write(const Row& row) {
  // The pointers refer to this row only; clearing keeps the capacity, so further rows need no new
  // allocation.
  scratch_.clear();
  for (const Column& c : columns_) scratch_.push_back(find_value(row, c.key));
  // write_values() finds these by position after the columns, so their order must match the
  // indexes used there.
  for (const char* key : {kRecordKey, kUnixTimeKey, kSerialKey}) {
    scratch_.push_back(find_value(row, key));
  }
  write_values(scratch_);
}

std::unique_ptr<RowWriter> make_csv_writer(std::ostream& out, std::vector<Column> columns,
                                           bool header) {
  return std::make_unique<CsvWriter>(out, std::move(columns), header);
}

std::unique_ptr<RowWriter> make_json_lines_writer(std::ostream& out, std::vector<Column> columns) {
  return std::make_unique<JsonLinesWriter>(out, std::move(columns));
}

std::unique_ptr<RowWriter> make_influx_writer(std::ostream& out, std::vector<Column> columns) {
  return std::make_unique<InfluxWriter>(out, std::move(columns));
}

std::unique_ptr<RowWriter> make_writer(OutputFormat format, std::ostream& out,
                                       std::vector<Column> columns, bool header) {
  // CSV is handled after the switch, so the function returns a writer on every path; only that one
  // uses header.
  switch (format) {
    case OutputFormat::kJsonLines:
      return make_json_lines_writer(out, std::move(columns));
    case OutputFormat::kInflux:
      return make_influx_writer(out, std::move(columns));
    case OutputFormat::kCsv:
      break;
  }
  return make_csv_writer(out, std::move(columns), header);
}

}  // namespace quor_tool
