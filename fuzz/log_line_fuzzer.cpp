// A log data line through the field readers, checked against an independent model of the field
// syntax: every reader must agree with the model on success, on the value and on where its cursor
// stops, must never move past the end of the line, and must take values only from the line.
//
// Input: one line as the line reader hands it out (at most 4095 bytes). The readers work on the
// NUL-terminated text, so an embedded 0x00 ends it early, as it does in the download.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "download/do_download.h"
#include "download/log_format.h"
#include "fuzz/fuzz_check.h"

using quor_inverter_driver::DATALINE;
using quor_inverter_driver::DoDownload;

namespace {

constexpr std::size_t kMaxLine = 4095;
constexpr int kLongMaxTaken = 11;    // an 11th sign-or-digit character makes the field invalid
constexpr int kDoubleMaxTaken = 20;  // likewise the 20th of a decimal field
constexpr int kColumns = 42;

enum class Kind { kLong, kDouble, kText };

// Column syntax of a data line in file order.
Kind column_kind(int column) {
  if (column == 1) return Kind::kLong;
  if (column == 42) return Kind::kText;
  if (column >= 2 && column <= 16) {
    // U, I, P, T, S of each DC input.
    const int k = (column - 2) % 5;
    return (k == 2 || k == 4) ? Kind::kLong : Kind::kDouble;
  }
  if (column >= 17 && column <= 28) {
    // U, I, P, T of each AC phase.
    return (column - 17) % 4 == 2 ? Kind::kLong : Kind::kDouble;
  }
  return column == 29 ? Kind::kDouble : Kind::kLong;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

struct Model {
  bool ok = false;
  std::size_t end = 0;  // cursor afterwards (where it started when not ok, for the separator)
  std::int32_t l = 0;
  double d = 0.0;
  std::string text;
};

std::size_t skip_blanks(const char* s, std::size_t i) {
  while (s[i] == ' ') ++i;
  return i;
}

Model model_long(const char* s, std::size_t i) {
  Model m;
  i = skip_blanks(s, i);
  const std::size_t start = i;
  int taken = 0;
  if (s[i] == '-') ++i, ++taken;
  while (is_digit(s[i]) && taken < kLongMaxTaken) ++i, ++taken;
  if (taken == kLongMaxTaken) return m;
  // At most 10 characters: the value fits 64 bits and saturates to 32.
  std::int64_t v = 0;
  for (std::size_t k = start; k < i; ++k) {
    if (is_digit(s[k])) v = v * 10 + (s[k] - '0');
  }
  if (s[start] == '-') v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) v = std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) v = std::numeric_limits<std::int32_t>::min();
  m.ok = true;
  m.l = static_cast<std::int32_t>(v);
  m.end = skip_blanks(s, i);
  return m;
}

Model model_double(const char* s, std::size_t i) {
  Model m;
  i = skip_blanks(s, i);
  const std::size_t start = i;
  int taken = 0;
  if (s[i] == '-') ++i, ++taken;
  while (is_digit(s[i]) && taken < kDoubleMaxTaken) ++i, ++taken;
  if (taken < kDoubleMaxTaken && s[i] == '.') {
    ++i;  // the point is not counted
    while (is_digit(s[i]) && taken < kDoubleMaxTaken) ++i, ++taken;
  }
  if (taken == kDoubleMaxTaken) return m;
  // Digits, at most one point and a leading minus: strtod reads exactly this text ("." and "-"
  // convert to nothing, i.e. 0.0). The process runs in the "C" locale.
  const std::string field(s + start, s + i);
  m.d = field.empty() ? 0.0 : std::strtod(field.c_str(), nullptr);
  m.ok = true;
  m.end = skip_blanks(s, i);
  return m;
}

Model model_tab(const char* s, std::size_t i) {
  Model m;
  m.end = i;
  if (s[i] == '\t') {
    m.ok = true;
    m.end = i + 1;
  } else {
    m.ok = std::strcmp(s + i, "\r\n") == 0 || std::strcmp(s + i, "\n") == 0;
  }
  return m;
}

Model model_string(const char* s, std::size_t i) {
  Model m;
  i = skip_blanks(s, i);
  while (s[i] != '\0' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t') m.text.push_back(s[i++]);
  m.ok = true;
  m.end = i;
  return m;
}

// Runs one reader at offset `at` and checks it against the model; returns the model's verdict.
struct Checker {
  const char* line;
  std::size_t length;  // up to the terminating NUL

  Model run(Kind kind, std::size_t at) const {
    const char* cursor = line + at;
    Model m;
    bool ok = false;
    switch (kind) {
      case Kind::kLong: {
        m = model_long(line, at);
        std::int32_t v = 12345;  // must be overwritten on success
        ok = DoDownload::read_long(cursor, v);
        if (ok && m.ok) QUOR_FUZZ_CHECK(v == m.l);
        break;
      }
      case Kind::kDouble: {
        m = model_double(line, at);
        double v = 12345.5;
        ok = DoDownload::read_double(cursor, v);
        if (ok && m.ok) QUOR_FUZZ_CHECK(v == m.d);
        break;
      }
      case Kind::kText: {
        m = model_string(line, at);
        std::string v = "stale";
        ok = DoDownload::read_string(cursor, v);
        if (ok && m.ok) QUOR_FUZZ_CHECK(v == m.text);
        break;
      }
    }
    QUOR_FUZZ_CHECK(ok == m.ok);
    check_cursor(cursor, m);
    return m;
  }

  Model tab(std::size_t at) const {
    const char* cursor = line + at;
    const Model m = model_tab(line, at);
    QUOR_FUZZ_CHECK(DoDownload::read_tab(cursor) == m.ok);
    check_cursor(cursor, m);
    if (!m.ok) QUOR_FUZZ_CHECK(cursor == line + at);  // a refused separator is not consumed
    return m;
  }

  void check_cursor(const char* cursor, const Model& m) const {
    QUOR_FUZZ_CHECK(cursor >= line && cursor <= line + length);
    if (m.ok) QUOR_FUZZ_CHECK(static_cast<std::size_t>(cursor - line) == m.end);
  }
};

// The record fields of columns 1 to 41 in file order, read back as doubles.
std::vector<double> numeric_fields(const DATALINE& d) {
  return {
      double(d.Zeit_orig),
      d.DC1_U,
      d.DC1_I,
      double(d.DC1_P),
      d.DC1_T,
      double(d.DC1_S),
      d.DC2_U,
      d.DC2_I,
      double(d.DC2_P),
      d.DC2_T,
      double(d.DC2_S),
      d.DC3_U,
      d.DC3_I,
      double(d.DC3_P),
      d.DC3_T,
      double(d.DC3_S),
      d.AC1_U,
      d.AC1_I,
      double(d.AC1_P),
      d.AC1_T,
      d.AC2_U,
      d.AC2_I,
      double(d.AC2_P),
      d.AC2_T,
      d.AC3_U,
      d.AC3_I,
      double(d.AC3_P),
      d.AC3_T,
      d.AC_F,
      double(d.FC_I),
      double(d.Ain1),
      double(d.Ain2),
      double(d.Ain3),
      double(d.Ain4),
      double(d.AC_S),
      double(d.Err),
      double(d.ENS_S),
      double(d.ENS_Err),
      double(d.KB_S),
      double(d.total_E),
      double(d.Iso_R),
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxLine) return 0;  // the line reader never delivers more
  // The line and its NUL in a buffer of exactly that size.
  std::vector<char> buffer(size + 1, '\0');
  if (size > 0) std::memcpy(buffer.data(), data, size);
  const Checker c{buffer.data(), std::strlen(buffer.data())};

  // Each reader on its own at the start of the line.
  c.run(Kind::kLong, 0);
  c.run(Kind::kDouble, 0);
  c.run(Kind::kText, 0);
  c.tab(0);

  // The whole line in column order, as the download reads it; stops at the first invalid field.
  std::vector<double> expected;
  std::string expected_text;
  bool line_ok = true;
  std::size_t at = 0;
  for (int column = 1; column <= kColumns && line_ok; ++column) {
    if (column > 1) {
      const Model sep = c.tab(at);
      line_ok = sep.ok;
      at = sep.end;
      if (!line_ok) break;
    }
    const Model field = c.run(column_kind(column), at);
    line_ok = field.ok;
    at = field.end;
    if (column_kind(column) == Kind::kLong) expected.push_back(field.l);
    if (column_kind(column) == Kind::kDouble) expected.push_back(field.d);
    if (column_kind(column) == Kind::kText) expected_text = field.text;
  }

  // The download's own whole-line parser must come to the same record.
  DATALINE d;
  d.ident = 7;
  d.Zeit = 99;
  d.SerialNumber = "kept";
  const bool parsed = quor_inverter_driver::parse_data_line(buffer.data(), d);
  QUOR_FUZZ_CHECK(parsed == line_ok);
  // Only the 42 columns are filled.
  QUOR_FUZZ_CHECK(d.ident == 7 && d.Zeit == 99 && d.SerialNumber == "kept" && d.AC_P == 0);
  if (parsed) {
    QUOR_FUZZ_CHECK(numeric_fields(d) == expected);
    QUOR_FUZZ_CHECK(d.Ereignis == expected_text);
    QUOR_FUZZ_CHECK(d.Ereignis.size() <= c.length);
  }
  // The parser into a row list's numbers reads the same line alike.
  quor_inverter_driver::DatalineValues v;
  std::string event;
  QUOR_FUZZ_CHECK(quor_inverter_driver::parse_data_line(buffer.data(), v, event) == parsed);
  if (parsed) {
    DATALINE from_values;
    quor_inverter_driver::DatalineList().fill(v, from_values);
    QUOR_FUZZ_CHECK(numeric_fields(from_values) == expected && event == expected_text);
  }
  return 0;
}
