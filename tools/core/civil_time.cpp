#include "tools/core/civil_time.h"

#include <ctime>

namespace quor_tool {
namespace {

bool take_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::tm to_tm(const CivilTime& t, int isdst) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = isdst;
  return tm;
}

bool same_fields(const std::tm& a, const CivilTime& t) {
  return a.tm_year == t.year - 1900 && a.tm_mon == t.month - 1 && a.tm_mday == t.day &&
         a.tm_hour == t.hour && a.tm_min == t.minute && a.tm_sec == t.second;
}

// The instants whose local calendar fields are exactly t: none, one, or two (repeated hour).
int candidates(const CivilTime& t, std::int64_t out[2]) {
  int n = 0;
  for (int isdst : {0, 1}) {
    std::tm tm = to_tm(t, isdst);
    std::time_t v = std::mktime(&tm);
    if (v == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&v, &back) == nullptr || !same_fields(back, t)) continue;
    if (n == 1 && out[0] == v) continue;
    out[n++] = v;
  }
  if (n == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
  return n;
}

}  // namespace

std::optional<CivilTime> parse_civil_time(std::string_view s) {
  CivilTime t;
  if (s.size() != 16 && s.size() != 19) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':') return std::nullopt;
  if (!take_digits(s, 0, 4, t.year) || !take_digits(s, 5, 2, t.month) ||
      !take_digits(s, 8, 2, t.day) || !take_digits(s, 11, 2, t.hour) ||
      !take_digits(s, 14, 2, t.minute)) {
    return std::nullopt;
  }
  if (s.size() == 19 && (s[16] != ':' || !take_digits(s, 17, 2, t.second))) return std::nullopt;
  if (t.year < 1970 || t.year > 2037 || t.month < 1 || t.month > 12) return std::nullopt;
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  t.kind = quor_inverter_driver::DateTimeKind::Local;
  return t;
}

std::optional<std::int64_t> local_to_unix(const CivilTime& t) {
  std::int64_t c[2];
  if (candidates(t, c) == 0) return std::nullopt;
  return c[0];
}

CivilTime unix_to_civil(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.kind = quor_inverter_driver::DateTimeKind::Local;
  return c;
}

std::string unix_to_local_text(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&v, &tm) == nullptr) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

namespace {

// The first instant of the local day that holds t; where clocks skip midnight, the first instant
// that belongs to the day.
std::int64_t day_begin(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  const int day = tm.tm_mday;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::time_t begin = std::mktime(&tm);
  std::tm check{};
  localtime_r(&begin, &check);
  if (check.tm_mday != day) {
    // Midnight was skipped; mktime moved back into the previous day. Step forward to the day.
    while (check.tm_mday != day) {
      begin += 900;
      localtime_r(&begin, &check);
    }
  }
  return static_cast<std::int64_t>(begin);
}

}  // namespace

std::optional<LocalDay> parse_local_day(std::string_view s) {
  if (s.size() != 10) return std::nullopt;
  // Noon exists on every day, also where the clocks skip midnight.
  auto noon = parse_civil_time(std::string(s) + " 12:00");
  if (!noon) return std::nullopt;
  auto t = local_to_unix(*noon);
  if (!t) return std::nullopt;
  return local_day_of(*t);
}

LocalDay shift_days(const LocalDay& day, int days) {
  // From the middle of the day, whole days of 24 hours stay inside the day they reach, however
  // the clocks change in between.
  const std::int64_t middle = day.begin + (day.end - day.begin) / 2;
  return local_day_of(middle + std::int64_t{days} * 86400);
}

LocalDay local_day_of(std::int64_t t) {
  LocalDay d;
  d.begin = day_begin(t);
  d.end = day_begin(d.begin + 26 * 3600);
  d.date = unix_to_local_text(d.begin).substr(0, 10);
  return d;
}

std::string unix_to_iso8601(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&v, &tm) == nullptr) return {};
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string out(buf, n);
  // strftime writes the offset as +HHMM; ISO 8601's extended form wants +HH:MM.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

}  // namespace quor_tool
