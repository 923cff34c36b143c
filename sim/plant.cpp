/*
 * Computes a simulated solar plant and serves it on local ports. Power, rows and row times are
 * worked out from the inverter's configuration, the instant and the process's time zone, with
 * hashes in place of random state, so the same instant gives the same row again. Plant::start
 * builds one web and one online server per inverter, fills their logs on several threads and,
 * unless the clock is fixed, starts a thread that refreshes them every second. A refresh appends
 * only the rows due since the last one; refresh_mutex_ guards that work, while mutex_ guards the
 * stop flag.
 */
#include "sim/plant.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

namespace quor_sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::int64_t kDay = 86400;
constexpr double kSolarNoon = 12.3;      // hours of local standard time
constexpr double kDayLengthSwing = 4.2;  // hours around 12 between the solstices
constexpr double kEfficiency = 0.955;    // DC to AC
constexpr double kRating = 0.92;         // AC limit as a share of the peak DC power
constexpr double kCloudStep = 1500;      // seconds between the knots of the cloud noise
constexpr int kGapDayModulus = 3;        // the gap falls on every third day
constexpr double kGapStart = 11.5;       // hours of local standard time
constexpr double kGapEnd = 13.5;
constexpr double kEventHour = 12.0;
constexpr int kEventOffset = 7;  // seconds after the full hour, off the rows' period
constexpr std::int16_t kFaultCode = 17;
constexpr std::int32_t kStatusFeeding = 28;
constexpr std::int32_t kStatusWaiting = 8;
constexpr int kDayEnergyStep = 60;  // seconds per step when the day energy is summed up
constexpr auto kRefreshPeriod = std::chrono::seconds(1);
constexpr std::size_t kMaxFillThreads = 8;

// A hash of two numbers into [0, 1): the source of all chance in the plant.
double unit_hash(std::uint64_t a, std::uint64_t b) {
  // Nothing here keeps state, so the result depends on a and b alone. Changing a constant or a
  // shift changes the weather and the wobble of the rows already computed for past instants.
  std::uint64_t x = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 33;
  // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2 to the power
  // 53, so the result stays below 1.
  return static_cast<double>(x >> 11) / 9007199254740992.0;
}

// Smooth noise in [0, 1) over time, knots kCloudStep apart.
double smooth_noise(std::uint64_t seed, double t) {
  // Floor rather than truncation keeps f in [0, 1) for negative times too.
  double k = std::floor(t / kCloudStep);
  double f = t / kCloudStep - k;
  auto knot = static_cast<std::uint64_t>(static_cast<std::int64_t>(k));
  double a = unit_hash(seed, knot);
  double b = unit_hash(seed, knot + 1);
  // The cosine weight goes from 0 to 1 with a flat slope at both knots, so the curve has no kinks.
  // At t = 2250, k is 1, f is 0.5 and w is 0.5: the mean of knots 1 and 2.
  double w = (1 - std::cos(f * kPi)) / 2;
  return a + (b - a) * w;
}

// v rounded to 1/scale; dividing by the scale gives the double nearest to the decimal.
double round_to(double v, double scale) {
  return std::round(v * scale) / scale;
}

// Local standard time of an instant (daylight saving taken out), as seconds since 1970.
struct SunClock {
  std::int64_t standard = 0;
  // Counted from 0 on 1 January, taken from the civil date and not from `standard`.
  int year_day = 0;
  double hour = 0;
  std::int64_t day = 0;  // days since 1970 in local standard time
};

SunClock sun_clock(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  SunClock c;
  // tm_gmtoff includes the daylight-saving hour, so it is taken off again; the sun's course then
  // has no jump on the days the clocks change.
  c.standard = t + tm.tm_gmtoff - (tm.tm_isdst > 0 ? 3600 : 0);
  // Division rounding down: plain integer division would put -1 into day 0, whereas this gives -1,
  // so `hour` stays within 0 to 24 before 1970 as well.
  c.day = c.standard >= 0 ? c.standard / kDay : (c.standard - kDay + 1) / kDay;
  c.hour = static_cast<double>(c.standard - c.day * kDay) / 3600.0;
  c.year_day = tm.tm_yday;
  return c;
}

// Runs from -1 to 1 over the year: 0 at day 80, highest about day 171.
double season(int year_day) {
  return std::sin(2 * kPi * (year_day - 80) / 365.0);
}

// Share of the clear-sky noon power at this hour; 0 while the sun is down.
double sun_shape(const SunClock& c) {
  // The day is 7.8 to 16.2 hours long. With season at 1, the sun rises at 12.3 - 8.1 = 4.2 and
  // sets at 20.4, and strength is 1; with season at -1, strength falls to 0.42.
  double length = 12 + kDayLengthSwing * season(c.year_day);
  double rise = kSolarNoon - length / 2;
  // Returning here also keeps the sine below from going negative, for which pow with the exponent
  // 1.3 would give NaN.
  if (c.hour <= rise || c.hour >= rise + length) return 0;
  double strength = 0.42 + 0.58 * (1 + season(c.year_day)) / 2;
  return strength * std::pow(std::sin(kPi * (c.hour - rise) / length), 1.3);
}

// 1 for a clear sky, down to about 0.1 under thick clouds. The clouds are the plant's: every
// inverter sees the same, and another plant seed brings other weather (the default seed keeps
// the weather it always had).
double cloud_factor(const PlantInverterConfig& s, std::int64_t t, const SunClock& c) {
  // 0 for the default seed, so the XORs below leave the three constants as they are.
  const std::uint64_t weather = s.plant_seed - PlantOptions{}.seed;
  double cloudiness = std::pow(unit_hash(0xC10D ^ weather, static_cast<std::uint64_t>(c.day)), 1.5);
  double passing = smooth_noise(0xC10E ^ weather, static_cast<double>(t));
  // Tripling the time puts the knots 500 seconds apart, for quicker changes than `passing` has.
  double local = smooth_noise(0xC10F ^ weather, static_cast<double>(t) * 3);
  // Cloudiness, passing and local at 0.5 each give a shade of 0.28 and a factor of 0.72. The shade
  // can reach about 1.125, hence the clamp.
  double shade = cloudiness * (0.6 * passing + 0.3 * local) * 1.25;
  return std::clamp(1 - shade, 0.1, 1.0);
}

// A gap only leaves out periodic rows; plant_power does not look at it, so the day energy keeps
// growing through it.
bool in_gap(const PlantInverterConfig& s, const SunClock& c) {
  return s.gap && c.day % kGapDayModulus == 1 && c.hour >= kGapStart && c.hour < kGapEnd;
}

double dc_power(const PlantInverterConfig& s, std::int64_t t) {
  SunClock c = sun_clock(t);
  double shape = sun_shape(c);
  if (shape <= 0) return 0;
  return s.peak_w * shape * cloud_factor(s, t, c);
}

// Local midnight `days` days before the day of t.
std::int64_t midnight_before(std::int64_t t, int days) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&v, &tm);
  // mktime carries a day of 0 or less back into the month before. Counting calendar days instead
  // of subtracting multiples of 86400 keeps the result at midnight across a clock change, and
  // tm_isdst = -1 makes mktime work out the offset for that date.
  tm.tm_mday -= days;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::int64_t event_time_of_day(std::int64_t day) {
  // The event instant in standard time; the offset back to UTC is that of the same instant.
  std::int64_t standard = day * kDay + static_cast<std::int64_t>(kEventHour * 3600) + kEventOffset;
  std::int64_t guess = standard;
  // Each pass moves the guess by the error of its standard time. At UTC+1 the first guess reads
  // 13:00:07, so it goes back an hour; the second pass then adds 0, or corrects the guess if the
  // first step crossed a change of offset.
  for (int i = 0; i < 2; ++i) guess += standard - sun_clock(guess).standard;
  return guess;
}

bool is_event_time(const PlantInverterConfig& s, std::int64_t t) {
  return s.event && event_time_of_day(sun_clock(t).day) == t;
}

// The first matching fault in configuration order wins. A fault has a start but no end, so once
// begun it stays. The pointer leads into s.faults and is good only as long as that vector is
// unchanged.
const PlantInverterConfig::ActiveFault* active_fault(const PlantInverterConfig& s, FaultKind kind,
                                                     std::int64_t t) {
  for (const PlantInverterConfig::ActiveFault& f : s.faults) {
    if (f.fault.kind == kind && t >= f.from) return &f;
  }
  return nullptr;
}

// The instant `minutes` after local midnight `midnight` on the clock (a daylight-saving change
// that day moves it by the hour, as a wall clock does).
std::int64_t local_instant(std::int64_t midnight, int minutes) {
  std::time_t v = static_cast<std::time_t>(midnight);
  std::tm tm{};
  localtime_r(&v, &tm);
  // 1440 minutes become hour 24, which mktime turns into the next day's midnight, so a window can
  // reach to the end of the day.
  tm.tm_hour = minutes / 60;
  tm.tm_min = minutes % 60;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

bool tripped(const PlantInverterConfig& s, std::int64_t t) {
  const PlantInverterConfig::ActiveFault* f = active_fault(s, FaultKind::kTrip, t);
  if (!f) return false;
  const std::int64_t midnight = midnight_before(t, 0);
  // The start belongs to the window, the end does not.
  return t >= local_instant(midnight, f->fault.trip_begin) &&
         t < local_instant(midnight, f->fault.trip_end);
}

// The instants of the trips' FAIL events in [from, to]: each window's start, in daylight.
std::vector<std::int64_t> trip_event_times(const PlantInverterConfig& s, std::int64_t from,
                                           std::int64_t to) {
  std::vector<std::int64_t> times;
  if (s.faults.empty()) return times;
  // A day has 23 or 25 hours when the clocks change. Going 36 hours on from midnight lands well
  // inside the next day in either case, and midnight_before takes it back to that day's start.
  for (std::int64_t m = midnight_before(from, 0); m <= to; m = midnight_before(m + 36 * 3600, 0)) {
    // The fault is looked up at about noon of the day; the check of f->from below then drops an
    // event that comes before the fault's start.
    const PlantInverterConfig::ActiveFault* f = active_fault(s, FaultKind::kTrip, m + kDay / 2);
    if (!f) continue;
    std::int64_t e = local_instant(m, f->fault.trip_begin) + kEventOffset;
    if (e >= from && e <= to && e >= f->from && sun_shape(sun_clock(e)) > 0) times.push_back(e);
  }
  return times;
}

// The DC input (0..2) that delivers nothing at t, or -1.
int dead_input(const PlantInverterConfig& s, std::int64_t t) {
  const PlantInverterConfig::ActiveFault* f = active_fault(s, FaultKind::kDeadInput, t);
  // Configured inputs count from 1, the result from 0. An input the inverter does not have gives
  // -1, so the fault has no effect.
  return f && f->fault.input <= s.strings ? f->fault.input - 1 : -1;
}

}  // namespace

// The inverter's own clock: seconds since its clock_zero, plus the error of a clock fault. Log
// times use this clock, while the computations use the real instant t.
std::int64_t plant_clock(const PlantInverterConfig& s, std::int64_t t) {
  const PlantInverterConfig::ActiveFault* f = active_fault(s, FaultKind::kClock, t);
  return t - s.clock_zero + (f ? f->fault.clock_s : 0);
}

bool plant_off(const PlantInverterConfig& s, std::int64_t t) {
  return active_fault(s, FaultKind::kOff, t) != nullptr;
}

// Traits repeat every four inverters: the second of each group has the log gap, the third the
// daily event and the online fault, the fourth three DC inputs instead of two.
std::vector<PlantInverterConfig> plant_inverters(const PlantOptions& o) {
  static constexpr double kPeaks[] = {4600, 5000, 3800, 6200};
  static constexpr int kPeriods[] = {300, 600, 300, 900};
  std::vector<PlantInverterConfig> configs;
  const std::int64_t now = o.fixed_clock.value_or(static_cast<std::int64_t>(std::time(nullptr)));
  for (int i = 0; i < o.inverters; ++i) {
    PlantInverterConfig s;
    s.serial = std::to_string(100123401 + i);
    s.name = "Roof " + std::to_string(i + 1);
    // Addresses run from 1 to 250 and then repeat: the 251st inverter has address 1 again.
    s.bus_address = static_cast<std::uint8_t>(i % 250 + 1);
    // i / 4 is an integer division, so each further group of four is 2 % larger: i = 5 gives 5000
    // * 1.02 = 5100 W.
    s.peak_w = kPeaks[i % 4] * (1 + 0.02 * (i / 4));
    s.strings = i % 4 == 3 ? 3 : 2;
    s.log_period_s = o.log_period_s > 0 ? o.log_period_s : kPeriods[i % 4];
    // Between 13 and 72 seconds, so that the inverters do not all log at the same instant.
    s.log_phase_s = static_cast<int>(unit_hash(o.seed, static_cast<std::uint64_t>(i)) * 60) + 13;
    // Commissioned between one and three years ago, as the internal clocks show.
    s.clock_zero = 1700000000 - static_cast<std::int64_t>(i) * 2345678;
    s.gap = i % 4 == 1;
    s.event = i % 4 == 2;
    s.online_fault = i % 4 == 2;
    s.seed = o.seed + static_cast<std::uint32_t>(i) * 7919u;
    s.plant_seed = o.seed;
    for (const PlantFault& f : o.faults) {
      if (f.inverter != i + 1) continue;
      // The start is fixed here, once, and does not move along as days pass. Without days_ago the
      // fault has the smallest possible start and so applies at any time.
      s.faults.push_back({f, f.days_ago ? midnight_before(now, *f.days_ago)
                                        : std::numeric_limits<std::int64_t>::min()});
    }
    configs.push_back(std::move(s));
  }
  return configs;
}

double plant_power(const PlantInverterConfig& s, std::int64_t t) {
  if (tripped(s, t) || plant_off(s, t)) return 0;
  const double live = dead_input(s, t) >= 0 ? (s.strings - 1.0) / s.strings : 1.0;
  const PlantInverterConfig::ActiveFault* derate = active_fault(s, FaultKind::kDerate, t);
  // The derating comes after the limit and so lowers the limit too: with a 5000 W peak the cap is
  // 4600 W, and a factor of 0.5 leaves at most 2300 W.
  return std::min(dc_power(s, t) * live * kEfficiency, s.peak_w * kRating) *
         (derate ? derate->fault.factor : 1.0);
}

LogRow plant_row(const PlantInverterConfig& s, std::int64_t t) {
  if (const PlantInverterConfig::ActiveFault* f = active_fault(s, FaultKind::kFrozen, t)) {
    // The values of the last row before the fault, under the time of this one.
    std::vector<std::int64_t> before;
    // Subtracting three days from the start of an undated fault would overflow. Such a fault, like
    // one with no row in the three days before it, yields a default row that carries only the
    // time.
    if (f->from > std::numeric_limits<std::int64_t>::min() + 3 * kDay)
      before = plant_row_times(s, f->from - 3 * kDay, f->from - 1);
    // The recursive call asks for an instant before f->from, where this fault does not apply yet.
    LogRow r = before.empty() ? LogRow{} : plant_row(s, before.back());
    r.time = static_cast<std::int32_t>(plant_clock(s, t));
    r.event.clear();
    return r;
  }
  LogRow r;
  r.time = static_cast<std::int32_t>(plant_clock(s, t));
  double ac = plant_power(s, t);
  // DC is derived back from AC, so the limit, derating, trips and dead inputs show on both sides
  // alike.
  double dc = ac / kEfficiency;
  double load = s.peak_w > 0 ? dc / s.peak_w : 0;
  double wobble = unit_hash(s.seed, static_cast<std::uint64_t>(t));
  const int dead = dead_input(s, t);
  const int live = s.strings - (dead >= 0 ? 1 : 0);
  for (int k = 0; k < s.strings && k < 3; ++k) {
    LogRow::Dc& d = r.dc[static_cast<std::size_t>(k)];
    // The live inputs share the DC power. With two of them the deviations are equal and opposite,
    // so their sum stays dc.
    double p = k == dead ? 0 : dc / live * (1 + 0.03 * (k - 0.5) * (wobble - 0.5));
    // The voltage climbs until the load reaches 0.2, then sinks slightly: 409 V at load 0.5 and
    // wobble 0. It never comes near 0, so the division below needs no check.
    d.u = round_to(330 + 85 * std::min(1.0, 5 * load) - 12 * load + 3 * wobble, 10);
    // In mA: 2000 W at 400 V give 5000. plant_online_values divides by 1000 to get back to A.
    d.i = std::round(p / d.u * 1000);
    d.p = static_cast<std::int32_t>(std::lround(p));
    d.t = round_to(18 + 30 * load, 10);
    d.s = p > 0 ? 1 : 0;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    LogRow::Ac& a = r.ac[k];
    // The phases get 1 % less, an even third and 1 % more: 3000 W become 990, 1000 and 1010.
    double p = ac / 3 * (1 + 0.01 * (static_cast<double>(k) - 1));
    a.u = round_to(229 + 2 * k + 2 * wobble, 10);
    a.i = std::round(p / a.u * 1000);
    a.p = static_cast<std::int32_t>(std::lround(p));
    a.t = round_to(22 + 28 * load, 10);
  }
  r.ac_f = round_to(49.98 + 0.04 * wobble, 100);
  r.fc_i = 2 + static_cast<std::int32_t>(wobble * 3);
  r.ac_s = ac > 0 ? kStatusFeeding : kStatusWaiting;
  r.ens_s = 1;
  // The subtraction and division are in integers, so the total grows once per full day since
  // clock_zero: 100 days at a 4600 W peak give 1426.
  r.total_e = static_cast<std::int32_t>((t - s.clock_zero) / kDay * s.peak_w * 3.1 / 1000);
  r.iso_r = 2000 + static_cast<std::int32_t>(wobble * 400);
  if (is_event_time(s, t)) {
    r.err = kFaultCode;
    r.event = "Netzfehler " + std::to_string(kFaultCode);
  }
  if (tripped(s, t)) {
    r.ac_s = kStatusFault;
    r.err = kTripFaultCode;
    // Asking for the range [t, t] finds a start only if t is that very instant, so the event text
    // stands in the first row of the trip and the code in all of its rows.
    const std::vector<std::int64_t> start = trip_event_times(s, t, t);
    if (!start.empty()) r.event = "Netzfehler " + std::to_string(kTripFaultCode);
  }
  return r;
}

std::vector<std::int64_t> plant_row_times(const PlantInverterConfig& s, std::int64_t from,
                                          std::int64_t to) {
  std::vector<std::int64_t> times;
  if (to < from || s.log_period_s <= 0) return times;
  std::int64_t period = s.log_period_s;
  // Rounds up to the first slot not before `from`: with period 300, phase 20 and from 1000, k is 4
  // and the first row falls at 1220.
  std::int64_t k = (from - s.log_phase_s + period - 1) / period;
  for (std::int64_t t = k * period + s.log_phase_s; t <= to; t += period) {
    if (t < from) continue;
    SunClock c = sun_clock(t);
    if (sun_shape(c) > 0 && !in_gap(s, c) && !plant_off(s, t)) times.push_back(t);
  }
  // Trip events are added after the filter above, so a gap does not hide them. Being appended at
  // the end, they make the sort necessary.
  const std::vector<std::int64_t> trips = trip_event_times(s, from, to);
  times.insert(times.end(), trips.begin(), trips.end());
  if (!trips.empty()) std::sort(times.begin(), times.end());
  if (s.event) {
    for (std::int64_t d = sun_clock(from).day; d <= sun_clock(to).day; ++d) {
      std::int64_t e = event_time_of_day(d);
      if (e >= from && e <= to) times.push_back(e);
    }
    std::sort(times.begin(), times.end());
  }
  return times;
}

LogFile plant_log(const PlantInverterConfig& s, std::int64_t now, int days) {
  LogFile log;
  log.inverter_number = s.bus_address;
  log.current_time = static_cast<std::int32_t>(plant_clock(s, now));
  log.decimals = Decimals::device;
  for (std::int64_t t : plant_row_times(s, midnight_before(now, days), now)) {
    log.rows.push_back(plant_row(s, t));
  }
  return log;
}

OnlineValues plant_online_values(const PlantInverterConfig& s, std::int64_t now) {
  OnlineValues v;
  v.name = s.name;
  v.serial_text = s.serial;
  LogRow r = plant_row(s, now);
  v.status = static_cast<std::int8_t>(r.ac_s);
  if (s.online_fault) {
    v.fault_flag = 1;
    v.fault_code = kFaultCode;
  }
  // Comes after the standing online fault so that the code of a trip replaces it.
  if (tripped(s, now)) {
    v.fault_flag = 1;
    v.fault_code = kTripFaultCode;
  }
  v.total_energy = r.total_e;
  double wh = 0;
  // The day energy is summed afresh from local midnight, each step counted with the power at its
  // start: 1000 W add 16.7 Wh. It uses plant_power, so it goes on growing while a frozen fault
  // holds the row's values still.
  for (std::int64_t t = midnight_before(now, 0); t < now; t += kDayEnergyStep) {
    wh += plant_power(s, t) * kDayEnergyStep / 3600.0;
  }
  v.day_energy = static_cast<std::int32_t>(std::lround(wh));
  std::array<double, 18> physical{};
  for (std::size_t k = 0; k < 3; ++k) {
    // Order as in OnlineValues::raw: voltage, current and power of the DC inputs in 0 to 8, of the
    // AC phases in 9 to 17.
    physical[k * 3] = r.dc[k].u;
    physical[k * 3 + 1] = r.dc[k].i / 1000;
    physical[k * 3 + 2] = r.dc[k].p;
    physical[9 + k * 3] = r.ac[k].u;
    physical[9 + k * 3 + 1] = r.ac[k].i / 1000;
    physical[9 + k * 3 + 2] = r.ac[k].p;
  }
  v.raw = raw_values(physical);
  return v;
}

struct Plant::Inverter {
  Inverter(const PlantInverterConfig& s, const PlantOptions& o)
      : config(s), web(o.user, o.password) {
    if (o.online_delay.count() > 0) {
      online.misbehave(kAnyCommand, Misbehaviour{Fault::kLate, o.online_delay, 0});
    }
  }
  PlantInverterConfig config;
  WebServer web;
  OnlineServer online;
  std::string rows_text;        // the data lines served so far
  std::int64_t rows_until = 0;  // instant of the last row considered
  bool silent = false;          // switched off: the online port no longer answers
};

Plant::Plant(PlantOptions options) : options_(std::move(options)) {}

Plant::~Plant() {
  stop();
}

bool Plant::start() {
  const std::int64_t now = this->now();
  for (const PlantInverterConfig& s : plant_inverters(options_)) {
    auto inv = std::make_unique<Inverter>(s, options_);
    if (!inv->web.start() || !inv->online.listening()) {
      stop();
      return false;
    }
    // One second before midnight, because refresh starts at rows_until + 1 and a row at midnight
    // itself should count.
    inv->rows_until = midnight_before(now, options_.days) - 1;
    endpoints_.push_back(Endpoint{s, inv->web.port(), inv->online.port()});
    inverters_.push_back(std::move(inv));
  }
  // The last inverters are switched off: their addresses never complete a connection.
  const std::size_t off = static_cast<std::size_t>(std::max(0, options_.unreachable));
  // The min keeps the unsigned subtraction from wrapping when more are to be unreachable than
  // exist. With 5 endpoints and 2 unreachable, k is 3 and 4. Only the published ports change; the
  // inverters' servers keep running.
  for (std::size_t k = endpoints_.size() - std::min(off, endpoints_.size()); k < endpoints_.size();
       ++k) {
    for (std::uint16_t* port : {&endpoints_[k].web_port, &endpoints_[k].online_port}) {
      auto& dead = unreachable_.emplace_back(std::make_unique<UnreachablePort>());
      if (dead->port() == 0) {
        stop();
        return false;
      }
      *port = dead->port();
    }
  }
  // The first logs can be years long: filled on several threads.
  {
    std::lock_guard<std::mutex> lock(refresh_mutex_);
    // hardware_concurrency may return 0 when the number is unknown; the clamp then gives one
    // worker.
    const std::size_t workers =
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxFillThreads);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < std::min(workers, inverters_.size()); ++w) {
      pool.emplace_back([&] {
        // The atomic counter hands each index to one worker, so no two threads touch the same
        // inverter. They call the overload that takes no lock: refresh_mutex_ is held by this
        // thread until they are joined, and refresh() would wait for it forever.
        for (std::size_t i = next++; i < inverters_.size(); i = next++)
          refresh(*inverters_[i], now);
      });
    }
    for (std::thread& t : pool) t.join();
  }
  // With a fixed clock nothing would change from one refresh to the next, so the first fill is
  // enough.
  if (!options_.fixed_clock) thread_ = std::thread([this] { run(); });
  return true;
}

void Plant::stop() {
  {
    // Setting the flag under mutex_ keeps run() from missing the wake-up between its check and its
    // wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Must come before refresh_mutex_ is taken: the thread may be waiting for that mutex in
  // refresh(), and joining it while holding the mutex would deadlock. A second call finds no
  // thread to join and no inverters, and does nothing more.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(refresh_mutex_);
  for (auto& inv : inverters_) inv->web.stop();
  inverters_.clear();
}

void Plant::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kRefreshPeriod, [this] { return stopping_; })) {
    // Released during the refresh so that stop() can set the flag at once; the join then waits
    // only for the refresh under way.
    lock.unlock();
    refresh();
    lock.lock();
  }
}

std::int64_t Plant::now() const {
  return options_.fixed_clock.value_or(static_cast<std::int64_t>(std::time(nullptr)));
}

void Plant::refresh() {
  // Also keeps stop() from clearing the inverters during the loop.
  std::lock_guard<std::mutex> lock(refresh_mutex_);
  const std::int64_t t = now();
  for (auto& inv : inverters_) refresh(*inv, t);
}

void Plant::refresh(Inverter& inv, std::int64_t now) {
  LogFile head;
  head.inverter_number = inv.config.bus_address;
  head.current_time = static_cast<std::int32_t>(plant_clock(inv.config, now));
  for (std::int64_t t : plant_row_times(inv.config, inv.rows_until + 1, now)) {
    inv.rows_text += format_row(plant_row(inv.config, t), Decimals::device) + head.eol;
  }
  // If the clock is set back, the range above is empty and max keeps the old mark, so rows already
  // served are not added twice.
  inv.rows_until = std::max(inv.rows_until, now);
  inv.web.set_answer(head.text() + inv.rows_text);
  inv.online.set_values(plant_online_values(inv.config, now));
  if (!inv.silent && plant_off(inv.config, now)) {
    // The first rule that matches applies, so a delay rule set at construction would hide the
    // silent one unless it is removed first.
    inv.online.behave();
    inv.online.misbehave(kAnyCommand, Misbehaviour{Fault::kSilent, {}, 0});
    // Never reset, as a fault of this kind has no end; it saves replacing the rules at every
    // refresh.
    inv.silent = true;
  }
}

// k counts from 0, and an index past the end is ignored. The web and online sides are switched one
// after the other, not in one step.
void Plant::set_switched_off(std::size_t k, bool off) {
  if (k >= inverters_.size()) return;
  inverters_[k]->web.set_switched_off(off);
  inverters_[k]->online.set_switched_off(off);
}

std::string Plant::inventory(const std::string& password_source) const {
  std::string text = "# host web_port online_port bus_address user serial password_source\n";
  for (const Endpoint& e : endpoints_) {
    // The ports come from endpoints_, so inverters made unreachable are listed with their dead
    // ports. The line names where the password comes from, not the password.
    text += "127.0.0.1 " + std::to_string(e.web_port) + " " + std::to_string(e.online_port) + " " +
            std::to_string(e.config.bus_address) + " " + options_.user + " " + e.config.serial +
            " " + password_source + "\n";
  }
  return text;
}

}  // namespace quor_sim
