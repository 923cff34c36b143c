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

// A repeated log row comes back from the normalization as the same values, or, when the log's
// period is not the interval's, as a short cycle of the same values: a row repeats when it
// equals one of the last kRepeatRows rows to within kSameShare.
constexpr std::size_t kRepeatRows = 6;
constexpr double kSameShare = 1e-4;

double number(double v) {
  return std::isnan(v) ? 0 : v;
}

bool same_values(std::span<const double> a, const std::array<double, kValues>& b) {
  for (std::size_t i = kPower; i < kValues; ++i) {
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      if (std::isnan(a[i]) != std::isnan(b[i])) return false;
    } else if (std::fabs(a[i] - b[i]) > kSameShare * std::max(1.0, std::fabs(a[i]))) {
      return false;
    }
  }
  return true;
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
    forget_recent();
    run_begin_.reset();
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

  void forget_recent() {
    recent_count_ = 0;
    next_recent_ = 0;
  }

  // A run of rows with power that each repeat an earlier one; it starts at the row first
  // repeated.
  void track_frozen(DayStat& s, std::int64_t t, double power, std::span<const double> v) {
    std::optional<std::int64_t> repeated;
    for (std::size_t k = 0; power > 0 && k < recent_count_; ++k) {
      if (same_values(v, recent_[k].values)) {
        repeated = std::min(repeated.value_or(t), recent_[k].time);
      }
    }
    if (!repeated) {
      run_begin_.reset();
    } else {
      if (!run_begin_) run_begin_ = *repeated;
      s.frozen_s = std::max(s.frozen_s, t - *run_begin_);
    }
    if (power <= 0) {
      forget_recent();
      return;
    }
    Recent& slot = recent_[next_recent_];
    slot.time = t;
    std::copy(v.begin(), v.end(), slot.values.begin());
    next_recent_ = (next_recent_ + 1) % kRepeatRows;
    recent_count_ = std::min(recent_count_ + 1, kRepeatRows);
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
  struct Recent {
    std::int64_t time = 0;
    std::array<double, kValues> values{};
  };
  std::array<Recent, kRepeatRows> recent_{};  // the last rows with power, a ring
  std::size_t recent_count_ = 0;
  std::size_t next_recent_ = 0;
  std::optional<std::int64_t> run_begin_;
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
