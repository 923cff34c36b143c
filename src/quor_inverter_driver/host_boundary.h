#ifndef QUOR_INVERTER_DRIVER_HOST_BOUNDARY_H_
#define QUOR_INVERTER_DRIVER_HOST_BOUNDARY_H_

// Conversions between the host's forms (UTF-8 text, DateTime) and the library's own (Windows-1252
// byte strings, seconds since 1970).

#include <cstdint>
#include <string>
#include <string_view>

#include "quor_inverter_driver/records.h"
#include "quor_inverter_driver/result_rows.h"

namespace quor_inverter_driver {

// UTF-8 to Windows-1252. Malformed UTF-8, or any character without a Windows-1252 byte, gives the
// empty byte string, never a partial one.
std::string mk_cpp_string(std::string_view utf8);
// Windows-1252 to UTF-8. Total: the five bytes Windows-1252 leaves unassigned map to U+0081,
// U+008D, U+008F, U+0090 and U+009D, as on Windows, so every byte string converts.
std::string mk_dotnet_string(std::string_view cp1252);

// Seconds since 1970 to the local calendar fields and the UTC offset in force; all zero when the
// C runtime cannot convert the time. The one place where the facade asks for local time.
LocalTime to_local_time(std::int64_t t);
// to_local_time for many instants in (mostly) ascending order: one conversion serves every instant
// of the same local date and UTC offset.
class LocalTimes {
 public:
  LocalTime operator()(std::int64_t t);

 private:
  std::int64_t lo_ = 0;  // the instants [lo_, hi_) share day_'s date and offset
  std::int64_t hi_ = 0;
  std::int64_t day_start_ = 0;  // their 00:00:00
  LocalTime day_{};
};
// Seconds since 1970 to the local calendar fields, marked Utc.
DateTime to_host_datetime(std::int64_t t);
// Local calendar fields to seconds since 1970, with the daylight-saving state of that date.
std::int64_t from_host_datetime(const DateTime& dt);

}  // namespace quor_inverter_driver

#endif  // QUOR_INVERTER_DRIVER_HOST_BOUNDARY_H_
