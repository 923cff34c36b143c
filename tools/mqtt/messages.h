#ifndef QUOR_TOOLS_MQTT_MESSAGES_H_
#define QUOR_TOOLS_MQTT_MESSAGES_H_

// What the tool publishes to an MQTT broker: the broker address, the topics, the JSON state
// messages and the Home Assistant discovery configs. Pure functions; the connection lives in
// mqtt_publisher.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/inventory.h"
#include "tools/core/online_state.h"
#include "tools/core/rows.h"
#include "tools/mqtt/group_energy.h"

namespace quor_tool {

inline constexpr std::uint16_t kMqttDefaultPort = 1883;
inline constexpr const char* kMqttDefaultPrefix = "quor_inverter";
inline constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";
inline constexpr const char* kPayloadOnline = "online";
inline constexpr const char* kPayloadOffline = "offline";

// mqtt://[user@]host[:port]. A password in the URL is refused: it would stand on the command line.
struct MqttUrl {
  std::string user;
  std::string host;
  std::uint16_t port = kMqttDefaultPort;
};

// mqtt://[user@]host[:port] with the host a name, an IPv4 address or an IPv6 address in
// brackets (kept without them). The URL, or nullopt with the reason in `error` (which never
// repeats the URL's text, so that neither a control byte nor a mistyped secret is shown).
std::optional<MqttUrl> parse_mqtt_url(std::string_view url, std::string& error);
// host:port, an IPv6 host in brackets.
std::string mqtt_host_port(const MqttUrl& url);

// A password from env:NAME or file:PATH (relative to the working folder), read by the
// inventory's own password reader; nullopt with the reason in `error`.
std::optional<std::string> read_password_source(const std::string& source, std::string& error);

// A topic level of our own: letters, digits, '_' and '-' kept, anything else '_'.
std::string topic_safe(std::string_view s);

// A prefix is one or more topic levels of UTF-8 text without wildcards, control bytes or a
// leading '$' (the broker's own topics), at most kMaxPrefixBytes long. The reason it is none, or
// nullopt when it is one.
inline constexpr std::size_t kMaxPrefixBytes = 200;
std::optional<std::string> topic_prefix_error(std::string_view s);

struct MqttMessage {
  std::string topic;
  std::string payload;
};

// What Home Assistant learns about an inverter or, with kGroupSerial, the group.
struct DeviceInfo {
  std::string serial;  // kGroupSerial for the group's sums
  std::string name;
  std::string model;       // empty when unknown
  std::string sw_version;  // empty when unknown
  // The DC inputs and grid phases it has: the sensors of the others are not announced.
  int dc_inputs = 3;
  int ac_phases = 3;
};

// An inverter of the inventory as a device, named by the inventory's name=, else by its own name
// (`own_name`, empty while unknown), else by its serial number.
DeviceInfo inverter_device(const InventoryEntry& e, const std::string& own_name);

// The tool instance, the device that the group hangs from, and the origin of every config.
struct ToolInfo {
  std::string plant;
  std::string version;
};

class MqttTopics {
 public:
  MqttTopics(std::string prefix, std::string discovery_prefix, ToolInfo tool = {})
      : prefix_(std::move(prefix)),
        discovery_(std::move(discovery_prefix)),
        tool_(std::move(tool)) {}

  const std::string& prefix() const { return prefix_; }
  const std::string& discovery_prefix() const { return discovery_; }
  bool discovery_enabled() const { return !discovery_.empty(); }

  std::string status() const { return prefix_ + "/status"; }
  std::string state(const std::string& serial) const;
  std::string availability(const std::string& serial) const;
  // An inverter's problem attributes (JSON object; more findings can join its keys).
  std::string problem(const std::string& serial) const;
  // Where Home Assistant says it (re)started.
  std::string discovery_status() const { return discovery_ + "/status"; }

  // The configs of earlier runs are looked for under the discovery prefix or, with discovery
  // off, under the default one, so that switching discovery off removes them.
  std::string cleanup_filter() const;
  bool is_config_topic(std::string_view topic) const;
  // A config is this instance's when its availability or state topic is our status topic; a
  // tool with another prefix never takes another's configs.
  bool owns_config(std::string_view payload) const;

  // One retained config per entity of the inverter or the group; none when discovery is off.
  // Live values are available while both the tool's status and the device's availability say
  // online; energy counters, the event and the link while the tool's status does, so that they
  // keep their last value at night.
  std::vector<MqttMessage> discovery(const DeviceInfo& device) const;
  // The tool instance's device: whether it runs.
  std::vector<MqttMessage> tool_discovery() const;

 private:
  std::string node(const std::string& serial) const;

  std::string prefix_;
  std::string discovery_;
  ToolInfo tool_;
};

// A JSON number as the library's texts write it, a whole number without a fraction.
nlohmann::json written_number(double v);

// An inverter's energy as the group's sums keep it (see group_energy.h): its last day yield of
// the day, its last counter.
struct InverterEnergy {
  double day_yield = 0;
  std::optional<std::int64_t> total;
};

// The state message of one inverter after a poll at `time`, available or not: every key that a
// config's template names is there, null when it has no value (Home Assistant shows unknown).
// The time ISO 8601 with its UTC offset.
nlohmann::json inverter_state(const InverterPoll& p, std::int64_t time,
                              const InverterEnergy& energy);
// The attributes of an inverter's problem sensor.
nlohmann::json problem_attributes(const InverterPoll& p);
// The group's state after a poll: the power of the library's online sums of the inverters that
// answered (null when none did), the energy of every inverter, and whether the poll read every
// inverter.
nlohmann::json group_state(const PollResult& poll, const GroupEnergySums& energy);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_MQTT_MESSAGES_H_
