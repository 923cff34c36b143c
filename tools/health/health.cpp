#include "tools/health/health.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "tools/core/json_text.h"
#include "tools/core/number_text.h"
#include "tools/core/rows.h"
#include "tools/core/text_table.h"
#include "tools/health/day_stats.h"

namespace quor_tool::health {
namespace {

// A day the group produced at least this much (median of its inverters, kWh) is one on which
// every inverter should have produced.
constexpr double kProducingDayKwh = 0.2;
// Below this share of what its usual ratio to the group's median promises: the inverter is down.
constexpr double kDownShare = 0.1;
// A DC input below this share of the inverter's DC current is dead...
constexpr double kDeadInputShare = 0.02;
// ...when it is in use: the inventory says so, it sees its array's voltage, or it carried at
// least this share on some day.
constexpr double kUsedInputShare = 0.1;
// Values unchanged over this much of a producing day are frozen.
constexpr std::int64_t kFrozenSeconds = 3 * 3600;
// Stops on at least this many days, with fewer than kTripGapDays producing days without one
// between them, are tripping.
constexpr int kTripDays = 2;
constexpr int kTripGapDays = 3;  // producing days without a stop
// The day yield falls below what the inverter's usual ratio to the group's median (or its rated
// power and the group's median specific yield) gives by this much...
constexpr double kLowDrop = 0.06;
// ...on at least this many producing days in a row: underperforming.
constexpr int kLowDays = 3;
// The usual yield is the median of the last this many normal days, once there are enough; the
// days looked at are read with this many days before them.
constexpr std::size_t kLearnDays = 14;
constexpr std::size_t kMinLearnedDays = 5;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) {
    m = (m + *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid))) / 2;
  }
  return m;
}

std::string percent(double share) {
  return fixed_text(share * 100, 1) + " %";
}

std::string days_text(int n) {
  return std::to_string(n) + (n == 1 ? " day" : " days");
}

double confidence(double v) {
  return std::clamp(v, 0.0, 0.99);
}

// Everything the rules look at: the calendar, every inverter's days, the group per day.
class Plant {
 public:
  Plant(const std::vector<LocalDay>& days, std::size_t window_start,
        std::map<std::string, DayStats> inverters, const CheckOptions& options)
      : days_(days), window_start_(window_start), inverters_(std::move(inverters)) {
    for (const InventoryEntry& e : options.inventory) {
      inverters_.try_emplace(e.serial, DayStats(days_.size()));
      entries_[e.serial] = &e;
    }
    all_kwp_ = !options.inventory.empty() &&
               std::all_of(options.inventory.begin(), options.inventory.end(),
                           [](const InventoryEntry& e) { return e.kwp.has_value(); });
    learn_group();
  }

  std::vector<Finding> findings() {
    std::vector<Finding> out;
    for (const auto& [serial, stats] : inverters_) inverter_findings(serial, stats, out);
    return out;
  }

  // The days looked at, per inverter: its day yield over what the group promised it.
  std::map<std::string, std::vector<std::optional<double>>> relative_yields() {
    std::map<std::string, std::vector<std::optional<double>>> out;
    for (const auto& [serial, stats] : inverters_) {
      auto& shares = out[serial];
      for (std::size_t d = window_start_; d < days_.size(); ++d) {
        if (!producing(d)) {
          shares.emplace_back();
        } else if (!stats[d].rows) {
          shares.emplace_back(0.0);
        } else {
          shares.emplace_back(expected_ratio(serial, stats, d));
        }
      }
    }
    return out;
  }

 private:
  // The group's median day yield, each inverter's usual ratio to it, and then the median of
  // the inverters' yields over their usual ratios: a measure of the day's sun that inverters
  // of different sizes, and a few of them failing, hardly move.
  void learn_group() {
    const std::size_t n = days_.size();
    std::vector<double> plain(n);
    producers_.resize(n);
    for (std::size_t d = 0; d < n; ++d) {
      std::vector<double> kwh;
      for (const auto& [serial, stats] : inverters_) {
        if (stats[d].rows) kwh.push_back(stats[d].kwh);
      }
      producers_[d] = kwh.size();
      plain[d] = median(std::move(kwh));
    }
    for (const auto& [serial, stats] : inverters_) {
      std::vector<double> ratios;
      for (std::size_t d = 0; d < n; ++d) {
        if (!stats[d].rows || producers_[d] < 2 || plain[d] < kProducingDayKwh) continue;
        const double r = stats[d].kwh / plain[d];
        if (r >= 2 * kDownShare) ratios.push_back(r);
      }
      usual_[serial] = ratios.size() >= 3 ? median(std::move(ratios)) : 1.0;
    }
    sun_.resize(n);
    for (std::size_t d = 0; d < n; ++d) {
      std::vector<double> unit;
      for (const auto& [serial, stats] : inverters_) {
        if (stats[d].rows) unit.push_back(stats[d].kwh / usual_.at(serial));
      }
      sun_[d] = median(std::move(unit));
    }
  }

  bool producing(std::size_t d) const { return producers_[d] >= 2 && sun_[d] >= kProducingDayKwh; }

  // The days in [from, to) on which the group produced.
  int producing_days(std::size_t from, std::size_t to) const {
    int n = 0;
    for (std::size_t d = from; d < to; ++d) n += producing(d);
    return n;
  }

  void inverter_findings(const std::string& serial, const DayStats& stats,
                         std::vector<Finding>& out) {
    const std::size_t n = days_.size();
    const double usual = usual_.at(serial);
    std::vector<bool> explained(n, false);  // days another finding accounts for

    // Frozen first: a frozen inverter's yield is that of the row it repeats.
    std::vector<bool> frozen(n, false);
    for (std::size_t d = 0; d < n; ++d) frozen[d] = stats[d].frozen_s >= kFrozenSeconds;
    std::vector<bool> down(n, false);
    for (std::size_t d = 0; d < n; ++d) {
      down[d] = producing(d) && !frozen[d] &&
                (!stats[d].rows || stats[d].kwh < kDownShare * usual * sun_[d]);
    }
    report_runs(
        serial, Kind::kDown, std::nullopt, down, out, [&](const std::vector<std::size_t>& run) {
          double kwh = 0;
          double expected = 0;
          int without_rows = 0;
          for (std::size_t d : run) {
            kwh += stats[d].kwh;
            expected += usual * sun_[d];
            without_rows += !stats[d].rows;
          }
          const int days = static_cast<int>(run.size());
          return std::make_pair(
              fixed_text(kwh, 2) + " kWh vs " + fixed_text(expected, 1) +
                  " kWh expected from the group on " + days_text(days) +
                  (without_rows > 0 ? " (" + std::to_string(without_rows) + " without rows)" : ""),
              confidence(0.8 + 0.05 * days));
        });
    for (std::size_t d = 0; d < n; ++d) explained[d] = explained[d] || down[d];

    dead_inputs(serial, stats, down, explained, out);

    report_runs(serial, Kind::kFrozen, std::nullopt, frozen, out,
                [&](const std::vector<std::size_t>& run) {
                  std::int64_t longest = 0;
                  for (std::size_t d : run) longest = std::max(longest, stats[d].frozen_s);
                  const int days = static_cast<int>(run.size());
                  return std::make_pair("values unchanged for up to " +
                                            fixed_text(static_cast<double>(longest) / 3600.0, 1) +
                                            " h of production on " + days_text(days),
                                        confidence(0.85 + 0.04 * days));
                });
    for (std::size_t d = 0; d < n; ++d) explained[d] = explained[d] || frozen[d];

    tripping(serial, stats, explained, out);
    underperforming(serial, stats, usual, explained, out);
  }

  void dead_inputs(const std::string& serial, const DayStats& stats, const std::vector<bool>& down,
                   std::vector<bool>& explained, std::vector<Finding>& out) {
    const std::size_t n = days_.size();
    const auto entry = entries_.find(serial);
    for (int k = 0; k < 3; ++k) {
      const auto input = static_cast<std::size_t>(k);
      std::vector<double> share(n, -1);  // -1: not judged that day
      const bool known = entry != entries_.end() && entry->second->dc_inputs.has_value();
      bool in_use = known && has_dc_input(*entry->second, k + 1);
      for (std::size_t d = 0; d < n; ++d) {
        const DayStat& s = stats[d];
        double total = s.current[0] + s.current[1] + s.current[2];
        if (!producing(d) || down[d] || !s.rows || total <= 0) continue;
        share[d] = s.current[input] / total;
        if (!known && (s.voltage_rows[input] > 0 || share[d] >= kUsedInputShare)) in_use = true;
      }
      if (!in_use) continue;
      std::vector<bool> dead(n, false);
      std::vector<double> normal;
      for (std::size_t d = 0; d < n; ++d) {
        dead[d] = share[d] >= 0 && share[d] < kDeadInputShare;
        if (share[d] >= kDeadInputShare) normal.push_back(share[d]);
      }
      const double usual = normal.empty() ? 0 : median(normal);
      report_runs(
          serial, Kind::kDeadInput, k + 1, dead, out, [&](const std::vector<std::size_t>& run) {
            double worst = 0;
            for (std::size_t d : run) worst = std::max(worst, share[d]);
            const int days = static_cast<int>(run.size());
            return std::make_pair("DC input " + std::to_string(k + 1) + " at " + percent(worst) +
                                      " of the inverter's DC current (usual " + percent(usual) +
                                      ") on " + days_text(days),
                                  confidence(0.85 + 0.04 * days));
          });
      for (std::size_t d = 0; d < n; ++d) explained[d] = explained[d] || dead[d];
    }
  }

  void tripping(const std::string& serial, const DayStats& stats, std::vector<bool>& explained,
                std::vector<Finding>& out) {
    std::vector<std::size_t> stop_days;
    for (std::size_t d = 0; d < days_.size(); ++d) {
      if (stats[d].stops > 0 && producing(d)) stop_days.push_back(d);
    }
    for (std::size_t i = 0; i < stop_days.size();) {
      std::size_t j = i;
      while (j + 1 < stop_days.size() &&
             producing_days(stop_days[j] + 1, stop_days[j + 1]) < kTripGapDays)
        ++j;
      const std::size_t a = stop_days[i];
      const std::size_t b = stop_days[j];
      const int count = static_cast<int>(j - i + 1);
      i = j + 1;
      if (count < kTripDays || b < window_start_) continue;
      int stops = 0;
      for (std::size_t k = i - static_cast<std::size_t>(count); k < i; ++k) {
        stops += stats[stop_days[k]].stops;
        explained[stop_days[k]] = true;
      }
      const DayStat& last = stats[b];
      const std::size_t from = std::max(a, window_start_);
      out.push_back({serial, Kind::kTripping, std::nullopt, days_[from].date, days_[b].date,
                     std::to_string(stops) +
                         " stops of production with the DC voltage present on " +
                         std::to_string(count) + " of " + days_text(producing_days(a, b + 1)) +
                         ", the last " + clock_text(last.last_stop_begin) + "-" +
                         clock_text(last.last_stop_end),
                     confidence(0.6 + 0.08 * count)});
    }
  }

  // The day's yield over what the group promised the inverter: by its rated power and the
  // group's median specific yield when every inverter has one, else by its usual ratio.
  double expected_ratio(const std::string& serial, const DayStats& stats, std::size_t d) {
    const auto entry = entries_.find(serial);
    if (all_kwp_ && entry != entries_.end())
      return stats[d].kwh / *entry->second->kwp / specific_median(d);
    return stats[d].kwh / (usual_.at(serial) * sun_[d]);
  }

  void underperforming(const std::string& serial, const DayStats& stats, double usual_ratio,
                       const std::vector<bool>& explained, std::vector<Finding>& out) {
    const auto entry = entries_.find(serial);
    const bool by_kwp = all_kwp_ && entry != entries_.end();
    const std::size_t n = days_.size();
    std::vector<double> value(n, -1);
    for (std::size_t d = 0; d < n; ++d) {
      if (!producing(d) || !stats[d].rows || explained[d]) continue;
      value[d] = expected_ratio(serial, stats, d);
    }
    std::deque<double> learned;
    std::vector<bool> low(n, false);
    std::vector<double> usual_at(n, 0);
    for (std::size_t d = 0; d < n; ++d) {
      if (value[d] < 0) continue;
      const double usual = by_kwp
                               ? 1.0
                               : (learned.size() >= kMinLearnedDays
                                      ? median(std::vector<double>(learned.begin(), learned.end()))
                                      : -1);
      usual_at[d] = usual;
      if (usual > 0 && value[d] < usual * (1 - kLowDrop)) {
        low[d] = true;
        continue;
      }
      learned.push_back(value[d]);
      if (learned.size() > kLearnDays) learned.pop_front();
    }
    // Runs of low days. Days without data for the group neither extend nor break a run; a day
    // another finding explains breaks it, as it is no evidence of the inverter's usual yield.
    std::size_t d = 0;
    while (d < n) {
      if (!low[d]) {
        ++d;
        continue;
      }
      std::size_t a = d;
      std::size_t b = d;
      int days = 0;
      double kwh = 0;
      double expected = 0;  // kWh, or kWh/kWp by the rated power
      for (; d < n && (low[d] || (value[d] < 0 && !explained[d])); ++d) {
        if (!low[d]) continue;
        b = d;
        ++days;
        kwh += by_kwp ? stats[d].kwh / *entry->second->kwp : stats[d].kwh;
        expected += by_kwp ? specific_median(d) : usual_at[d] * usual_ratio * sun_[d];
      }
      if (days < kLowDays || b < window_start_) continue;
      const double part = kwh / expected;
      const std::string evidence =
          by_kwp ? "specific yield " + fixed_text(kwh, 2) + " kWh/kWp vs the group's median " +
                       fixed_text(expected, 2) + " (" + percent(part) + ") on " + days_text(days)
                 : "day yield " + fixed_text(kwh, 1) + " kWh vs " + fixed_text(expected, 1) +
                       " kWh by its usual ratio to the group (" + percent(part) + ") on " +
                       days_text(days);
      out.push_back({serial, Kind::kUnderperforming, std::nullopt,
                     days_[std::max(a, window_start_)].date, days_[b].date, evidence,
                     confidence(0.4 + (1 - part) * 2 + 0.03 * days)});
    }
  }

  double specific_median(std::size_t d) {
    std::vector<double> specific;
    for (const auto& [serial, stats] : inverters_) {
      const auto e = entries_.find(serial);
      if (stats[d].rows && e != entries_.end() && e->second->kwp)
        specific.push_back(stats[d].kwh / *e->second->kwp);
    }
    const double m = median(std::move(specific));
    return m > 0 ? m : 1;
  }

  // Runs of marked days within the window, each a finding whose evidence and confidence
  // `describe` gives for the run's days. Days on which the group did not produce (or nothing was
  // stored) neither extend nor break a run.
  template <class Describe>
  void report_runs(const std::string& serial, Kind kind, std::optional<int> input,
                   const std::vector<bool>& marked, std::vector<Finding>& out,
                   const Describe& describe) const {
    std::vector<std::size_t> run;
    auto flush = [&] {
      if (run.empty()) return;
      auto [evidence, sure] = describe(run);
      out.push_back(
          {serial, kind, input, days_[run.front()].date, days_[run.back()].date, evidence, sure});
      run.clear();
    };
    for (std::size_t d = window_start_; d < marked.size(); ++d) {
      if (marked[d]) {
        run.push_back(d);
      } else if (producing(d)) {
        flush();
      }
    }
    flush();
  }

  const std::vector<LocalDay>& days_;
  std::size_t window_start_;
  std::map<std::string, DayStats> inverters_;
  std::map<std::string, const InventoryEntry*> entries_;
  bool all_kwp_ = false;
  std::vector<std::size_t> producers_;   // inverters with rows, per day
  std::map<std::string, double> usual_;  // each inverter's usual ratio to the group's median
  std::vector<double> sun_;              // per day: the yield of an inverter of ratio 1, kWh
};

// Days the store lacks between stored ones, and days stored incomplete but not the newest.
void gap_findings(const std::vector<StoredDay>& stored, const std::vector<LocalDay>& days,
                  std::size_t window_start, std::vector<Finding>& out) {
  std::map<std::string, std::size_t> index;
  for (std::size_t d = window_start; d < days.size(); ++d) index[days[d].date] = d;
  std::vector<bool> group(days.size(), false);
  std::map<std::string, std::vector<const StoredDay*>> by_serial;
  for (const StoredDay& s : stored) {
    if (s.summary && index.count(s.date)) group[index[s.date]] = true;
    by_serial[s.summary ? kGroupSerial : s.serial].push_back(&s);
  }
  const auto first = std::find(group.begin(), group.end(), true);
  const auto last = std::find(group.rbegin(), group.rend(), true);
  if (first != group.end()) {
    const auto a = static_cast<std::size_t>(first - group.begin());
    const auto b = group.size() - 1 - static_cast<std::size_t>(last - group.rbegin());
    for (std::size_t d = a; d <= b;) {
      if (group[d]) {
        ++d;
        continue;
      }
      std::size_t e = d;
      while (e + 1 <= b && !group[e + 1]) ++e;
      const int n = static_cast<int>(e - d + 1);
      out.push_back({kGroupSerial, Kind::kGap, std::nullopt, days[d].date, days[e].date,
                     "nothing stored on " + days_text(n) + " between stored days",
                     confidence(0.9 + 0.02 * n)});
      d = e + 1;
    }
  }
  // Days stored incomplete that no later download will complete: not the newest of their serial
  // number, not yesterday or today. One finding for the group when all its inverters' days are
  // incomplete too (the download failed), else one per inverter.
  const std::size_t settled = days.size() >= 2 ? days.size() - 2 : 0;
  std::map<std::size_t, std::set<std::string>> incomplete;  // day -> serial numbers
  std::map<std::size_t, int> inverter_days;
  for (const auto& [serial, records] : by_serial) {
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      const auto it = index.find(records[i]->date);
      if (it == index.end() || it->second >= settled) continue;
      if (serial != kGroupSerial) ++inverter_days[it->second];
      if (!records[i]->complete) incomplete[it->second].insert(serial);
    }
  }
  std::map<std::string, std::vector<std::size_t>> reported;
  for (const auto& [d, serials] : incomplete) {
    const bool whole =
        serials.count(kGroupSerial) && static_cast<int>(serials.size()) - 1 >= inverter_days[d];
    for (const std::string& serial : serials) {
      if (whole == (serial == kGroupSerial)) reported[serial].push_back(d);
    }
  }
  for (const auto& [serial, list] : reported) {
    for (std::size_t i = 0; i < list.size();) {
      std::size_t j = i;
      while (j + 1 < list.size() && list[j + 1] == list[j] + 1) ++j;
      const int n = static_cast<int>(j - i + 1);
      out.push_back({serial, Kind::kGap, std::nullopt, days[list[i]].date, days[list[j]].date,
                     "stored incomplete on " + days_text(n) + " before the newest",
                     confidence(0.75)});
      i = j + 1;
    }
  }
}

// The days looked at, oldest first, after the days the usual shares are learned from.
std::vector<LocalDay> calendar(const CheckOptions& options) {
  const LocalDay today = local_day_of(options.now);
  std::vector<LocalDay> days;
  for (int k = std::max(1, options.days) - 1 + static_cast<int>(kLearnDays); k >= 0; --k)
    days.push_back(shift_days(today, -k));
  return days;
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kDown:
      return "down";
    case Kind::kDeadInput:
      return "dead_input";
    case Kind::kUnderperforming:
      return "underperforming";
    case Kind::kTripping:
      return "tripping";
    case Kind::kFrozen:
      return "frozen";
    case Kind::kGap:
      break;
  }
  return "gap";
}

std::pair<std::int64_t, std::int64_t> rows_read(const CheckOptions& options) {
  const std::vector<LocalDay> days = calendar(options);
  return {days.front().begin, days.back().end};
}

std::optional<Report> report(Store& store, const CheckOptions& options, std::string& error) {
  const std::vector<LocalDay> days = calendar(options);
  const LocalDay& today = days.back();
  const std::size_t window_start = kLearnDays;

  std::optional<std::map<std::string, DayStats>> stats = read_day_stats(store, days, error);
  if (!stats) return std::nullopt;
  auto stored = store.stored_days(days[window_start].begin, today.end, error);
  if (!stored) return std::nullopt;
  for (const StoredDay& s : *stored) {
    if (!s.summary) stats->try_emplace(s.serial, DayStats(days.size()));
  }
  Report out;
  Plant plant(days, window_start, std::move(*stats), options);
  out.findings = plant.findings();
  out.relative_yield = plant.relative_yields();
  for (std::size_t d = window_start; d < days.size(); ++d) out.days.push_back(days[d].date);
  gap_findings(*stored, days, window_start, out.findings);
  std::sort(out.findings.begin(), out.findings.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.serial, a.kind, a.input, a.first_day) <
           std::tie(b.serial, b.kind, b.input, b.first_day);
  });
  return out;
}

std::optional<std::vector<Finding>> check(Store& store, const CheckOptions& options,
                                          std::string& error) {
  std::optional<Report> r = report(store, options, error);
  if (!r) return std::nullopt;
  return std::move(r->findings);
}

std::string findings_json(const std::vector<Finding>& findings) {
  std::string out = "[";
  for (const Finding& f : findings) {
    if (out.size() > 1) out += ",";
    out += "\n  {\"serial\": ";
    append_json_string(out, f.serial);
    out += ", \"kind\": \"" + std::string(kind_name(f.kind)) +
           "\", \"input\": " + (f.input ? std::to_string(*f.input) : "null") +
           ", \"first_day\": \"" + f.first_day + "\", \"last_day\": \"" + f.last_day +
           "\", \"evidence\": ";
    append_json_string(out, f.evidence);
    out += ", \"confidence\": " + fixed_text(f.confidence, 2) + "}";
  }
  return out + (findings.empty() ? "]\n" : "\n]\n");
}

std::string findings_text(const std::vector<Finding>& findings) {
  if (findings.empty()) return "no findings\n";
  TextTable table({"serial", "kind", "input", "from", "to", "sure", "evidence"});
  for (const Finding& f : findings) {
    table.add({f.serial, kind_name(f.kind), f.input ? std::to_string(*f.input) : "-", f.first_day,
               f.last_day, fixed_text(f.confidence, 2), f.evidence});
  }
  std::ostringstream out;
  table.print(out);
  return out.str();
}

}  // namespace quor_tool::health
