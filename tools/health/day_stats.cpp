#include "tools/health/day_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quor_tool::health {
namespace {

// The columns read, in this order.
enum Value {
  kYield,
  kPower,
  kDc1U,
  kDc1I,
  kDc2U,
  kDc2I,
  kDc3U,
  kDc3I,
  kAc1U,
  kAc2U,
  kAc3U,
  kValues
};
const std::vector<std::string> kColumns = {
    "day_yield",   "power",       "dc1_voltage", "dc1_current", "dc2_voltage", "dc2_current",
    "dc3_voltage", "dc3_current", "ac1_voltage", "ac2_voltage", "ac3_voltage"};

// Values within this share of each other (or a unit of their last digit) are the same.
constexpr double kFrozenTolerance = 0.003;

double number(double v) {
  return std::isnan(v) ? 0 : v;
}

// Equal as the stored values of one logged row: the normalization weighs a row's values by the
// seconds of the interval they cover, which can move them by a unit of their last digit.
bool same(double a, double b, double unit) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= std::max(kFrozenTolerance * std::fabs(a), unit);
}

// The smallest step of each value read as it is logged: watts and volts, currents in mA.
double unit_of(std::size_t value) {
  return value == kDc1I || value == kDc2I || value == kDc3I ? 0.005 : 1.0;
}

// Folds the rows of one inverter after the other into their days.
class DayReader {
 public:
  DayReader(const std::vector<LocalDay>& days, std::map<std::string, DayStats>& out)
      : days_(days), out_(out) {}

  void row(const ScannedRow& r) {
    if (!stats_ || r.serial != serial_) {
      serial_ = r.serial;
      stats_ = &out_.try_emplace(serial_, DayStats(days_.size())).first->second;
      day_ = days_.size();
    }
    if (day_ >= days_.size() || r.unix_time < days_[day_].begin || r.unix_time >= days_[day_].end)
      start_day(r.unix_time);
    if (day_ >= days_.size()) return;
    DayStat& s = (*stats_)[day_];
    const std::span<const double> v = r.values;
    const double power = number(v[kPower]);
    s.rows = true;
    s.kwh = std::max(s.kwh, number(v[kYield]));
    double voltage = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double u = number(v[kDc1U + 2 * k]);
      s.current[k] += std::max(0.0, number(v[kDc1I + 2 * k]));
      s.voltage_rows[k] += u > kArrayVoltage;
      voltage = std::max(voltage, u);
    }
    track_stop(s, r.unix_time, power, voltage);
    track_frozen(s, r.unix_time, power, v);
  }

 private:
  void start_day(std::int64_t t) {
    const auto next =
        std::upper_bound(days_.begin(), days_.end(), t,
                         [](std::int64_t x, const LocalDay& d) { return x < d.begin; });
    day_ = next == days_.begin() || t >= days_.back().end
               ? days_.size()
               : static_cast<std::size_t>(next - days_.begin()) - 1;
    produced_ = false;
    stopped_ = false;
    run_rows_ = 0;
  }

  // A stop counts once production comes back; one that lasts into the evening is the night.
  void track_stop(DayStat& s, std::int64_t t, double power, double voltage) {
    if (power >= kProducingPower) {
      if (stopped_) {
        ++s.stops;
        s.last_stop_begin = stop_begin_;
        s.last_stop_end = stop_end_;
      }
      produced_ = true;
      stopped_ = false;
    } else if (produced_ && power <= kStoppedPower && voltage > kArrayVoltage) {
      if (!stopped_) stop_begin_ = t;
      stopped_ = true;
      stop_end_ = t;
    }
  }

  // Compared with the run's first row, so that a slow drift does not pass for a repetition.
  void track_frozen(DayStat& s, std::int64_t t, double power, std::span<const double> v) {
    bool repeats = run_rows_ > 0 && power > 0;
    for (std::size_t i = kPower; repeats && i < kValues; ++i)
      repeats = same(v[i], first_[i], unit_of(i));
    if (repeats) {
      ++run_rows_;
      s.frozen_s = std::max(s.frozen_s, t - run_begin_);
      return;
    }
    run_rows_ = power > 0 ? 1 : 0;
    run_begin_ = t;
    std::copy(v.begin(), v.end(), first_.begin());
  }

  const std::vector<LocalDay>& days_;
  std::map<std::string, DayStats>& out_;
  std::string serial_;
  DayStats* stats_ = nullptr;
  std::size_t day_ = 0;
  bool produced_ = false;
  bool stopped_ = false;
  std::int64_t stop_begin_ = 0;
  std::int64_t stop_end_ = 0;
  int run_rows_ = 0;
  std::int64_t run_begin_ = 0;
  std::array<double, kValues> first_{};
};

}  // namespace

std::optional<std::map<std::string, DayStats>> read_day_stats(Store& store,
                                                              const std::vector<LocalDay>& days,
                                                              std::string& error) {
  std::map<std::string, DayStats> out;
  if (days.empty()) return out;
  DayReader reader(days, out);
  if (!store.scan_detail(
          kColumns, days.front().begin, days.back().end,
          [&](const ScannedRow& r) {
            reader.row(r);
            return true;
          },
          error)) {
    return std::nullopt;
  }
  return out;
}

std::string clock_text(std::int64_t t) {
  const CivilTime c = unix_to_civil(t);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
  return buf;
}

}  // namespace quor_tool::health
