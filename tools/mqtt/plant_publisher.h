#ifndef QUOR_TOOLS_MQTT_PLANT_PUBLISHER_H_
#define QUOR_TOOLS_MQTT_PLANT_PUBLISHER_H_

// Every poll of the plant to the broker: each inverter's state, problem attributes and
// availability, the group's state with the energy sums that never fall within a day, and the
// device names as they become known.

#include <string>
#include <vector>

#include "tools/core/inventory.h"
#include "tools/core/online_state.h"
#include "tools/mqtt/group_energy.h"
#include "tools/mqtt/publisher.h"

namespace quor_tool {

// The devices announced before the first poll: the inverters (named by the inventory or by their
// serial numbers) and the group "Inverter group <plant>".
std::vector<DeviceInfo> plant_devices(const std::vector<InventoryEntry>& entries,
                                      const std::string& plant);

class PlantPublisher {
 public:
  // Both outlive the publisher.
  PlantPublisher(MqttPublisher& mqtt, const std::vector<InventoryEntry>& entries);

  // Publishes the poll; the notes about counters that fell (one line each, for standard error).
  std::vector<std::string> publish(const PollResult& poll);

 private:
  MqttPublisher& mqtt_;
  const std::vector<InventoryEntry>& entries_;
  GroupEnergy energy_;
  std::vector<std::string> names_;  // the inverters' own names as announced, by entry
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_MQTT_PLANT_PUBLISHER_H_
