#ifndef QUOR_TOOLS_MQTT_GROUP_ENERGY_H_
#define QUOR_TOOLS_MQTT_GROUP_ENERGY_H_

// The group's energy as a meter shows it: the sum over every inverter of its latest day yield of
// the current local day and of its latest lifetime counter. The library's online sums add only
// the inverters that answered the last poll, so they fall whenever one misses a poll or switches
// off in the evening; a consumer that takes a fall as a meter reset (Home Assistant's
// total_increasing) would count the day twice. These sums fall only when an inverter's own
// counter does, and the day sum starts again at local midnight.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor_tool {

// What one inverter delivered in a poll; absent values were not read.
struct EnergyReading {
  std::string serial;
  std::optional<double> day_yield;    // kWh
  std::optional<std::int64_t> total;  // kWh, the lifetime counter
};

struct GroupEnergySums {
  double day_yield = 0;                     // kWh of the poll's local day
  std::optional<std::int64_t> total_yield;  // once every inverter delivered a counter
  std::vector<std::string> notes;           // an inverter's counter that fell, in words
};

class GroupEnergy {
 public:
  // The group's inverters by serial number.
  explicit GroupEnergy(std::vector<std::string> serials);

  // Takes the readings of one poll at unix time `time` (the inverters that answered) and gives
  // the group's sums after it.
  GroupEnergySums add(std::int64_t time, const std::vector<EnergyReading>& readings);

  // An inverter's latest day yield if it is of the local day of `time`, else 0 (none yet today).
  double day_yield(const std::string& serial, std::int64_t time) const;
  // An inverter's latest lifetime counter; nullopt before the first.
  std::optional<std::int64_t> total(const std::string& serial) const;

 private:
  struct Latest {
    std::optional<double> day_yield;
    std::int64_t day_begin = 0;  // the local day it belongs to
    std::optional<std::int64_t> total;
  };

  std::vector<std::string> serials_;
  std::map<std::string, Latest> latest_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_MQTT_GROUP_ENERGY_H_
