/*
 * Turns one fault text into a PlantFault by cutting it from the outside in: the inverter number
 * before the first colon, then the day suffix at the end, then the kind and its value. parse_fault
 * does the cutting, and parse_value fills the fields that belong to the kind. The first part that
 * does not parse ends the work with a message in error and no fault, so a caller never gets a
 * half-filled one.
 */
#include "sim/plant_faults.h"

#include <charconv>
#include <cstdlib>
#include <cmath>

namespace quor_sim {
namespace {

// The error text of parse_fault spells this bound out as well, so the two must change together.
constexpr int kMaxDaysAgo = 731;
constexpr std::int64_t kMaxClockOffset = 86400;

// The whole text must be the number: "12x" stops at the x and fails, and a number too large for T
// fails through ec. from_chars accepts no plus sign, so a leading one is removed first.
template <typename T>
bool parse_whole(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size() && !s.empty();
}

// "HH:MM" as minutes after midnight.
std::optional<int> parse_clock_time(std::string_view s) {
  int h = 0;
  int m = 0;
  if (s.size() != 5 || s[2] != ':' || !parse_whole(s.substr(0, 2), h) ||
      !parse_whole(s.substr(3), m) || h > 23 || m > 59 || h < 0 || m < 0) {
    return std::nullopt;
  }
  return h * 60 + m;
}

bool parse_value(PlantFault& f, std::string_view kind, std::string_view value, std::string& error) {
  const bool has_value = !value.empty();
  if (kind == "off" || kind == "frozen") {
    f.kind = kind == "off" ? FaultKind::kOff : FaultKind::kFrozen;
    if (has_value) error = std::string(kind) + " takes no value";
    return !has_value;
  }
  if (kind == "dead-input") {
    f.kind = FaultKind::kDeadInput;
    if (parse_whole(value, f.input) && f.input >= 1 && f.input <= 3) return true;
    error = "dead-input needs an input 1..3";
    return false;
  }
  if (kind == "derate") {
    f.kind = FaultKind::kDerate;
    std::string text(value);
    char* end = nullptr;
    // Without a value end stays null, and the test below fails before it reads through it. With
    // "0.5x" end points at the x, which is refused too.
    f.factor = has_value ? std::strtod(text.c_str(), &end) : -1;
    if (end && *end == '\0' && std::isfinite(f.factor) && f.factor >= 0 && f.factor <= 1)
      return true;
    error = "derate needs a factor 0..1";
    return false;
  }
  if (kind == "trip") {
    f.kind = FaultKind::kTrip;
    const std::size_t dash = value.find('-');
    auto begin = parse_clock_time(value.substr(0, dash));
    auto end =
        dash == std::string_view::npos ? std::nullopt : parse_clock_time(value.substr(dash + 1));
    // A window cannot cross midnight: 22:00-02:00 gives 1320 and 120 and is refused, as is an
    // empty window.
    if (begin && end && *begin < *end) {
      f.trip_begin = *begin;
      f.trip_end = *end;
      return true;
    }
    error = "trip needs a window HH:MM-HH:MM within a day";
    return false;
  }
  if (kind == "clock") {
    f.kind = FaultKind::kClock;
    if (parse_whole(value, f.clock_s) && f.clock_s != 0 && std::abs(f.clock_s) <= kMaxClockOffset)
      return true;
    error = "clock needs an offset of seconds, +S or -S, at most a day";
    return false;
  }
  error = "unknown fault kind '" + std::string(kind) +
          "' (dead-input, derate, off, trip, frozen, clock)";
  return false;
}

}  // namespace

std::optional<PlantFault> parse_fault(std::string_view text, std::string& error) {
  PlantFault f;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !parse_whole(text.substr(0, colon), f.inverter) ||
      f.inverter < 1) {
    error = "a fault is N:KIND[=VALUE][@-D] with the inverter N from 1";
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  // "2:derate=0.5@-1" gives inverter 2, one day ago, and leaves "derate=0.5" for the split at the
  // equals sign.
  const std::size_t at = rest.rfind("@-");
  if (at != std::string_view::npos) {
    int days = 0;
    if (!parse_whole(rest.substr(at + 2), days) || days < 0 || days > kMaxDaysAgo) {
      error = "@-D needs the days before today, 0..731";
      return std::nullopt;
    }
    f.days_ago = days;
    rest = rest.substr(0, at);
  }
  const std::size_t eq = rest.find('=');
  std::string_view kind = rest.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view{} : rest.substr(eq + 1);
  // Has to be caught here: parse_value sees only an empty value and could not tell "off=" from
  // "off".
  if (eq != std::string_view::npos && value.empty()) {
    error = std::string(kind) + "= needs a value";
    return std::nullopt;
  }
  if (!parse_value(f, kind, value, error)) return std::nullopt;
  return f;
}

}  // namespace quor_sim
