#include "base/text_format.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <ctime>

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

}  // namespace

std::string format_real(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  std::string s(buf, res.ptr);
  // Exponents get at least three digits, as the host's stream formatting writes them.
  const auto e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size()) {
    const std::size_t digits = s.size() - (e + 2);
    if (digits < 3) s.insert(e + 2, 3 - digits, '0');
  }
  return s;
}

std::string format_int(std::int64_t v) {
  return std::to_string(v);
}

std::string host_text(std::string_view host, std::uint16_t port) {
  if (host.empty()) return {};
  std::string text(host);
  text += " - ";
  text += format_int(port);
  return text;
}

// %H:%M:%S is what %X gives in the C locale, whatever locale the host has chosen.
std::string format_timestamp(std::int64_t t) {
  return format_local(t, "%Y-%m-%d %H:%M:%S");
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
