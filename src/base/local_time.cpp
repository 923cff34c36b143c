#include "base/local_time.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quor_inverter_driver {
namespace {

constexpr std::int64_t kDay = 86400;
// The runtime is asked at least this often inside a stretch: the offset changes at most once in it.
constexpr std::int64_t kProbeStep = 6 * 3600;
// Two instants with the same local time lie at most this far apart (offsets run from -12 to +14
// hours).
constexpr std::int64_t kMaxOffsetSpread = 26 * 3600;
// Beyond this the calendar arithmetic could overflow; the runtime decides there.
constexpr std::int64_t kMaxYear = 100'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

bool same_zone_text(const char* a, const char* b) {
  if (a == b) return true;
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// What localtime_r says about the zone at an instant, apart from the calendar fields.
struct ZoneState {
  long gmtoff = 0;
  int isdst = 0;
  const char* zone = nullptr;

  static ZoneState of(const std::tm& tm) { return {tm.tm_gmtoff, tm.tm_isdst, tm.tm_zone}; }
  bool operator==(const ZoneState& o) const {
    return gmtoff == o.gmtoff && isdst == o.isdst && same_zone_text(zone, o.zone);
  }
};

bool runtime_local(std::int64_t t, std::tm& tm) {
  const auto tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, &tm) != nullptr;
}

bool runtime_state(std::int64_t t, ZoneState& state) {
  std::tm tm{};
  if (!runtime_local(t, tm)) return false;
  state = ZoneState::of(tm);
  return true;
}

// The broken-down time of t in a zone state, as the runtime gives it.
void fill(std::int64_t t, const ZoneState& zs, std::tm& tm) {
  const std::int64_t local = t + zs.gmtoff;
  const std::int64_t days = floor_div(local, kDay);
  const std::int64_t secs = local - days * kDay;
  std::int64_t y = 0;
  std::int64_t m = 0;
  std::int64_t d = 0;
  civil_from_days(days, y, m, d);
  tm.tm_sec = static_cast<int>(secs % 60);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_wday = static_cast<int>(days - floor_div(days + 4, 7) * 7 + 4);  // 1970-01-01: Thursday
  tm.tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
  tm.tm_isdst = zs.isdst;
  tm.tm_gmtoff = zs.gmtoff;
  tm.tm_zone = zs.zone;
}

bool same_fields(const std::tm& a, const std::tm& b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
         a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
         a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && ZoneState::of(a) == ZoneState::of(b);
}

// [lo, hi): UTC instants with one zone state.
struct Stretch {
  bool valid = false;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  ZoneState zs;
};

// [lo, hi): UTC instants of one local date, and that date's midnight.
struct DayMemo {
  bool valid = false;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::int64_t midnight = 0;
};

// A local date (days since 1970) on which every local time has exactly one instant, and the
// offset that gives it.
struct DateMemo {
  bool valid = false;
  std::int64_t days = 0;
  long gmtoff = 0;
};

// What is known about the instants of one UTC day: up to two stretches and two local dates that
// overlap it (a local date that is not a UTC date overlaps two UTC days, and each of those another
// local date).
template <typename Memo>
struct TwoWays {
  Memo way[2];
  int next = 0;

  const Memo* find(std::int64_t t) const {
    for (const Memo& m : way) {
      if (m.valid && t >= m.lo && t < m.hi) return &m;
    }
    return nullptr;
  }
  // Replaces what belongs to another day of the same slot first.
  void put(std::int64_t day_start, const Memo& memo) {
    for (Memo& m : way) {
      if (!m.valid || m.hi <= day_start || m.lo >= day_start + kDay) {
        m = memo;
        return;
      }
    }
    way[next] = memo;
    next ^= 1;
  }
};

struct Slot {
  TwoWays<Stretch> stretches;
  TwoWays<DayMemo> days;
};
// Enough slots for the days of a long download, so that the inverters of a group, processed one
// after the other, find the days the first one learnt.
constexpr std::size_t kSlots = 1024;  // 2.8 years, about 180 KB per thread

struct Memory {
  bool ready = false;
  bool tz_set = false;
  std::string tz;
  std::vector<Slot> slots;
  DateMemo date;

  Slot& slot_of(std::int64_t t) {
    const auto day = static_cast<std::uint64_t>(floor_div(t, kDay));
    return slots[static_cast<std::size_t>(day % kSlots)];
  }
  // Files a stretch or a local date under every UTC day it touches.
  template <typename Memo>
  void remember(TwoWays<Memo> Slot::*field, const Memo& memo) {
    for (std::int64_t d = floor_div(memo.lo, kDay); d <= floor_div(memo.hi - 1, kDay); ++d) {
      (slot_of(d * kDay).*field).put(d * kDay, memo);
    }
  }
};

// Open LocalTimeBatch objects on this thread.
thread_local int batch_depth = 0;

// The memory for the current value of TZ; anything remembered under another value is dropped.
Memory& memory() {
  thread_local Memory mem;
  if (batch_depth > 0 && mem.ready) return mem;
  const char* tz = std::getenv("TZ");
  const bool tz_set = tz != nullptr;
  if (!mem.ready || tz_set != mem.tz_set || (tz_set && mem.tz != tz)) {
    ::tzset();
    mem = Memory{};
    mem.slots.resize(kSlots);
    mem.ready = true;
    mem.tz_set = tz_set;
    if (tz_set) mem.tz = tz;
  }
  return mem;
}

// The first instant in (a, b] whose state equals (`equal`) or differs from `ref`; the state at a
// is the opposite. One change lies in between. False when the runtime fails on the way.
bool first_instant(std::int64_t a, std::int64_t b, const ZoneState& ref, bool equal,
                   std::int64_t& out) {
  while (b - a > 1) {
    const std::int64_t mid = a + (b - a) / 2;
    ZoneState zs;
    if (!runtime_state(mid, zs)) return false;
    if ((zs == ref) == equal) {
      b = mid;
    } else {
      a = mid;
    }
  }
  out = b;
  return true;
}

// The stretch of one state around t within t's local day, from the runtime; tm gets t's time.
// Invalid when the runtime fails anywhere on the way (tm is then valid only if true is returned).
bool learn_stretch(std::int64_t t, std::tm& tm, Stretch& stretch) {
  stretch.valid = false;
  if (!runtime_local(t, tm)) return false;
  const ZoneState ref = ZoneState::of(tm);
  std::tm check{};
  fill(t, ref, check);
  if (!same_fields(check, tm)) return true;  // a zone the arithmetic does not model

  // Probes over t's local day, t among them, in ascending order.
  const std::int64_t start = floor_div(t + ref.gmtoff, kDay) * kDay - ref.gmtoff;
  constexpr int kProbes = static_cast<int>(kDay / kProbeStep) + 2;
  std::int64_t at[kProbes];
  ZoneState st[kProbes];
  int n = 0;
  int self = -1;
  for (std::int64_t p = start;; p += kProbeStep) {
    const std::int64_t probe = p < start + kDay ? p : start + kDay - 1;
    if (self < 0 && t <= probe) {
      self = n;
      at[n] = t;
      st[n++] = ref;
    }
    if (probe != t) {
      at[n] = probe;
      if (!runtime_state(probe, st[n++])) return true;
    }
    if (probe == start + kDay - 1) break;
  }

  int k = self;
  while (k > 0 && st[k - 1] == ref) --k;
  std::int64_t lo = at[0];
  if (k > 0 && !first_instant(at[k - 1], at[k], ref, true, lo)) return true;
  k = self;
  while (k < n - 1 && st[k + 1] == ref) ++k;
  std::int64_t hi = start + kDay;
  if (k < n - 1 && !first_instant(at[k], at[k + 1], ref, false, hi)) return true;
  stretch = Stretch{true, lo, hi, ref};
  return true;
}

bool remembered_local_time(Memory& mem, std::int64_t t, std::tm& tm) {
  if (const Stretch* known = mem.slot_of(t).stretches.find(t)) {
    fill(t, known->zs, tm);
    return true;
  }
  Stretch learnt;
  if (!learn_stretch(t, tm, learnt)) return false;
  if (learnt.valid) mem.remember(&Slot::stretches, learnt);
  return true;
}

// Whether every local time of the local date `days` has exactly one instant, all with one
// offset: the offset is then the same over every instant that could carry such a local time.
bool one_offset_around(std::int64_t days, long& gmtoff) {
  const std::int64_t from = days * kDay - kMaxOffsetSpread - kMaxOffsetSpread;
  const std::int64_t to = (days + 1) * kDay + kMaxOffsetSpread + kMaxOffsetSpread;
  ZoneState first;
  if (!runtime_state(from, first)) return false;
  for (std::int64_t p = from + kProbeStep;; p += kProbeStep) {
    const std::int64_t probe = p < to ? p : to;
    ZoneState zs;
    if (!runtime_state(probe, zs) || zs.gmtoff != first.gmtoff) return false;
    if (probe == to) break;
  }
  gmtoff = first.gmtoff;
  return true;
}

std::int64_t runtime_seconds(const std::tm& fields) {
  std::tm tm = fields;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace

bool local_time(std::int64_t t, std::tm& tm) {
  return remembered_local_time(memory(), t, tm);
}

LocalDay local_day(std::int64_t t) {
  Memory& mem = memory();
  if (const DayMemo* known = mem.slot_of(t).days.find(t)) {
    return {known->lo, known->hi, known->midnight};
  }
  // Only t itself is known to have the answer until the day is learnt.
  const LocalDay alone{t, t < std::numeric_limits<std::int64_t>::max() ? t + 1 : t, t};
  std::tm tm{};
  if (!remembered_local_time(mem, t, tm)) return alone;
  tm.tm_sec = 0;
  tm.tm_min = 0;
  tm.tm_hour = 0;
  // Let the calendar decide the daylight-saving state of midnight itself: the state of t is wrong
  // for midnight on the days the clocks change, and would split such a day in two.
  tm.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&tm);
  if (midnight == static_cast<std::time_t>(-1)) return alone;
  const Stretch* stretch = mem.slot_of(t).stretches.find(t);
  if (stretch == nullptr) return {alone.lo, alone.hi, static_cast<std::int64_t>(midnight)};
  // Every instant of the same stretch and local date has this midnight.
  const long off = stretch->zs.gmtoff;
  const std::int64_t date_start = floor_div(t + off, kDay) * kDay - off;
  DayMemo day;
  day.lo = date_start > stretch->lo ? date_start : stretch->lo;
  day.hi = date_start + kDay < stretch->hi ? date_start + kDay : stretch->hi;
  day.midnight = static_cast<std::int64_t>(midnight);
  day.valid = true;
  mem.remember(&Slot::days, day);
  return {day.lo, day.hi, day.midnight};
}

std::int64_t local_midnight(std::int64_t t) {
  return local_day(t).midnight;
}

std::int64_t local_seconds(const std::tm& fields) {
  Memory& mem = memory();
  const std::int64_t year = std::int64_t{fields.tm_year} + 1900 + floor_div(fields.tm_mon, 12);
  if (year > kMaxYear || year < -kMaxYear) return runtime_seconds(fields);
  const std::int64_t month = fields.tm_mon - floor_div(fields.tm_mon, 12) * 12;
  const std::int64_t local = (days_from_civil(year, month + 1, 1) + fields.tm_mday - 1) * kDay +
                             std::int64_t{fields.tm_hour} * 3600 +
                             std::int64_t{fields.tm_min} * 60 + fields.tm_sec;
  const std::int64_t days = floor_div(local, kDay);
  if (!mem.date.valid || mem.date.days != days) {
    long gmtoff = 0;
    // Near a change of the offset a local time may have two instants or none: the runtime
    // chooses there.
    if (!one_offset_around(days, gmtoff)) return runtime_seconds(fields);
    mem.date = DateMemo{true, days, gmtoff};
  }
  return local - mem.date.gmtoff;
}

LocalTimeBatch::LocalTimeBatch() {
  memory();  // TZ as it is now
  ++batch_depth;
}

LocalTimeBatch::~LocalTimeBatch() {
  --batch_depth;
}

}  // namespace quor_inverter_driver
