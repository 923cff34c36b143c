/*
 * Keeps each inverter's last known counters between polls and sums these, not the poll's readings,
 * so an inverter that did not answer still counts. add first merges the readings into latest_,
 * then sums over serials_; both hold the same serial numbers, set once by the constructor.
 */
#include "tools/mqtt/group_energy.h"

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/civil_time.h"

namespace quor_tool {
namespace {

std::string kwh_text(double v) {
  using quor_inverter_driver::ColumnForm;
  return quor_inverter_driver::driver_core::FormatColumnValue(ColumnForm::Real, v);
}

}  // namespace

GroupEnergy::GroupEnergy(std::vector<std::string> serials) {
  // A serial number listed twice is one inverter, counted once.
  for (std::string& s : serials) {
    // try_emplace copies the key, so s is still whole when it is moved.
    if (latest_.try_emplace(s).second) serials_.push_back(std::move(s));
  }
}

GroupEnergySums GroupEnergy::add(std::int64_t time, const std::vector<EnergyReading>& readings) {
  GroupEnergySums out;
  const std::int64_t today = local_day_of(time).begin;
  for (const EnergyReading& r : readings) {
    auto it = latest_.find(r.serial);
    // Readings of inverters outside the group are dropped.
    if (it == latest_.end()) continue;
    // Example: 12.5 kWh stored yesterday and 12.5 read this morning is skipped, so day_begin stays
    // yesterday's and day_yield gives 0; a later 0.1 is stored as today's, without a note, because
    // the fall is across days.
    Latest& l = it->second;
    // An inverter that wakes up still showing its last day's yield has not begun the new day:
    // that value is of an earlier day and counts 0 until the inverter's counter moves.
    const bool yesterdays = l.day_yield && l.day_begin != today && r.day_yield &&
                            *r.day_yield > 0 && *r.day_yield == *l.day_yield;
    if (r.day_yield && !yesterdays) {
      if (l.day_yield && l.day_begin == today && *r.day_yield < *l.day_yield) {
        out.notes.push_back(r.serial + ": day yield fell from " + kwh_text(*l.day_yield) + " to " +
                            kwh_text(*r.day_yield) + " kWh (its counter was reset)");
      }
      l.day_yield = r.day_yield;
      l.day_begin = today;
    }
    if (r.total) {
      if (l.total && *r.total < *l.total) {
        out.notes.push_back(r.serial + ": lifetime counter fell from " + std::to_string(*l.total) +
                            " to " + std::to_string(*r.total) + " kWh (it was reset)");
      }
      l.total = r.total;
    }
  }
  // One inverter without a counter leaves total_yield empty: a partial sum would later jump up
  // when the missing counter came in.
  std::int64_t total = 0;
  bool every_total = true;
  for (const std::string& s : serials_) {
    out.day_yield += day_yield(s, time);
    const std::optional<std::int64_t> t = latest_.at(s).total;
    every_total = every_total && t.has_value();
    total += t.value_or(0);
  }
  if (every_total) out.total_yield = total;
  return out;
}

double GroupEnergy::day_yield(const std::string& serial, std::int64_t time) const {
  auto it = latest_.find(serial);
  if (it == latest_.end() || !it->second.day_yield) return 0;
  return it->second.day_begin == local_day_of(time).begin ? *it->second.day_yield : 0;
}

std::optional<std::int64_t> GroupEnergy::total(const std::string& serial) const {
  auto it = latest_.find(serial);
  return it == latest_.end() ? std::nullopt : it->second.total;
}

}  // namespace quor_tool
