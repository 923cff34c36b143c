#ifndef QUOR_TOOLS_CORE_CIVIL_TIME_H_
#define QUOR_TOOLS_CORE_CIVIL_TIME_H_

// Local calendar times as the command line and the library's result tables write them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quor_inverter_driver/records.h"

namespace quor_tool {

// The library's own calendar record; a parsed time is local time.
using CivilTime = quor_inverter_driver::DateTime;

// "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS", a real calendar date, years 1970..2037 (the
// library's time grid ends in 2038). Anything else is refused.
std::optional<CivilTime> parse_civil_time(std::string_view s);

// Seconds since 1970 of a local calendar time, or nullopt when the local time zone has no such time
// (the hour skipped when clocks go forward). An ambiguous time (the hour repeated when clocks go
// back) gives the earlier instant.
std::optional<std::int64_t> local_to_unix(const CivilTime& t);

// The local calendar fields of an instant.
CivilTime unix_to_civil(std::int64_t t);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string unix_to_local_text(std::int64_t t);

// The local calendar day that holds instant t: its date "YYYY-MM-DD" and the instants at which
// it begins and the next day begins (23, 24 or 25 hours later).
struct LocalDay {
  std::string date;
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
LocalDay local_day_of(std::int64_t t);
// The local day of a date "YYYY-MM-DD" (years 1970..2037); nullopt for another text.
std::optional<LocalDay> parse_local_day(std::string_view s);
// The day `days` days after (or before) `day`.
LocalDay shift_days(const LocalDay& day, int days);

// ISO 8601 in local time with its UTC offset, "YYYY-MM-DDTHH:MM:SS+HH:MM".
std::string unix_to_iso8601(std::int64_t t);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_CIVIL_TIME_H_
