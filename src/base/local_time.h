#ifndef QUOR_BASE_LOCAL_TIME_H_
#define QUOR_BASE_LOCAL_TIME_H_

// The one place where seconds since 1970 meet the local calendar. Each function gives exactly what
// the C runtime gives (localtime_r, mktime) in the time zone of the process, but remembers what the
// runtime said: the UTC offset over a stretch of up to a day in which it does not change, and the
// midnight of the last local day asked for. A download then costs a few runtime calls per day
// instead of several per row, also with TZ unset, where every mktime would check /etc/localtime.
//
// The memory is per thread and keyed by the value of TZ: a change of TZ (setenv and tzset) is seen
// by the next call. A change of /etc/localtime while TZ is unset is not. Assumes, as every zone of
// the time zone database since 1970 does, that the offset changes at most once within 6 hours.

#include <cstdint>
#include <ctime>

namespace quor_inverter_driver {

// The broken-down local time of t, as localtime_r fills it; false (errno set by the runtime) when
// the runtime cannot convert t.
bool local_time(std::int64_t t, std::tm& tm);

// The start of t's local calendar day: t's local date at 00:00:00 converted back with the
// daylight-saving state the calendar gives that moment (mktime with tm_isdst -1). t itself when
// either conversion fails.
std::int64_t local_midnight(std::int64_t t);

// The instants [lo, hi) around t that share t's local midnight (lo <= t < hi), and that midnight:
// a caller walking through time asks again only when it leaves the range.
struct LocalDay {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::int64_t midnight = 0;
};
LocalDay local_day(std::int64_t t);

// The local calendar fields of `fields` (tm_wday, tm_yday and tm_isdst are not read; fields out of
// range are carried over as mktime does) to seconds since 1970 with the daylight-saving state of
// that date, as mktime with tm_isdst -1 gives it; -1 when the runtime cannot convert them.
std::int64_t local_seconds(const std::tm& fields);

// While one lives on a thread, the functions above read TZ there once, when it begins, instead of
// at every call: for the many conversions of one result table. TZ must not change meanwhile (the
// host does not change it while a call of the library runs); the change would not be noticed.
// Nests.
class LocalTimeBatch {
 public:
  LocalTimeBatch();
  ~LocalTimeBatch();
  LocalTimeBatch(const LocalTimeBatch&) = delete;
  LocalTimeBatch& operator=(const LocalTimeBatch&) = delete;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_BASE_LOCAL_TIME_H_
