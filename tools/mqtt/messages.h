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

#include "tools/core/online_state.h"
#include "tools/core/rows.h"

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

// What Home Assistant learns about a device.
struct DeviceInfo {
  std::string serial;  // kGroupSerial for the group's sums
  std::string name;
  std::string model;       // empty when unknown
  std::string sw_version;  // empty when unknown
};

class MqttTopics {
 public:
  MqttTopics(std::string prefix, std::string discovery_prefix)
      : prefix_(std::move(prefix)), discovery_(std::move(discovery_prefix)) {}

  const std::string& prefix() const { return prefix_; }
  const std::string& discovery_prefix() const { return discovery_; }
  bool discovery_enabled() const { return !discovery_.empty(); }

  std::string status() const { return prefix_ + "/status"; }
  std::string state(const std::string& serial) const;
  std::string availability(const std::string& serial) const;
  // Where Home Assistant says it (re)started.
  std::string discovery_status() const { return discovery_ + "/status"; }

  // One retained config per sensor of the device; none when discovery is off. A sensor is
  // available while both the tool's status and the device's availability say online.
  std::vector<MqttMessage> discovery(const DeviceInfo& device) const;

 private:
  std::string prefix_;
  std::string discovery_;
};

// The state message of one available inverter from its typed online row, event and counter
// (absent when it could not be read). Numbers are JSON numbers as the library's texts write
// them, the time ISO 8601 with its UTC offset.
nlohmann::json inverter_state(const InverterPoll& p);
// The group's state from its online sums; total_yield absent when not every inverter delivered
// its counter.
nlohmann::json group_state(const quor_inverter_driver::OnlineSummaryRow& sum,
                           std::optional<std::int64_t> total_yield);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_MQTT_MESSAGES_H_
