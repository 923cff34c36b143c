#ifndef QUOR_TOOLS_CIVIL_TIME_H_
#define QUOR_TOOLS_CIVIL_TIME_H_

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

// Turns the local time texts of one ascending series of rows back into instants. The texts carry
// no UTC offset, so the hour that is repeated when clocks go back appears twice; taking each time
// as the first instant after the previous row's keeps the two passes apart.
class LocalTimeSeries {
 public:
  std::optional<std::int64_t> next(std::string_view text);

 private:
  std::optional<std::int64_t> last_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CIVIL_TIME_H_
