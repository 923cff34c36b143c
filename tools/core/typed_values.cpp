#include "tools/core/typed_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quor_tool {
namespace {

namespace qid = quor_inverter_driver;

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kExactPowers = 22;

// General notation with six significant digits, the exponent with at least three digits.
std::size_t real_text(char* buf, std::size_t size, double v) {
  const auto r = std::to_chars(buf, buf + size, v, std::chars_format::general, 6);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', n));
  if (e != nullptr) {
    const std::size_t digits_at = static_cast<std::size_t>(e - buf) + 2;
    const std::size_t digits = n - digits_at;
    if (digits < 3) {
      const std::size_t pad = 3 - digits;
      std::memmove(buf + digits_at + pad, buf + digits_at, digits);
      std::memset(buf + digits_at, '0', pad);
      n += pad;
    }
  }
  return n;
}

void append_digits(std::string& out, int v, int width) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (auto n = r.ptr - buf; n < width; ++n) out += '0';
  out.append(buf, r.ptr);
}

// The text read back, for the values the arithmetic below cannot settle.
double reread(double v) {
  char buf[64];
  const std::size_t n = real_text(buf, sizeof buf, v);
  double out = v;
  std::from_chars(buf, buf + n, out);
  return out;
}

// Six significant digits: the decimal mantissa m = |v| * 10^k in [1e5, 1e6) is one correctly
// rounded operation off the exact product, so its nearest integer is the digits the text keeps
// unless m lies next to a tie; dividing those digits by the exact power again gives the double
// nearest to the decimal, which is what reading the text gives.
double six_digits(double v) {
  const double a = std::fabs(v);
  if (v == 0 || !std::isfinite(v)) return v;
  // floor(log10 a) or one less.
  int e = static_cast<int>(std::floor(std::ilogb(a) * 0.30102999566398120));
  for (int tries = 0; tries < 2; ++tries) {
    const int k = 5 - e;
    if (k > kExactPowers || k < -kExactPowers) break;
    const double m = k >= 0 ? a * kPowersOfTen[k] : a / kPowersOfTen[-k];
    if (m >= 1e6) {
      ++e;
      continue;
    }
    if (m < 1e5) break;
    const double digits = std::nearbyint(m);
    if (std::fabs(m - digits) > 0.4999) break;
    const double out = k >= 0 ? digits / kPowersOfTen[k] : digits * kPowersOfTen[-k];
    return std::copysign(out, v);
  }
  return reread(v);
}

}  // namespace

void append_value_text(std::string& out, qid::ColumnForm form, double value) {
  char buf[64];
  switch (form) {
    case qid::ColumnForm::Real:
      if (value == 0 && !std::signbit(value)) {
        out += '0';
        return;
      }
      out.append(buf, real_text(buf, sizeof buf, value));
      return;
    case qid::ColumnForm::Integer: {
      const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
      out.append(buf, r.ptr);
      return;
    }
    case qid::ColumnForm::Flag:
      out += value != 0.0 ? '1' : '0';
      return;
    case qid::ColumnForm::Time:
    case qid::ColumnForm::Text:
      break;
  }
  out += qid::driver_core::FormatColumnValue(form, value);
}

void append_local_time(std::string& out, const qid::LocalTime& t) {
  append_digits(out, t.year, 4);
  out += '-';
  append_digits(out, t.month, 2);
  out += '-';
  append_digits(out, t.day, 2);
  out += ' ';
  append_digits(out, t.hour, 2);
  out += ':';
  append_digits(out, t.minute, 2);
  out += ':';
  append_digits(out, t.second, 2);
}

double value_as_written(qid::ColumnForm form, double value) {
  switch (form) {
    case qid::ColumnForm::Real:
      return six_digits(value);
    case qid::ColumnForm::Integer:
      return static_cast<double>(static_cast<std::int64_t>(value));
    case qid::ColumnForm::Flag:
      return value != 0.0 ? 1 : 0;
    case qid::ColumnForm::Time:
    case qid::ColumnForm::Text:
      break;
  }
  return value;
}

}  // namespace quor_tool
