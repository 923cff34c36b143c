#include "download/log_format.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "download/engine_fields.h"

namespace quor_inverter_driver {
namespace {

// Sign and digits of an integer field: 10 at most, the 11th makes the line invalid.
constexpr int kMaxIntegerChars = 10;
// Sign and digits (the point not counted) of a decimal field: 19 at most.
constexpr int kMaxDecimalChars = 19;

// Up to this many digits the mantissa is an exact double (below 2^53).
constexpr int kExactDigits = 15;
constexpr double kPowersOfTen[kMaxDecimalChars + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                                       1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13,
                                                       1e14, 1e15, 1e16, 1e17, 1e18, 1e19};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

const char* skip_blanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

// One numeric column of a row type: exactly one of the two members is set.
template <class Row>
struct Column {
  std::int32_t Row::*integer;
  double Row::*decimal;
};

// Columns 1 to 41 in file order: the numbers of the field table that the data lines carry;
// column 42 is the event text.
template <class Row>
struct LineColumns {
  static constexpr bool in_line(const EngineField<Row>& f) {
    return (f.shows & kInLog) != 0 && f.kind != FieldKind::kText;
  }
  static constexpr std::size_t kCount = count_fields<Row>(in_line);
  static_assert(kCount == kLogColumns - 1);
  static constexpr std::array<Column<Row>, kCount> kAll = [] {
    std::array<Column<Row>, kCount> out{};
    std::size_t n = 0;
    for (const auto& f : EngineFields<Row>::kAll) {
      if (in_line(f)) out[n++] = {f.whole, f.real};
    }
    return out;
  }();
};

template <class Row>
bool read_numeric_columns(const char*& s, Row& d) {
  for (const Column<Row>& c : LineColumns<Row>::kAll) {
    if (c.integer != nullptr) {
      if (!read_long(s, d.*c.integer)) return false;
    } else if (!read_double(s, d.*c.decimal)) {
      return false;
    }
    if (!read_tab(s)) return false;
  }
  return true;
}

}  // namespace

bool read_long(const char*& s, std::int32_t& l) {
  const char* p = skip_blanks(s);
  int taken = 0;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
    ++taken;
  }
  std::int64_t value = 0;  // 10 digits fit
  while (is_digit(*p) && taken <= kMaxIntegerChars) {
    value = value * 10 + (*p - '0');
    ++p;
    ++taken;
  }
  if (taken > kMaxIntegerChars) return false;
  if (negative) value = -value;
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  l = static_cast<std::int32_t>(value < kMin ? kMin : value > kMax ? kMax : value);
  s = skip_blanks(p);
  return true;
}

bool read_double(const char*& s, double& d) {
  const char* p = skip_blanks(s);
  // Sign, digits and point: the text of the conversion; the digits also make up the mantissa.
  const char* const text = p;
  int taken = 0;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fraction = 0;
  const bool negative = *p == '-';
  if (negative) {
    ++p;
    ++taken;
  }
  while (is_digit(*p) && taken <= kMaxDecimalChars) {
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    ++digits;
    ++p;
    ++taken;
  }
  if (*p == '.' && taken <= kMaxDecimalChars) {
    ++p;
    while (is_digit(*p) && taken <= kMaxDecimalChars) {
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      ++digits;
      ++fraction;
      ++p;
      ++taken;
    }
  }
  if (taken > kMaxDecimalChars) return false;
  s = skip_blanks(p);
  if (digits == 0) {
    // A lone sign or point converts to nothing.
    d = 0.0;
    return true;
  }
  if (digits <= kExactDigits) {
    // Both the mantissa and the power of ten are exact doubles, so one correctly rounded division
    // gives exactly what the full conversion gives.
    const double v = static_cast<double>(mantissa) / kPowersOfTen[fraction];
    d = negative ? -v : v;
    return true;
  }
  // from_chars ignores the locale: "230.4" is 230.4 under any LC_NUMERIC.
  double value = 0.0;
  const auto res = std::from_chars(text, p, value);
  d = res.ec == std::errc{} ? value : 0.0;
  return true;
}

bool read_tab(const char*& s) {
  if (*s == '\t') {
    ++s;
    return true;
  }
  // The end of the line is a separator too, so that missing trailing columns read as empty.
  return (s[0] == '\r' && s[1] == '\n' && s[2] == '\0') || (s[0] == '\n' && s[1] == '\0');
}

bool read_string(const char*& s, std::string& erg) {
  erg.clear();
  const char* p = skip_blanks(s);
  const char* start = p;
  while (*p != '\0' && *p != '\n' && *p != '\r' && *p != '\t') ++p;
  erg.assign(start, p);
  s = p;
  return true;
}

bool parse_data_line(const char* line, DATALINE& d) {
  const char* s = line;
  return read_numeric_columns(s, d) && read_string(s, d.Ereignis);
}

bool parse_data_line(const char* line, DatalineValues& d, std::string& event) {
  const char* s = line;
  return read_numeric_columns(s, d) && read_string(s, event);
}

}  // namespace quor_inverter_driver
