/*
 * Turns one poll of the plant into retained MQTT messages. publish() first feeds the readings that
 * came in to energy_, then sends each inverter's state, problem attributes and availability, and
 * last the group's state from the same sums. energy_ and names_ live from poll to poll, so one
 * object has to serve the whole run.
 */
#include "tools/mqtt/plant_publisher.h"

#include "tools/mqtt/messages.h"

namespace quor_tool {
namespace {

std::vector<std::string> serials_of(const std::vector<InventoryEntry>& entries) {
  std::vector<std::string> out;
  for (const InventoryEntry& e : entries) out.push_back(e.serial);
  return out;
}

}  // namespace

std::vector<DeviceInfo> plant_devices(const std::vector<InventoryEntry>& entries,
                                      const std::string& plant) {
  std::vector<DeviceInfo> out;
  for (const InventoryEntry& e : entries) out.push_back(inverter_device(e, ""));
  DeviceInfo group;
  group.serial = kGroupSerial;
  group.name = "Inverter group " + plant;
  out.push_back(group);
  return out;
}

PlantPublisher::PlantPublisher(MqttPublisher& mqtt, const std::vector<InventoryEntry>& entries)
    : mqtt_(mqtt), entries_(entries), energy_(serials_of(entries)), names_(entries.size()) {}

std::vector<std::string> PlantPublisher::publish(const PollResult& poll) {
  std::vector<EnergyReading> readings;
  for (const InverterPoll& p : poll.inverters) {
    // An inverter without values adds no reading, yet the loop below still publishes it, with the
    // energy that energy_ holds for it.
    if (!p.available || !p.values) continue;
    readings.push_back(
        {p.serial, p.values->day_yield,
         p.total_energy ? std::optional<std::int64_t>(*p.total_energy) : std::nullopt});
  }
  // Must come before the loop, whose day_yield() and total() calls are to see this poll's
  // readings.
  GroupEnergySums sums = energy_.add(poll.time, readings);
  for (std::size_t i = 0; i < poll.inverters.size(); ++i) {
    const InverterPoll& p = poll.inverters[i];
    // The device name follows the inverter's own name once it told it; the entity ids stay.
    if (i < entries_.size() && entries_[i].serial == p.serial && !p.name.empty() &&
        names_[i] != p.name) {
      // names_ starts with empty strings, so the first name told passes the test above and later
      // polls with the same name skip set_device().
      names_[i] = p.name;
      mqtt_.set_device(inverter_device(entries_[i], p.name));
    }
    nlohmann::json state = inverter_state(
        p, poll.time, {energy_.day_yield(p.serial, poll.time), energy_.total(p.serial)});
    nlohmann::json attributes = problem_attributes(p);
    if (findings_) {
      const auto it = findings_->find(p.serial);
      // After set_findings() a serial without an entry gets an empty array; before it the key is
      // missing altogether.
      attributes["findings"] = it == findings_->end() ? nlohmann::json::array() : it->second;
      if (!attributes["findings"].empty()) state["problem"] = "ON";
    }
    mqtt_.publish_state(p.serial, state);
    mqtt_.publish_problem(p.serial, attributes);
    mqtt_.publish_availability(p.serial, p.available);
  }
  mqtt_.publish_state(kGroupSerial, group_state(poll, sums));
  mqtt_.publish_availability(kGroupSerial, poll.group.has_value());
  return std::move(sums.notes);
}

}  // namespace quor_tool
