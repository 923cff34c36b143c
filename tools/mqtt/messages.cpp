#include "tools/mqtt/messages.h"

#include <charconv>
#include <cstdlib>

#include "tools/core/civil_time.h"
#include "tools/core/inventory.h"
#include "tools/core/number_text.h"
#include "tools/core/results.h"

namespace quor_tool {
namespace {

using nlohmann::json;

constexpr std::string_view kScheme = "mqtt://";

// One published value: its key in the state message and how Home Assistant shows it.
struct Sensor {
  const char* key;
  const char* name;
  const char* unit;          // nullptr: none
  const char* device_class;  // nullptr: none
  const char* state_class;   // nullptr: none
};

constexpr const char* kW = "W";
constexpr const char* kKwh = "kWh";
constexpr const char* kV = "V";
constexpr const char* kA = "A";
constexpr const char* kMeasurement = "measurement";
constexpr const char* kTotalIncreasing = "total_increasing";

// The inverter's sensors in the order of the online detail table, then the counter and status.
constexpr Sensor kInverterSensors[] = {
    {"power", "Power", kW, "power", kMeasurement},
    {"day_yield", "Day yield", kKwh, "energy", kTotalIncreasing},
    {"dc1_voltage", "DC1 voltage", kV, "voltage", kMeasurement},
    {"dc1_current", "DC1 current", kA, "current", kMeasurement},
    {"dc1_power", "DC1 power", kW, "power", kMeasurement},
    {"dc2_voltage", "DC2 voltage", kV, "voltage", kMeasurement},
    {"dc2_current", "DC2 current", kA, "current", kMeasurement},
    {"dc2_power", "DC2 power", kW, "power", kMeasurement},
    {"dc3_voltage", "DC3 voltage", kV, "voltage", kMeasurement},
    {"dc3_current", "DC3 current", kA, "current", kMeasurement},
    {"dc3_power", "DC3 power", kW, "power", kMeasurement},
    {"ac1_voltage", "AC1 voltage", kV, "voltage", kMeasurement},
    {"ac1_current", "AC1 current", kA, "current", kMeasurement},
    {"ac1_power", "AC1 power", kW, "power", kMeasurement},
    {"ac2_voltage", "AC2 voltage", kV, "voltage", kMeasurement},
    {"ac2_current", "AC2 current", kA, "current", kMeasurement},
    {"ac2_power", "AC2 power", kW, "power", kMeasurement},
    {"ac3_voltage", "AC3 voltage", kV, "voltage", kMeasurement},
    {"ac3_current", "AC3 current", kA, "current", kMeasurement},
    {"ac3_power", "AC3 power", kW, "power", kMeasurement},
    {"total_energy", "Total energy", kKwh, "energy", kTotalIncreasing},
    {"status", "Status", nullptr, nullptr, nullptr},
    {"error_code", "Error code", nullptr, nullptr, nullptr},
};
constexpr std::size_t kDetailValueCount = 20;  // the reals of the online detail table

constexpr Sensor kGroupSensors[] = {
    {"power", "Power", kW, "power", kMeasurement},
    {"day_yield", "Day yield", kKwh, "energy", kTotalIncreasing},
    {"total_yield", "Total yield", kKwh, "energy", kTotalIncreasing},
};

bool is_topic_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void put_number(json& out, const Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return;
  if (auto v = parse_number(it->second)) out[key] = *v;
}

void put_integer(json& out, const Row& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return;
  std::int64_t v = 0;
  const std::string& text = it->second;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size()) out[key] = v;
}

void put_time(json& out, std::int64_t unix_time) {
  out[kTimestampKey] = unix_to_iso8601(unix_time);
  out[kUnixTimeKey] = unix_time;
}

}  // namespace

std::optional<MqttUrl> parse_mqtt_url(std::string_view url, std::string& error) {
  if (url.substr(0, kScheme.size()) != kScheme) {
    error = "--mqtt must be mqtt://[user@]host[:port]";
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  MqttUrl out;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    if (user.find(':') != std::string_view::npos) {
      error = "--mqtt takes no password; give it with --mqtt-password-source";
      return std::nullopt;
    }
    if (user.empty()) {
      error = "--mqtt: the user before '@' is empty";
      return std::nullopt;
    }
    out.user = user;
    rest = rest.substr(at + 1);
  }
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto port = parse_port(rest.substr(colon + 1));
    if (!port) {
      error = "--mqtt: the port must be 1..65535";
      return std::nullopt;
    }
    out.port = *port;
    rest = rest.substr(0, colon);
  }
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    error = "--mqtt must be mqtt://[user@]host[:port]";
    return std::nullopt;
  }
  out.host = rest;
  return out;
}

std::optional<std::string> read_password_source(const std::string& source, std::string& error) {
  const bool env = source.rfind("env:", 0) == 0 && source.size() > 4;
  const bool file = source.rfind("file:", 0) == 0 && source.size() > 5;
  if (!env && !file) {
    error = "must be env:VARNAME or file:PATH";
    return std::nullopt;
  }
  // The inventory's own reader, so that the broker's password follows the inverters' rules.
  std::vector<InventoryEntry> one(1);
  one.front().password_source = source;
  if (auto e = resolve_passwords(one, "", [](const char* n) { return std::getenv(n); })) {
    error = e->message;
    return std::nullopt;
  }
  return std::move(one.front().password);
}

std::string topic_safe(std::string_view s) {
  std::string out;
  for (char c : s) out += is_topic_char(c) ? c : '_';
  return out.empty() ? "_" : out;
}

bool valid_topic_prefix(std::string_view s) {
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  if (s.find("//") != std::string_view::npos) return false;
  return s.find_first_of("+#") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

std::string MqttTopics::state(const std::string& serial) const {
  return prefix_ + "/" + topic_safe(serial) + "/state";
}

std::string MqttTopics::availability(const std::string& serial) const {
  return prefix_ + "/" + topic_safe(serial) + "/availability";
}

std::vector<MqttMessage> MqttTopics::discovery(const DeviceInfo& device) const {
  std::vector<MqttMessage> out;
  if (!discovery_enabled()) return out;
  const bool group = device.serial == kGroupSerial;
  // The group has no serial number; the prefix keeps two tools' groups apart.
  const std::string node =
      group ? topic_safe(prefix_) + "_group" : "quor_inverter_" + topic_safe(device.serial);
  json dev = {{"identifiers", json::array({node})}, {"name", device.name}};
  if (!device.model.empty()) dev["model"] = device.model;
  if (!device.sw_version.empty()) dev["sw_version"] = device.sw_version;
  json availability = json::array();
  for (const std::string& topic : {status(), this->availability(device.serial)}) {
    availability.push_back({{"topic", topic},
                            {"payload_available", kPayloadOnline},
                            {"payload_not_available", kPayloadOffline}});
  }

  auto add = [&](const Sensor& s) {
    json config = {{"unique_id", node + "_" + s.key},
                   {"object_id", node + "_" + s.key},
                   {"name", s.name},
                   {"state_topic", state(device.serial)},
                   {"value_template", std::string("{{ value_json.") + s.key + " }}"},
                   {"availability", availability},
                   {"availability_mode", "all"},
                   {"device", dev}};
    if (s.unit) config["unit_of_measurement"] = s.unit;
    if (s.device_class) config["device_class"] = s.device_class;
    if (s.state_class) config["state_class"] = s.state_class;
    out.push_back({discovery_ + "/sensor/" + node + "/" + s.key + "/config", config.dump()});
  };
  if (group) {
    for (const Sensor& s : kGroupSensors) add(s);
  } else {
    for (const Sensor& s : kInverterSensors) add(s);
  }
  return out;
}

json inverter_state(const Row& detail, std::int64_t unix_time, const std::string& event_type,
                    std::optional<std::int32_t> total_energy) {
  json out = json::object();
  out[kSerialKey] = detail.count(kSerialKey) ? detail.at(kSerialKey) : std::string();
  put_time(out, unix_time);
  for (std::size_t i = 0; i < kDetailValueCount; ++i)
    put_number(out, detail, kInverterSensors[i].key);
  if (total_energy) out["total_energy"] = *total_energy;
  put_integer(out, detail, "status");
  put_integer(out, detail, "error");
  put_integer(out, detail, "error_code");
  out["event_type"] = event_type;
  return out;
}

json group_state(const Row& summary, std::int64_t unix_time,
                 std::optional<std::int64_t> total_yield) {
  json out = json::object();
  put_time(out, unix_time);
  put_number(out, summary, "power");
  put_number(out, summary, "day_yield");
  if (total_yield) out["total_yield"] = *total_yield;
  auto complete = summary.find("complete");
  out["complete"] = complete != summary.end() && complete->second == "1";
  return out;
}

}  // namespace quor_tool
