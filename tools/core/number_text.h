#ifndef QUOR_TOOLS_CORE_NUMBER_TEXT_H_
#define QUOR_TOOLS_CORE_NUMBER_TEXT_H_

// Number <-> text for the tool, independent of the process's locale.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace quor_tool {

// Fixed notation with the given digits after the point.
inline std::string fixed_text(double v, int digits) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("?");
}

// The whole text as a number (the library writes reals like 1234.5 or 1e+006).
inline std::optional<double> parse_number(std::string_view s) {
  double v = 0;
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_NUMBER_TEXT_H_
