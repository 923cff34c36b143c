#include "tools/mqtt/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "tools/core/civil_time.h"
#include "tools/core/inventory.h"

namespace quor_tool {
namespace {

using nlohmann::json;

constexpr std::string_view kScheme = "mqtt://";
constexpr std::size_t kMaxHostBytes = 253;  // the longest DNS name

// One published value: its key in the state message and how Home Assistant shows it.
struct Sensor {
  std::string key;
  std::string name;
  const char* unit;          // nullptr: none
  const char* device_class;  // nullptr: none
  const char* state_class;   // nullptr: none
};

constexpr const char* kMeasurement = "measurement";
constexpr const char* kTotalIncreasing = "total_increasing";

// How Home Assistant takes a value of a unit.
struct UnitClass {
  const char* unit;
  const char* device_class;
  const char* state_class;
};
constexpr UnitClass kUnitClasses[] = {
    {"W", "power", kMeasurement},
    {"kWh", "energy", kTotalIncreasing},
    {"V", "voltage", kMeasurement},
    {"A", "current", kMeasurement},
};

// "dc1_voltage" -> "DC1 voltage", "day_yield" -> "Day yield".
std::string sensor_name(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = std::min(key.find('_', start), key.size());
    std::string word(key.substr(start, end - start));
    const bool numbered = !word.empty() && word.back() >= '0' && word.back() <= '9';
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (numbered || (i == 0 && out.empty())) {
        word[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
      }
    }
    out += (out.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out;
}

Sensor sensor_of(const std::string& key, const char* unit) {
  Sensor s{key, sensor_name(key), nullptr, nullptr, nullptr};
  for (const UnitClass& u : kUnitClasses) {
    if (unit != nullptr && std::string_view(unit) == u.unit) {
      s.unit = u.unit;
      s.device_class = u.device_class;
      s.state_class = u.state_class;
    }
  }
  return s;
}

// The inverter's sensors: the reals of the library's online columns in their order, then the
// lifetime counter and the codes.
const std::vector<Sensor>& inverter_sensors() {
  static const std::vector<Sensor> sensors = [] {
    std::vector<Sensor> out;
    const auto columns = qid::driver_core::OnlineRowColumns();
    for (const auto& c : columns) {
      if (c.form == qid::ColumnForm::Real) out.push_back(sensor_of(c.key, c.unit));
    }
    out.push_back(sensor_of("total_energy", "kWh"));
    for (const auto& c : columns) {
      if (c.form == qid::ColumnForm::Integer) out.push_back(sensor_of(c.key, nullptr));
    }
    return out;
  }();
  return sensors;
}

const std::vector<Sensor>& group_sensors() {
  static const std::vector<Sensor> sensors = {
      sensor_of("power", "W"), sensor_of("day_yield", "kWh"), sensor_of("total_yield", "kWh")};
  return sensors;
}

bool is_topic_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Bytes below space and DEL, NUL included.
bool is_control_char(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool is_host_char(char c) {
  return is_topic_char(c) || c == '.';
}

// Well-formed UTF-8 without overlong forms or surrogates, as MQTT requires of topics.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 0
                    : (b >> 5) == 0x6  ? 1
                    : (b >> 4) == 0xe  ? 2
                    : (b >> 3) == 0x1e ? 3
                                       : 4;
    if (n == 4 || s.size() - i <= n) return false;
    std::uint32_t cp = n == 0 ? b : b & (0x3f >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

void put_time(json& out, std::int64_t unix_time) {
  out[kTimestampKey] = unix_to_iso8601(unix_time);
  out[kUnixTimeKey] = unix_time;
}

}  // namespace

std::optional<MqttUrl> parse_mqtt_url(std::string_view url, std::string& error) {
  constexpr const char* kForm = "--mqtt must be mqtt://[user@]host[:port]";
  if (url.substr(0, kScheme.size()) != kScheme) {
    error = kForm;
    return std::nullopt;
  }
  // Checked first: a control byte would reach the broker's name lookup or a terminal as is.
  if (std::any_of(url.begin(), url.end(), is_control_char)) {
    error = "--mqtt: the URL holds a control character";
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
  std::string_view host = rest;
  std::string_view port;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "--mqtt: the IPv6 address lacks its closing ']'";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      error = kForm;
      return std::nullopt;
    }
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      error = "--mqtt: the address in brackets is no IPv6 address";
      return std::nullopt;
    }
  } else {
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      has_port = true;
      if (port.find(':') != std::string_view::npos) {
        error = "--mqtt: an IPv6 address goes in brackets, as in mqtt://[::1]:1883";
        return std::nullopt;
      }
    }
    if (host.empty() || host.size() > kMaxHostBytes ||
        !std::all_of(host.begin(), host.end(), is_host_char)) {
      error = host.empty() ? std::string(kForm)
                           : "--mqtt: the host must be a name or address of letters, digits, "
                             "'.', '-' and '_', at most 253 of them";
      return std::nullopt;
    }
  }
  if (has_port) {
    auto p = parse_port(port);
    if (!p) {
      error = "--mqtt: the port must be 1..65535";
      return std::nullopt;
    }
    out.port = *p;
  }
  out.host = host;
  return out;
}

std::string mqtt_host_port(const MqttUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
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

std::optional<std::string> topic_prefix_error(std::string_view s) {
  if (s.size() > kMaxPrefixBytes) {
    return "must be at most " + std::to_string(kMaxPrefixBytes) + " bytes";
  }
  if (std::any_of(s.begin(), s.end(), is_control_char)) return "holds a control character";
  if (!s.empty() && s.front() == '$') return "must not start with '$' (the broker's own topics)";
  if (s.empty() || s.front() == '/' || s.back() == '/' || s.find("//") != std::string_view::npos ||
      s.find_first_of("+#") != std::string_view::npos) {
    return "must be topic levels without +, # or empty levels";
  }
  if (!valid_utf8(s)) return "must be UTF-8 text";
  return std::nullopt;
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
                   {"value_template", "{{ value_json." + s.key + " }}"},
                   {"availability", availability},
                   {"availability_mode", "all"},
                   {"device", dev}};
    if (s.unit) config["unit_of_measurement"] = s.unit;
    if (s.device_class) config["device_class"] = s.device_class;
    if (s.state_class) config["state_class"] = s.state_class;
    out.push_back({discovery_ + "/sensor/" + node + "/" + s.key + "/config", config.dump()});
  };
  for (const Sensor& s : group ? group_sensors() : inverter_sensors()) add(s);
  return out;
}

json inverter_state(const InverterPoll& p) {
  json out = json::object();
  out[kSerialKey] = p.serial;
  if (!p.values || !p.event) return out;
  const qid::OnlineDetailRow& row = *p.values;
  put_time(out, row.timestamp);
  for (const auto& c : qid::driver_core::OnlineRowColumns()) {
    if (c.value == nullptr || c.form == qid::ColumnForm::Time) continue;
    const double v = c.value(row);
    if (c.form == qid::ColumnForm::Real) {
      out[c.key] = quor_inverter_driver::driver_core::ColumnValueAsWritten(c.form, v);
    } else {
      out[c.key] = static_cast<std::int64_t>(v);
    }
  }
  if (p.total_energy) out["total_energy"] = *p.total_energy;
  out["event_type"] = p.event->m_szEventType;
  return out;
}

json group_state(const qid::OnlineSummaryRow& sum, std::optional<std::int64_t> total_yield) {
  json out = json::object();
  put_time(out, sum.timestamp);
  out["power"] =
      quor_inverter_driver::driver_core::ColumnValueAsWritten(qid::ColumnForm::Real, sum.power);
  out["day_yield"] =
      quor_inverter_driver::driver_core::ColumnValueAsWritten(qid::ColumnForm::Real, sum.day_yield);
  if (total_yield) out["total_yield"] = *total_yield;
  out["complete"] = sum.complete;
  return out;
}

}  // namespace quor_tool
