#ifndef QUOR_TOOLS_MQTT_PLANT_PUBLISHER_H_
#define QUOR_TOOLS_MQTT_PLANT_PUBLISHER_H_

// Every poll of the plant to the broker: each inverter's state, problem attributes and
// availability, the group's state with the energy sums that never fall within a day, and the
// device names as they become known.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

  // The findings of a check of the stored history, by serial number (a JSON array each), from
  // the next poll on: they are the problem sensor's attribute "findings" (an empty array for an
  // inverter without any), and an inverter with one is a problem whatever its event says.
  void set_findings(std::map<std::string, nlohmann::json> findings) {
    findings_ = std::move(findings);
  }

 private:
  MqttPublisher& mqtt_;
  const std::vector<InventoryEntry>& entries_;
  GroupEnergy energy_;
  std::vector<std::string> names_;  // the inverters' own names as announced, by entry
  std::optional<std::map<std::string, nlohmann::json>> findings_;  // none before a check
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_MQTT_PLANT_PUBLISHER_H_
