#include "base/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/local_time.h"

namespace quor_inverter_driver {
namespace {

std::string format_local(std::int64_t t, const char* fmt) {
  std::tm tm{};
  if (!local_time(t, tm)) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Room for any double in the general notation with 6 digits, and for any int64.
constexpr std::size_t kNumberBuffer = 32;

// format_real into buf; the length.
std::size_t real_text(char (&buf)[kNumberBuffer], double v) {
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  // Exponents get at least three digits, as the host's stream formatting writes them.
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

void append_two_digits(std::string& out, int v) {
  if (v >= 0 && v < 10) out += '0';
  append_int(out, v);
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kExactPowers = 22;
// log10(2), to estimate the decimal exponent from the binary one.
constexpr double kLog10Of2 = 0.30102999566398120;
// How close to a half the scaled value may come before the text has to decide.
constexpr double kTieMargin = 0.4999;

// The text read back, for the values the arithmetic of real_as_written cannot settle.
double reread(double v) {
  char buf[kNumberBuffer];
  const std::size_t n = real_text(buf, v);
  double out = v;
  const auto res = std::from_chars(buf, buf + n, out);
  // Six digits never leave the range of double, but strtod would give infinity if they did.
  if (res.ec == std::errc::result_out_of_range) {
    return std::copysign(std::fabs(v) > 1 ? std::numeric_limits<double>::infinity() : 0.0, v);
  }
  return out;
}

}  // namespace

std::string format_real(double v) {
  std::string s;
  append_real(s, v);
  return s;
}

std::string format_int(std::int64_t v) {
  return std::to_string(v);
}

void append_real(std::string& out, double v) {
  // Zeros are the most common value of a row (inputs and phases a device lacks, the night).
  if (v == 0 && !std::signbit(v)) {
    out += '0';
    return;
  }
  char buf[kNumberBuffer];
  out.append(buf, real_text(buf, v));
}

void append_int(std::string& out, std::int64_t v) {
  char buf[kNumberBuffer];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Six significant digits by arithmetic: with k = 5 - floor(log10 |v|), the mantissa
// m = |v| * 10^k in [1e5, 1e6) is one correct rounding off the exact product when 10^k is exact,
// so its nearest integer is the six digits the text keeps unless m lies next to a tie. Those
// digits divided by the exact power again are the double nearest to the decimal, which is what
// reading the text gives. Everything else (near ties, far exponents) goes through the text.
double real_as_written(double v) {
  if (std::isnan(v)) return std::copysign(std::numeric_limits<double>::quiet_NaN(), v);
  const double a = std::fabs(v);
  if (a == 0 || std::isinf(a)) return v;
  // floor(log10 a) or one less.
  int e = static_cast<int>(std::floor(std::ilogb(a) * kLog10Of2));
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
    if (std::fabs(m - digits) > kTieMargin) break;
    const double out = k >= 0 ? digits / kPowersOfTen[k] : digits * kPowersOfTen[-k];
    return std::copysign(out, v);
  }
  return reread(v);
}

std::int64_t whole_number(double v) {
  // -2^63 and 2^63, both exact doubles.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  if (!(v >= kLow && v < kHigh)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string host_text(std::string_view host, std::uint16_t port) {
  if (host.empty()) return {};
  std::string text(host);
  text += " - ";
  text += format_int(port);
  return text;
}

void append_calendar_time(std::string& out, std::int64_t year, int month, int day, int hour,
                          int minute, int second) {
  append_int(out, year);
  out += '-';
  append_two_digits(out, month);
  out += '-';
  append_two_digits(out, day);
  out += ' ';
  append_two_digits(out, hour);
  out += ':';
  append_two_digits(out, minute);
  out += ':';
  append_two_digits(out, second);
}

HostTextParts split_host_text(std::string_view text) {
  constexpr std::string_view kDash = " - ";
  const std::size_t dash = text.rfind(kDash);
  if (dash == std::string_view::npos) return {text, std::nullopt};
  const std::string_view digits = text.substr(dash + kDash.size());
  std::uint16_t port = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return {text, std::nullopt};
  }
  return {text.substr(0, dash), port};
}

// %H:%M:%S is what %X gives in the C locale, whatever locale the host has chosen; the fields are
// written as strftime writes "%Y-%m-%d %H:%M:%S".
void append_timestamp(std::string& out, std::int64_t t) {
  std::tm tm{};
  if (!local_time(t, tm)) return;
  append_calendar_time(out, std::int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string format_timestamp(std::int64_t t) {
  std::string s;
  append_timestamp(s, t);
  return s;
}
std::string format_dump_time(std::int64_t t) {
  return format_local(t, "%d.%m.%Y,%H:%M:%S");
}
std::string format_clock(std::int64_t t) {
  return format_local(t, "%H:%M:%S");
}

std::string format_note(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(
      buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

}  // namespace quor_inverter_driver
