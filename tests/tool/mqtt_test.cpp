// quor-inverter online --mqtt run as a process against simulated inverters and a real mosquitto
// broker, both on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "sim/online_server.h"
#include "tests/tool/mqtt_test_support.h"
#include "tests/tool/tool_process.h"
#include "tests/tool/tool_test_support.h"
#include "tools/mqtt/messages.h"
#include "tools/mqtt/publisher.h"

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kInverterPassword = "Inverter-Secret-4711";  // searched for in every output
constexpr const char* kBrokerUser = "tool";
constexpr const char* kBrokerPassword = "Broker-Secret-0815";
const std::vector<std::string> kEnv = {"TZ=UTC",
                                       std::string("QUOR_TEST_PV_PASSWORD=") + kInverterPassword};
constexpr std::uint8_t kStatusCommand = 0x57;

// The reals of the online detail table, as the state message carries them.
const std::vector<std::string> kValueKeys = {
    "power",       "day_yield",   "dc1_voltage", "dc1_current", "dc1_power",
    "dc2_voltage", "dc2_current", "dc2_power",   "dc3_voltage", "dc3_current",
    "dc3_power",   "ac1_voltage", "ac1_current", "ac1_power",   "ac2_voltage",
    "ac2_current", "ac2_power",   "ac3_voltage", "ac3_current", "ac3_power"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool last_is(const std::vector<ReceivedMessage>& messages, const std::string& topic,
             const std::string& payload) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->topic == topic) return it->payload == payload;
  }
  return false;
}

bool has_topic(const std::vector<ReceivedMessage>& messages, const std::string& topic) {
  for (const ReceivedMessage& m : messages) {
    if (m.topic == topic) return true;
  }
  return false;
}

// The last config of every discovery topic; an emptied one is gone.
std::map<std::string, json> last_configs(const std::vector<ReceivedMessage>& messages) {
  std::map<std::string, json> out;
  for (const ReceivedMessage& m : messages) {
    if (m.topic.rfind("homeassistant/", 0) != 0 || m.topic == "homeassistant/status") continue;
    if (m.payload.empty()) {
      out.erase(m.topic);
    } else {
      out[m.topic] = json::parse(m.payload);
    }
  }
  return out;
}

// Home Assistant's MQTT discovery as documented, for the components we use.
const std::set<std::string> kEntityKeys = {
    "availability",       "availability_mode", "default_entity_id",     "device", "device_class",
    "enabled_by_default", "entity_category",   "json_attributes_topic", "name",   "origin",
    "state_topic",        "unique_id",         "value_template"};
const std::map<std::string, std::set<std::string>> kComponentKeys = {
    {"sensor", {"unit_of_measurement", "state_class", "suggested_display_precision", "options"}},
    {"binary_sensor", {"payload_on", "payload_off"}},
};
const std::set<std::string> kDeviceKeys = {"identifiers", "name",          "manufacturer",
                                           "model",       "serial_number", "sw_version",
                                           "hw_version",  "via_device",    "configuration_url"};
const std::set<std::string> kOriginKeys = {"name", "sw_version", "support_url"};
// device_class: the units and state classes it takes (empty: none allowed).
struct ClassRule {
  std::set<std::string> units;
  std::set<std::string> state_classes;
};
const std::map<std::string, ClassRule> kSensorClasses = {
    {"power", {{"W", "kW"}, {"measurement"}}},
    {"energy", {{"Wh", "kWh", "MWh"}, {"total_increasing", "total"}}},
    {"voltage", {{"V", "mV"}, {"measurement"}}},
    {"current", {{"A", "mA"}, {"measurement"}}},
    {"enum", {{}, {}}},
};
const std::set<std::string> kBinaryClasses = {"connectivity", "problem", "running"};

// A valid entity id: domain '.' lower-case letters, digits and single inner '_'.
bool valid_entity_id(const std::string& id, const std::string& component) {
  if (id.rfind(component + ".", 0) != 0) return false;
  const std::string object = id.substr(component.size() + 1);
  if (object.empty() || object.front() == '_' || object.back() == '_') return false;
  if (object.find("__") != std::string::npos) return false;
  return std::all_of(object.begin(), object.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The keys that "{{ value_json.KEY }}" names.
std::string template_key(const std::string& t) {
  const std::string head = "{{ value_json.";
  if (t.rfind(head, 0) != 0 || t.size() < head.size() + 3) return {};
  return t.substr(head.size(), t.size() - head.size() - 3);
}

void expect_home_assistant_schema(const std::map<std::string, json>& configs,
                                  const std::vector<ReceivedMessage>& messages) {
  std::set<std::string> unique_ids;
  std::set<std::string> entity_ids;
  for (const auto& [topic, c] : configs) {
    // <prefix>/<component>/<node>/<object>/config
    std::vector<std::string> levels;
    std::stringstream t(topic);
    for (std::string l; std::getline(t, l, '/');) levels.push_back(l);
    ASSERT_EQ(levels.size(), 5u) << topic;
    const std::string component = levels[1];
    ASSERT_TRUE(kComponentKeys.count(component)) << topic;
    for (const auto& [key, value] : c.items()) {
      EXPECT_TRUE(kEntityKeys.count(key) || kComponentKeys.at(component).count(key))
          << topic << ": " << key << " is no key of a " << component;
    }
    for (const char* required :
         {"unique_id", "default_entity_id", "name", "state_topic", "device", "origin"}) {
      EXPECT_TRUE(c.contains(required)) << topic << " lacks " << required;
    }
    EXPECT_TRUE(unique_ids.insert(c.value("unique_id", "")).second) << topic;
    const std::string entity_id = c.value("default_entity_id", "");
    EXPECT_TRUE(valid_entity_id(entity_id, component)) << topic << ": " << entity_id;
    EXPECT_TRUE(entity_ids.insert(entity_id).second) << topic;

    const json& device = c["device"];
    for (const auto& [key, value] : device.items()) {
      EXPECT_TRUE(kDeviceKeys.count(key)) << topic << ": device." << key;
    }
    EXPECT_TRUE(device["identifiers"].is_array() && !device["identifiers"].empty()) << topic;
    EXPECT_TRUE(device["name"].is_string()) << topic;
    for (const auto& [key, value] : c["origin"].items()) {
      EXPECT_TRUE(kOriginKeys.count(key)) << topic << ": origin." << key;
    }
    EXPECT_EQ(c["origin"]["name"], "quor-inverter") << topic;

    if (c.contains("availability")) {
      ASSERT_TRUE(c["availability"].is_array()) << topic;
      for (const json& a : c["availability"]) {
        EXPECT_EQ(a.size(), 3u) << topic;
        EXPECT_TRUE(has_topic(messages, a.value("topic", ""))) << topic;
        EXPECT_EQ(a["payload_available"], "online") << topic;
        EXPECT_EQ(a["payload_not_available"], "offline") << topic;
      }
      EXPECT_EQ(c["availability"][0]["topic"], "quor_inverter/plant/status") << topic;
      EXPECT_TRUE(c.value("availability_mode", "") == "all" ||
                  c.value("availability_mode", "") == "any" ||
                  c.value("availability_mode", "") == "latest")
          << topic;
    } else {
      EXPECT_EQ(c["state_topic"], "quor_inverter/plant/status") << topic << ": only the tool's own";
    }
    if (c.contains("entity_category")) {
      EXPECT_EQ(c["entity_category"], "diagnostic") << topic;
    }

    const std::string device_class = c.value("device_class", "");
    const bool numeric = c.contains("unit_of_measurement") || c.contains("state_class");
    if (component == "sensor") {
      if (!device_class.empty()) {
        ASSERT_TRUE(kSensorClasses.count(device_class)) << topic << ": " << device_class;
        const ClassRule& rule = kSensorClasses.at(device_class);
        EXPECT_EQ(c.contains("unit_of_measurement"), !rule.units.empty()) << topic;
        EXPECT_EQ(c.contains("state_class"), !rule.state_classes.empty()) << topic;
        if (c.contains("unit_of_measurement")) {
          EXPECT_TRUE(rule.units.count(c["unit_of_measurement"])) << topic;
        }
        if (c.contains("state_class")) {
          EXPECT_TRUE(rule.state_classes.count(c["state_class"])) << topic;
        }
      }
      EXPECT_EQ(device_class == "enum", c.contains("options")) << topic;
      EXPECT_EQ(numeric, c.contains("suggested_display_precision")) << topic;
    } else {
      EXPECT_TRUE(kBinaryClasses.count(device_class)) << topic << ": " << device_class;
    }

    // Every state on the topic carries the template's key, and an enum's value is an option.
    const std::vector<std::string> states = payloads_of(messages, c["state_topic"]);
    EXPECT_FALSE(states.empty()) << topic;
    if (!c.contains("value_template")) continue;
    const std::string key = template_key(c["value_template"]);
    ASSERT_FALSE(key.empty()) << topic << ": " << c["value_template"];
    for (const std::string& payload : states) {
      const json state = json::parse(payload);
      ASSERT_TRUE(state.contains(key)) << topic << ": " << payload;
      const json& v = state[key];
      if (v.is_null()) continue;  // unknown
      if (c.contains("options")) {
        // The template renders the value as text, a number as its digits.
        const json& o = c["options"];
        const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
        EXPECT_NE(std::find(o.begin(), o.end(), text), o.end()) << topic << ": " << v;
      } else if (component == "binary_sensor") {
        EXPECT_TRUE(v == "ON" || v == "OFF") << topic << ": " << v;
      } else if (numeric) {
        EXPECT_TRUE(v.is_number()) << topic << ": " << v;
      }
      if (v.is_number_float()) {
        EXPECT_NE(v.get<double>(), std::trunc(v.get<double>())) << topic << ": a whole number "
                                                                << "with a fraction";
      }
    }
  }
}

// Waits on the subscriber while draining the tool's pipes, so that a chatty tool never blocks.
bool wait_for(Subscriber& sub, ToolProcess& tool,
              const std::function<bool(const std::vector<ReceivedMessage>&)>& pred,
              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sub.wait_until(pred, 100ms)) return true;
    tool.wait(1ms);
  }
  return false;
}

void expect_no_secret(const std::string& where, const std::string& text) {
  for (const char* secret : {kInverterPassword, kBrokerPassword}) {
    EXPECT_FALSE(contains(text, secret)) << secret << " in " << where;
  }
}

void expect_no_secret(const std::vector<ReceivedMessage>& messages) {
  for (const ReceivedMessage& m : messages) expect_no_secret(m.topic, m.topic + " " + m.payload);
}

// Two simulated inverters with distinct values (the second reports a fault) and a broker.
class MqttTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    broker_ = std::make_unique<Broker>(dir_.path());
    set(first_, "Roof A", 5, 0, 0, 12345, 12345,
        {345.6, 5.23, 1807, 344.1, 5.01, 1724, 0, 0, 0, 230.1, 4.17, 960, 231.2, 4.11, 950, 229.8,
         0, 0});
    set(second_, "Roof B", 8, 1, 17, 20000, 20250,
        {301.5, 1.5, 452, 0, 0, 0, 0, 0, 0, 229.9, 0.95, 218, 230.4, 0.9, 207, 231, 0.02, 4});
    inventory_ = dir_.file("plant.txt");
    write_inventory({});
  }

  static void set(quor_sim::OnlineServer& s, const std::string& name, int status, int fault,
                  int code, int total, int day, const std::array<double, 18>& physical) {
    s.update([&](quor_sim::OnlineValues& v) {
      v.name = name;
      v.status = static_cast<std::int8_t>(status);
      v.fault_flag = static_cast<std::uint8_t>(fault);
      v.fault_code = static_cast<std::int16_t>(code);
      v.total_energy = total;
      v.day_energy = day;
      v.raw = quor_sim::raw_values(physical);
    });
  }

  // `second_fields`: the optional fields of S2's line.
  void write_inventory(const std::string& extra, const std::string& second_fields = "") {
    std::string text;
    int address = 1;
    for (auto* s : {&first_, &second_}) {
      std::string port = std::to_string(s->port());
      text += "127.0.0.1 " + port + " " + port + " " + std::to_string(address) + " pv S" +
              std::to_string(address) + " env:QUOR_TEST_PV_PASSWORD" +
              (s == &second_ && !second_fields.empty() ? " " + second_fields : "") + "\n";
      ++address;
    }
    write_text(inventory_, text + extra);
  }

  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(broker_->port()); }

  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a = {"online", "--inventory", inventory_, "--timeout", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  void start_broker() { ASSERT_TRUE(broker_->start()) << broker_->error(); }

  TempFolder dir_;
  quor_sim::OnlineServer first_;
  quor_sim::OnlineServer second_;
  std::string inventory_;
  std::unique_ptr<Broker> broker_;
};

TEST(MqttUrl, ParsesUserHostAndPortAndRefusesAPassword) {
  struct Case {
    std::string url;
    bool ok;
    std::string user, host;
    std::uint16_t port;
  } cases[] = {
      {"mqtt://127.0.0.1", true, "", "127.0.0.1", 1883},
      {"mqtt://broker.lan:8883/", true, "", "broker.lan", 8883},
      {"mqtt://ha@127.0.0.1:1884", true, "ha", "127.0.0.1", 1884},
      {"mqtt://ha:secret@127.0.0.1", false, "", "", 0},  // password on the command line
      {"tcp://127.0.0.1", false, "", "", 0},             // other scheme
      {"mqtt://127.0.0.1:0", false, "", "", 0},          // no port
      {"mqtt://127.0.0.1:70000", false, "", "", 0},      // no port
      {"mqtt://", false, "", "", 0},                     // no host
      {"mqtt://@127.0.0.1", false, "", "", 0},           // empty user
      {"mqtt://127.0.0.1/topic", false, "", "", 0},      // a path
      {"mqtt://[::1]:1884", true, "", "::1", 1884},
      {"mqtt://ha@[::1]", true, "ha", "::1", 1883},
      {"mqtt://[fe80::1:2]/", true, "", "fe80::1:2", 1883},
      {"mqtt://::1:1883", false, "", "", 0},           // IPv6 without brackets
      {"mqtt://[::1:1883", false, "", "", 0},          // no closing bracket
      {"mqtt://[::1]1883", false, "", "", 0},          // no colon before the port
      {"mqtt://[broker.lan]:1883", false, "", "", 0},  // no IPv6 address in brackets
      {"mqtt://[]:1883", false, "", "", 0},            // empty brackets
      {"mqtt://broker\n.lan", false, "", "", 0},       // control bytes
      {"mqtt://broker.lan\r", false, "", "", 0},
      {std::string("mqtt://broker\0.lan", 18), false, "", "", 0},
      {"mqtt://ha\x1b[2J@broker.lan", false, "", "", 0},
      {"mqtt://bro ker", false, "", "", 0},
      {"mqtt://" + std::string(254, 'h'), false, "", "", 0},  // longer than any DNS name
      {"mqtt://" + std::string(253, 'h'), true, "", std::string(253, 'h'), 1883},
  };
  for (const Case& c : cases) {
    std::string error;
    auto u = quor_tool::parse_mqtt_url(c.url, error);
    ASSERT_EQ(u.has_value(), c.ok) << c.url << ": " << error;
    if (!c.ok) {
      EXPECT_FALSE(contains(error, "secret")) << error;
      EXPECT_EQ(error.rfind("--mqtt", 0), 0u) << error;
      for (char ch : error) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << error;
      continue;
    }
    EXPECT_EQ(u->user, c.user) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
  }
}

TEST(MqttUrl, HostPortPutsAnIpv6AddressInBrackets) {
  EXPECT_EQ(quor_tool::mqtt_host_port({"", "::1", 1884}), "[::1]:1884");
  EXPECT_EQ(quor_tool::mqtt_host_port({"u", "broker.lan", 1883}), "broker.lan:1883");
}

TEST(MqttPrefix, RefusesWhatMqttForbidsOrReserves) {
  struct Case {
    std::string prefix;
    std::string why;  // empty: accepted
  } cases[] = {
      {"quor_inverter", ""},
      {"plant/roof", ""},
      {"anlage/dach_süd", ""},
      {std::string(200, 'p'), ""},
      {std::string(201, 'p'), "at most 200 bytes"},
      {std::string(70000, 'p'), "at most 200 bytes"},
      {"", "topic levels"},
      {"/plant", "empty levels"},
      {"plant/", "empty levels"},
      {"a//b", "empty levels"},
      {"a/+/b", "without +, #"},
      {"a/#", "without +, #"},
      {"$SYS/x", "'$'"},
      {"$share/g", "'$'"},
      {"a\nb", "control character"},
      {std::string("a\0b", 3), "control character"},
      {"a\x7f", "control character"},
      {"a\xff", "UTF-8"},
      {"a\xc3", "UTF-8"},
      {"a\xc0\xaf", "UTF-8"},      // overlong '/'
      {"a\xed\xa0\x80", "UTF-8"},  // a surrogate
  };
  for (const Case& c : cases) {
    auto why = quor_tool::topic_prefix_error(c.prefix);
    if (c.why.empty()) {
      EXPECT_FALSE(why.has_value()) << c.prefix << ": " << *why;
    } else {
      ASSERT_TRUE(why.has_value()) << c.prefix;
      EXPECT_TRUE(contains(*why, c.why)) << c.prefix.substr(0, 40) << ": " << *why;
    }
  }
}

TEST(MqttState, TimesCarryTheirUtcOffset) {
  struct Case {
    const char* zone;
    const char* iso;
  } cases[] = {
      {"UTC", "2026-06-01T10:00:00+00:00"},
      {"XST-1XDT,M3.5.0,M10.5.0/3", "2026-06-01T12:00:00+02:00"},  // summer time
      {"NST3:30", "2026-06-01T06:30:00-03:30"},                    // half-hour offset
  };
  const std::int64_t instant = 1780308000;  // 2026-06-01 10:00:00 UTC
  quor_tool::InverterPoll poll;
  poll.serial = "S1";
  poll.available = true;
  poll.values.emplace();
  poll.values->timestamp = instant;
  poll.values->power = 2500;
  poll.values->day_yield = 1000000.4;  // written with six digits: 1e+006
  poll.values->status = -1;
  poll.values->error = true;
  poll.values->error_code = 17;
  poll.event = quor_inverter_driver::Event{};
  poll.event->m_szEventType = "FAIL";
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    json state = quor_tool::inverter_state(poll, instant, {poll.values->day_yield, std::nullopt});
    EXPECT_EQ(state["timestamp"], c.iso) << c.zone;
    EXPECT_EQ(state["unix_time"], instant);
    EXPECT_EQ(state["power"], 2500);
    EXPECT_TRUE(state["power"].is_number_integer()) << "a whole number without a fraction";
    EXPECT_EQ(state["day_yield"], 1e6);  // as the library writes it
    EXPECT_EQ(state["status"], -1);
    EXPECT_EQ(state["error_code"], 17);
    EXPECT_EQ(state["error"], 1);
    EXPECT_EQ(state["event_type"], "FAIL");
    EXPECT_TRUE(state["total_energy"].is_null());  // unread counter: unknown, not 0
    EXPECT_EQ(state["problem"], "ON");             // FAIL and the error flag
  }
}

// The device is named by the inventory, else by the inverter itself, else by its serial number;
// whichever name it has, its entities keep their ids.
TEST(MqttDiscovery, EntityIdsNeverDependOnTheDeviceName) {
  quor_tool::InventoryEntry e;
  e.serial = "100123401";
  quor_tool::InventoryEntry named = e;
  named.name = "Roof East";
  named.dc_inputs = 2;
  struct Case {
    const quor_tool::InventoryEntry* entry;
    const char* own_name;
    const char* device_name;
    std::size_t configs;
  } cases[] = {
      {&e, "", "100123401", 27},
      {&e, "Roof 1", "Roof 1", 27},
      {&named, "Roof 1", "Roof East", 24},  // the third input left out
  };
  const quor_tool::MqttTopics topics("quor_inverter/plant", "homeassistant");
  std::map<std::string, json> first;  // by topic
  for (const Case& c : cases) {
    const std::vector<quor_tool::MqttMessage> configs =
        topics.discovery(quor_tool::inverter_device(*c.entry, c.own_name));
    ASSERT_EQ(configs.size(), c.configs) << c.device_name;
    for (const quor_tool::MqttMessage& m : configs) {
      const json config = json::parse(m.payload);
      EXPECT_EQ(config["device"]["name"], c.device_name);
      EXPECT_FALSE(config.contains("object_id")) << m.topic;
      auto [it, fresh] = first.try_emplace(m.topic, config);
      EXPECT_EQ(config["default_entity_id"], it->second["default_entity_id"]) << m.topic;
      EXPECT_EQ(config["unique_id"], it->second["unique_id"]) << m.topic;
    }
  }
  EXPECT_EQ(first["homeassistant/sensor/quor_inverter_100123401/power/config"]["default_entity_id"],
            "sensor.quor_inverter_100123401_power");
}

TEST_F(MqttTool, BadMqttOptionsAreRefusedBeforeAnyConnection) {
  const std::string user_url = "mqtt://u@127.0.0.1:" + std::to_string(broker_->port());
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--mqtt", "tcp://127.0.0.1"}, "--mqtt must be mqtt://[user@]host[:port]"},
      {{"--mqtt", "mqtt://u:pw-in-url@127.0.0.1"}, "--mqtt takes no password"},
      {{"--mqtt-prefix", "plant"}, "--mqtt-prefix needs --mqtt"},
      {{"--mqtt", user_url, "--mqtt-password-source", "env:QUOR_TEST_UNSET"},
       "environment variable QUOR_TEST_UNSET is not set"},
      {{"--mqtt", user_url, "--mqtt-password-source", "secret"},
       "must be env:VARNAME or file:PATH"},
      {{"--mqtt", url(), "--mqtt-password-source", "env:HOME"},
       "--mqtt-password-source needs the broker user in the URL"},
      {{"--mqtt", url(), "--mqtt-prefix", "a/+/b"}, "topic levels without +, #"},
      {{"--mqtt", url(), "--discovery-prefix", "ha/"}, "topic levels without +, #"},
      {{"--mqtt", url(), "--mqtt-prefix", "$SYS/x"}, "--mqtt-prefix must not start with '$'"},
      {{"--mqtt", url(), "--mqtt-prefix", std::string(70000, 'p')},
       "--mqtt-prefix must be at most 200 bytes"},
      {{"--mqtt", "mqtt://127.0.0.1\n:1883"}, "--mqtt: the URL holds a control character"},
      {{"--mqtt", "mqtt://::1:1883"}, "an IPv6 address goes in brackets"},
      {{"--plant", "east"}, "--plant needs --mqtt"},
      {{"--db", "plant.sqlite"}, "--db needs --mqtt"},
      {{"--mqtt", url(), "--db", "/nonexistent/plant.sqlite"}, "no database file"},
      {{"--mqtt", url(), "--plant", ""}, "--plant needs a name"},
      {{"--format", "xml"}, "--format must be csv, jsonl or none"},
  };
  for (const Case& c : cases) {
    ToolRun r = run_tool(args(c.extra), kEnv);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(contains(r.err, c.message)) << "want: " << c.message << "\ngot: " << r.err;
    EXPECT_FALSE(contains(r.err, "pw-in-url")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(first_.accepted(), 0u) << "a bad option reached an inverter";
}

TEST_F(MqttTool, PublishesDiscoveryAndTheValuesOfEveryPoll) {
  write_inventory("", "name=Roof-East model=QX-5 sw_version=2.1 dc_inputs=1 ac_phases=1");
  start_broker();
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  ToolRun r = run_tool(
      args({"--count", "2", "--interval", "1", "--format", "jsonl", "--mqtt", url()}), kEnv, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(sub.wait_until(
      [](const auto& m) { return last_is(m, "quor_inverter/plant/status", "offline"); }, 5s))
      << "no offline status at the end";
  std::vector<ReceivedMessage> messages = sub.messages();
  EXPECT_EQ(payloads_of(messages, "quor_inverter/plant/status").front(), "online");

  // Every state equals the line the tool wrote for the same inverter and poll.
  std::map<std::string, std::vector<json>> rows;
  for (const std::string& l : lines_of(r.out)) {
    json row = json::parse(l);
    rows[row["serialnumber"]].push_back(row);
  }
  const std::map<std::string, int> totals = {{"S1", 12345}, {"S2", 20000}};
  for (const auto& [serial, total] : totals) {
    std::vector<std::string> states =
        payloads_of(messages, "quor_inverter/plant/" + serial + "/state");
    ASSERT_EQ(states.size(), 2u) << serial;
    ASSERT_EQ(rows[serial].size(), 2u) << r.out;
    for (std::size_t poll = 0; poll < 2; ++poll) {
      json state = json::parse(states[poll]);
      const json& row = rows[serial][poll];
      for (const std::string& key : kValueKeys) {
        ASSERT_TRUE(state[key].is_number()) << serial << " " << key << ": " << states[poll];
        EXPECT_DOUBLE_EQ(state[key].get<double>(), row[key].get<double>()) << serial << " " << key;
      }
      for (const char* key : {"status", "error", "error_code", "unix_time", "event_type"}) {
        EXPECT_EQ(state[key], row[key]) << serial << " " << key;
      }
      std::string local = row["timestamp"];
      EXPECT_EQ(state["timestamp"], local.replace(10, 1, "T") + "+00:00");
      EXPECT_EQ(state["total_energy"], total) << serial;
    }
  }
  EXPECT_DOUBLE_EQ(rows["S1"][0]["day_yield"].get<double>(), 12.345);
  EXPECT_EQ(rows["S2"][0]["event_type"], "FAIL");

  // The group's state carries the sums of the same poll, as the group line on standard error.
  std::vector<std::string> groups = payloads_of(messages, "quor_inverter/plant/group/state");
  std::vector<std::string> group_lines;
  for (const std::string& l : lines_of(r.err)) {
    if (l.rfind("group: ", 0) == 0) group_lines.push_back(l);
  }
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(group_lines.size(), 2u) << r.err;
  for (std::size_t poll = 0; poll < 2; ++poll) {
    json g = json::parse(groups[poll]);
    double power =
        rows["S1"][poll]["power"].get<double>() + rows["S2"][poll]["power"].get<double>();
    EXPECT_NEAR(g["power"].get<double>(), power, 1e-9);
    EXPECT_NEAR(g["day_yield"].get<double>(), 12.345 + 20.25, 1e-9);
    EXPECT_EQ(g["total_yield"], 32345);
    EXPECT_EQ(g["complete"], true);
    std::ostringstream line;
    line << "group: " << g["power"].get<double>() << " W, day yield "
         << g["day_yield"].get<double>() << " kWh, every inverter answered: yes";
    EXPECT_EQ(group_lines[poll], line.str());
  }
  for (const char* device : {"S1", "S2", "group"}) {
    EXPECT_EQ(payloads_of(messages, std::string("quor_inverter/plant/") + device + "/availability"),
              std::vector<std::string>{"online"})
        << device;
  }

  // Discovery: every config as Home Assistant's schema has it; S2's inventory line names the
  // device and its one input and phase, S1's announces everything.
  std::map<std::string, json> configs = last_configs(messages);
  EXPECT_EQ(configs.size(), 27u + 15u + 3u + 1u);
  expect_home_assistant_schema(configs, messages);
  struct Expected {
    std::string object;  // component/node/key
    const char* unit;
    const char* device_class;
    const char* state_class;
    int precision;  // -1: none
  } expected[] = {
      {"sensor/quor_inverter_S1/power", "W", "power", "measurement", 0},
      {"sensor/quor_inverter_S1/day_yield", "kWh", "energy", "total_increasing", 3},
      {"sensor/quor_inverter_S1/total_energy", "kWh", "energy", "total_increasing", 0},
      {"sensor/quor_inverter_S1/dc3_voltage", "V", "voltage", "measurement", 1},
      {"sensor/quor_inverter_S1/ac3_current", "A", "current", "measurement", 2},
      {"sensor/quor_inverter_S2/dc1_power", "W", "power", "measurement", 0},
      {"sensor/quor_inverter_S2/status", nullptr, "enum", nullptr, -1},
      {"sensor/quor_inverter_S2/event_type", nullptr, "enum", nullptr, -1},
      {"sensor/quor_inverter_S2/failures", nullptr, nullptr, "measurement", 0},
      {"binary_sensor/quor_inverter_S2/reachable", nullptr, "connectivity", nullptr, -1},
      {"binary_sensor/quor_inverter_S2/problem", nullptr, "problem", nullptr, -1},
      {"sensor/quor_inverter_plant_group/total_yield", "kWh", "energy", "total_increasing", 3},
  };
  for (const Expected& e : expected) {
    const std::string topic = "homeassistant/" + e.object + "/config";
    ASSERT_TRUE(configs.count(topic)) << topic;
    const json& c = configs[topic];
    EXPECT_EQ(c.value("unit_of_measurement", json()), e.unit ? json(e.unit) : json()) << topic;
    EXPECT_EQ(c.value("device_class", json()), e.device_class ? json(e.device_class) : json())
        << topic;
    EXPECT_EQ(c.value("state_class", json()), e.state_class ? json(e.state_class) : json())
        << topic;
    EXPECT_EQ(c.value("suggested_display_precision", -1), e.precision) << topic;
  }
  for (const char* absent : {"dc2_voltage", "dc3_power", "ac2_current", "ac3_voltage"}) {
    EXPECT_FALSE(
        configs.count(std::string("homeassistant/sensor/quor_inverter_S2/") + absent + "/config"))
        << absent << " of an input or phase S2 does not have";
  }
  const json& power = configs["homeassistant/sensor/quor_inverter_S1/power/config"];
  EXPECT_EQ(power["state_topic"], "quor_inverter/plant/S1/state");
  EXPECT_EQ(power["value_template"], "{{ value_json.power }}");
  EXPECT_EQ(power["default_entity_id"], "sensor.quor_inverter_s1_power");
  EXPECT_EQ(power["availability"][1]["topic"], "quor_inverter/plant/S1/availability");
  EXPECT_EQ(power["device"]["name"], "Roof A");  // the inverter's own name, once it told it
  EXPECT_EQ(power["device"]["identifiers"][0], "quor_inverter_S1");
  EXPECT_EQ(power["device"]["serial_number"], "S1");
  EXPECT_EQ(power["device"]["via_device"], "quor_inverter_plant_group");
  EXPECT_FALSE(power["device"].contains("model"));
  // Energy keeps its last value while the inverter is offline: only the tool's status counts.
  EXPECT_EQ(
      configs["homeassistant/sensor/quor_inverter_S1/day_yield/config"]["availability"].size(), 1u);
  const json& s2 = configs["homeassistant/sensor/quor_inverter_S2/dc1_power/config"]["device"];
  EXPECT_EQ(s2["model"], "QX-5");
  EXPECT_EQ(s2["sw_version"], "2.1");
  EXPECT_EQ(configs["homeassistant/sensor/quor_inverter_plant_group/power/config"]["device"]
                   ["via_device"],
            "quor_inverter_plant_tool");
  // The inventory's name stands from the first config on; the inverter's own never replaces it.
  // S1 goes from its serial number to its own name, and its entity ids stay the same.
  for (const ReceivedMessage& m : messages) {
    if (m.topic.rfind("homeassistant/sensor/quor_inverter_S2/", 0) == 0) {
      EXPECT_EQ(json::parse(m.payload)["device"]["name"], "Roof-East") << m.topic;
    }
  }
  for (const std::string& payload :
       payloads_of(messages, "homeassistant/sensor/quor_inverter_S1/power/config")) {
    EXPECT_EQ(json::parse(payload)["default_entity_id"], power["default_entity_id"]);
  }

  // Retained: a subscriber that comes later learns the configs and the last state.
  Subscriber later(broker_->port());
  EXPECT_TRUE(later.wait_until(
      [](const auto& m) {
        return std::any_of(m.begin(), m.end(), [](const ReceivedMessage& x) {
          return x.retained && x.topic == "homeassistant/sensor/quor_inverter_S1/power/config";
        });
      },
      5s));

  expect_no_secret("standard output", r.out);
  expect_no_secret("standard error", r.err);
  expect_no_secret(messages);
}

TEST_F(MqttTool, OwnPrefixWithoutDiscoveryOrLines) {
  start_broker();
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  ToolRun r = run_tool(args({"--count", "1", "--format", "none", "--mqtt", url(), "--mqtt-prefix",
                             "plant/roof", "--discovery-prefix", ""}),
                       kEnv, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(
      sub.wait_until([](const auto& m) { return last_is(m, "plant/roof/status", "offline"); }, 5s));
  std::vector<ReceivedMessage> messages = sub.messages();
  EXPECT_EQ(payloads_of(messages, "plant/roof/S1/state").size(), 1u);
  EXPECT_EQ(payloads_of(messages, "plant/roof/group/state").size(), 1u);
  for (const ReceivedMessage& m : messages) {
    EXPECT_EQ(m.topic.rfind("plant/roof/", 0), 0u) << m.topic;
  }
}

// The default prefix carries the plant: by the inventory's file name or --plant.
TEST_F(MqttTool, TwoPlantsOnOneBrokerKeepTheirGroupsAndStatusApart) {
  start_broker();
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  const std::string east = dir_.file("east.txt");
  write_text(east, read_text(inventory_));
  ToolProcess a({"online", "--inventory", east, "--timeout", "1", "--count", "3", "--interval",
                 "0.3", "--format", "none", "--mqtt", url()},
                kEnv);
  ToolProcess b(args({"--count", "3", "--interval", "0.3", "--format", "none", "--mqtt", url(),
                      "--plant", "west"}),
                kEnv);
  ASSERT_TRUE(a.wait(30s));
  ASSERT_TRUE(b.wait(30s));
  ASSERT_EQ(a.exit_code(), 0) << a.err();
  ASSERT_EQ(b.exit_code(), 0) << b.err();
  ASSERT_TRUE(sub.wait_until(
      [](const auto& m) {
        return last_is(m, "quor_inverter/east/status", "offline") &&
               last_is(m, "quor_inverter/west/status", "offline");
      },
      5s));
  const std::vector<ReceivedMessage> messages = sub.messages();
  for (const std::string plant : {"east", "west"}) {
    const std::string prefix = "quor_inverter/" + plant + "/";
    EXPECT_EQ(payloads_of(messages, prefix + "group/state").size(), 3u) << plant;
    EXPECT_EQ(payloads_of(messages, prefix + "status"),
              (std::vector<std::string>{"online", "offline"}))
        << plant;
    EXPECT_EQ(payloads_of(messages, prefix + "S1/state").size(), 3u) << plant;
    std::string config;
    for (const ReceivedMessage& m : messages) {
      if (m.topic == "homeassistant/sensor/quor_inverter_" + plant + "_group/power/config") {
        config = m.payload;
      }
    }
    ASSERT_FALSE(config.empty()) << plant;
    EXPECT_EQ(json::parse(config)["device"]["name"], "Inverter group " + plant);
    EXPECT_EQ(json::parse(config)["state_topic"], prefix + "group/state");
  }
  for (const ReceivedMessage& m : messages) {
    EXPECT_TRUE(m.topic.rfind("quor_inverter/east/", 0) == 0 ||
                m.topic.rfind("quor_inverter/west/", 0) == 0 ||
                m.topic.rfind("homeassistant/", 0) == 0)
        << m.topic;
  }
}

TEST_F(MqttTool, ConnectsToTheBrokerByItsIpv6Address) {
  start_broker();
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  const std::string where = "[::1]:" + std::to_string(broker_->port());
  ToolRun r = run_tool(args({"--count", "1", "--format", "none", "--mqtt", "mqtt://" + where,
                             "--mqtt-prefix", "v6"}),
                       kEnv, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "mqtt: connected to the broker at " + where)) << r.err;
  EXPECT_TRUE(sub.wait_until([](const auto& m) { return has_topic(m, "v6/S1/state"); }, 5s));
}

TEST_F(MqttTool, InverterThatStopsAnsweringGoesOfflineAndComesBack) {
  start_broker();
  std::uint16_t dead = free_loopback_port();
  write_inventory("127.0.0.1 " + std::to_string(dead) + " " + std::to_string(dead) +
                  " 3 pv DEAD env:QUOR_TEST_PV_PASSWORD\n");
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  ToolProcess tool(args({"--interval", "0.3", "--format", "none", "--mqtt", url()}), kEnv);
  const std::string s2 = "quor_inverter/plant/S2/availability";
  ASSERT_TRUE(wait_for(
      sub, tool, [&](const auto& m) { return last_is(m, s2, "online"); }, 10s))
      << tool.err();
  // One status request goes unanswered: that poll fails for S2 alone.
  second_.misbehave(kStatusCommand, {quor_sim::Fault::kSilent}, 1);
  ASSERT_TRUE(wait_for(
      sub, tool, [&](const auto& m) { return payloads_of(m, s2).size() >= 3; }, 15s))
      << tool.err();
  std::vector<ReceivedMessage> messages = sub.messages();
  EXPECT_EQ(payloads_of(messages, s2), (std::vector<std::string>{"online", "offline", "online"}));
  EXPECT_EQ(payloads_of(messages, "quor_inverter/plant/S1/availability"),
            std::vector<std::string>{"online"});
  // An inverter that never answers is never shown as available.
  EXPECT_EQ(payloads_of(messages, "quor_inverter/plant/DEAD/availability"),
            std::vector<std::string>{"offline"});
  // Its state says so, for the event and link entities that stay available.
  std::vector<std::string> dead_states = payloads_of(messages, "quor_inverter/plant/DEAD/state");
  ASSERT_FALSE(dead_states.empty());
  EXPECT_EQ(json::parse(dead_states.back())["event_type"], "OFFLINE");
  EXPECT_EQ(json::parse(dead_states.back())["reachable"], "OFF");
  EXPECT_TRUE(json::parse(dead_states.back())["power"].is_null());

  tool.send(SIGTERM);
  ASSERT_TRUE(tool.wait(10s));
  EXPECT_EQ(tool.exit_code(), 1) << "some reads failed";
  EXPECT_TRUE(sub.wait_until(
      [](const auto& m) { return last_is(m, "quor_inverter/plant/status", "offline"); }, 5s));
}

TEST_F(MqttTool, BrokerAbsentAtStartAndRestartedMidRunGetsEverythingAgain) {
  ToolProcess tool(args({"--interval", "0.3", "--format", "jsonl", "--mqtt", url()}), kEnv);
  // Polls go on without the broker.
  ASSERT_TRUE(tool.wait_for_lines(4, 10s)) << tool.err();
  start_broker();
  auto delivered = [](const std::vector<ReceivedMessage>& m) {
    return has_topic(m, "homeassistant/sensor/quor_inverter_S1/power/config") &&
           has_topic(m, "quor_inverter/plant/S2/state") &&
           last_is(m, "quor_inverter/plant/status", "online");
  };
  {
    Subscriber sub(broker_->port());
    ASSERT_TRUE(wait_for(sub, tool, delivered, 15s)) << tool.err();
  }
  broker_->stop();
  std::size_t lines = lines_of(tool.out()).size();
  ASSERT_TRUE(tool.wait_for_lines(lines + 4, 10s)) << "polls stopped without the broker";
  start_broker();
  // The restarted broker has forgotten every retained message: what arrives was sent again.
  Subscriber sub(broker_->port());
  ASSERT_TRUE(wait_for(sub, tool, delivered, 20s)) << tool.err();
  tool.send(SIGTERM);
  ASSERT_TRUE(tool.wait(10s));
  EXPECT_EQ(tool.exit_code(), 0) << tool.err();
  EXPECT_TRUE(contains(tool.err(), "mqtt: lost the broker at 127.0.0.1:" +
                                       std::to_string(broker_->port()) + "; reconnecting"))
      << tool.err();
  EXPECT_EQ(tool.err().rfind("mqtt: connecting to the broker at 127.0.0.1:", 0), 0u) << tool.err();
  EXPECT_TRUE(contains(tool.err(), "mqtt: cannot reach the broker at 127.0.0.1:" +
                                       std::to_string(broker_->port()) + "; retrying"))
      << tool.err();
  std::size_t connects = 0;
  for (const std::string& l : lines_of(tool.err())) {
    connects += l.rfind("mqtt: connected to the broker", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(connects, 2u) << tool.err();
  EXPECT_TRUE(sub.wait_until(
      [](const auto& m) { return last_is(m, "quor_inverter/plant/status", "offline"); }, 5s));
}

TEST_F(MqttTool, DiscoveryIsSentAgainWhenHomeAssistantComesOnline) {
  start_broker();
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  ToolProcess tool(args({"--interval", "0.3", "--format", "none", "--mqtt", url()}), kEnv);
  const std::string config = "homeassistant/sensor/quor_inverter_S2/day_yield/config";
  // The configs settle once they carry the inverter's own name.
  ASSERT_TRUE(wait_for(
      sub, tool,
      [&](const auto& m) {
        auto p = payloads_of(m, config);
        return !p.empty() && contains(p.back(), "Roof B");
      },
      10s))
      << tool.err();
  const std::size_t before = payloads_of(sub.messages(), config).size();
  sub.publish("homeassistant/status", "online");
  ASSERT_TRUE(wait_for(
      sub, tool, [&](const auto& m) { return payloads_of(m, config).size() > before; }, 5s))
      << "no configs after Home Assistant came online";
  tool.send(SIGTERM);
  ASSERT_TRUE(tool.wait(10s));
  EXPECT_EQ(tool.exit_code(), 0) << tool.err();
}

TEST_F(MqttTool, KilledToolLeavesOfflineStatusThroughItsWill) {
  start_broker();
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  ToolProcess tool(args({"--interval", "0.3", "--format", "none", "--mqtt", url()}), kEnv);
  ASSERT_TRUE(wait_for(
      sub, tool, [](const auto& m) { return has_topic(m, "quor_inverter/plant/S1/state"); }, 10s))
      << tool.err();
  tool.send(SIGKILL);
  ASSERT_TRUE(tool.wait(5s));
  EXPECT_TRUE(sub.wait_until(
      [](const auto& m) { return last_is(m, "quor_inverter/plant/status", "offline"); }, 5s));
  // Retained: a subscriber that comes later learns it too.
  Subscriber later(broker_->port());
  EXPECT_TRUE(later.wait_until(
      [](const auto& m) {
        return !m.empty() && last_is(m, "quor_inverter/plant/status", "offline") &&
               std::any_of(m.begin(), m.end(), [](const ReceivedMessage& x) {
                 return x.topic == "quor_inverter/plant/status" && x.retained;
               });
      },
      5s));
}

TEST_F(MqttTool, BrokerPasswordComesFromItsSourceAndAppearsNowhere) {
  broker_ = std::make_unique<Broker>(dir_.path(), kBrokerUser, kBrokerPassword);
  start_broker();
  Subscriber sub(broker_->port(), kBrokerUser, kBrokerPassword);
  ASSERT_TRUE(sub.wait_subscribed(5s));
  write_text(dir_.file("broker-password"), std::string(kBrokerPassword) + "\n");
  const std::string user_url =
      "mqtt://" + std::string(kBrokerUser) + "@127.0.0.1:" + std::to_string(broker_->port());
  struct Case {
    std::string source;
    std::vector<std::string> env;
    bool accepted;
  } cases[] = {
      {"file:" + dir_.file("broker-password"), {}, true},
      {"env:QUOR_TEST_BROKER_PASSWORD", {"QUOR_TEST_BROKER_PASSWORD=wrong"}, false},
  };
  for (const Case& c : cases) {
    sub.clear();
    std::vector<std::string> env = kEnv;
    env.insert(env.end(), c.env.begin(), c.env.end());
    ToolProcess tool(
        args({"--interval", "0.3", "--mqtt", user_url, "--mqtt-password-source", c.source}), env);
    ASSERT_TRUE(tool.wait_for_lines(3, 10s)) << tool.err();
    bool published = wait_for(
        sub, tool, [](const auto& m) { return has_topic(m, "quor_inverter/plant/S1/state"); },
        c.accepted ? 10s : 2s);
    EXPECT_EQ(published, c.accepted) << c.source << "\n" << tool.err();
    if (c.accepted) {
      tool.send(SIGTERM);
      ASSERT_TRUE(tool.wait(10s));
      EXPECT_EQ(tool.exit_code(), 0) << tool.err();
    } else {
      // Refused as such a few times, then the run ends by itself: retrying cannot help.
      ASSERT_TRUE(tool.wait(30s)) << "still retrying: " << tool.err();
      EXPECT_EQ(tool.exit_code(), 1) << tool.err();
      std::size_t refusals = 0;
      for (const std::string& line : lines_of(tool.err())) {
        refusals += line.rfind("mqtt: the broker at 127.0.0.1:", 0) == 0 &&
                    contains(line, "refused the user or password");
      }
      EXPECT_EQ(refusals, static_cast<std::size_t>(quor_tool::kMqttAuthTries)) << tool.err();
      EXPECT_TRUE(contains(tool.err(), "error: the broker refused the user or password"))
          << tool.err();
      EXPECT_FALSE(contains(tool.err(), "cannot reach the broker")) << tool.err();
    }
    expect_no_secret("standard output", tool.out());
    expect_no_secret("standard error", tool.err());
    expect_no_secret(sub.messages());
  }
}

// The next start after an inverter left the inventory removes its entities, and only its.
TEST_F(MqttTool, InverterTakenOutOfTheInventoryLosesItsConfigsOnTheNextStart) {
  start_broker();
  std::uint16_t dead = free_loopback_port();
  write_inventory("127.0.0.1 " + std::to_string(dead) + " " + std::to_string(dead) +
                  " 3 pv GONE env:QUOR_TEST_PV_PASSWORD\n");
  ToolRun first = run_tool(args({"--count", "1", "--format", "none", "--mqtt", url()}), kEnv, 30s);
  ASSERT_EQ(first.exit_code, 1) << first.err;  // GONE never answers
  write_inventory({});
  Subscriber sub(broker_->port());
  ASSERT_TRUE(sub.wait_until(
      [](const auto& m) {
        return has_topic(m, "homeassistant/sensor/quor_inverter_GONE/power/config");
      },
      5s));
  ToolRun second = run_tool(args({"--count", "1", "--format", "none", "--mqtt", url()}), kEnv, 30s);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(sub.wait_until(
      [](const auto& m) { return last_is(m, "quor_inverter/plant/status", "offline"); }, 5s));
  const std::vector<ReceivedMessage> messages = sub.messages();
  std::size_t emptied = 0;
  for (const ReceivedMessage& m : messages) {
    if (m.topic.rfind("homeassistant/", 0) != 0 || !m.payload.empty()) continue;
    EXPECT_NE(m.topic.find("/quor_inverter_GONE/"), std::string::npos) << m.topic << " emptied";
    ++emptied;
  }
  EXPECT_EQ(emptied, 27u);
  std::map<std::string, json> configs = last_configs(messages);
  EXPECT_EQ(configs.size(), 2u * 27u + 3u + 1u);
}

// `online --db`: the stored history's health check goes to each inverter's problem sensor, here
// a dead DC input of the second of three simulated inverters, found in the store that a download
// of their logs wrote.
TEST(MqttHealth, OnlineWithTheStorePublishesItsFindingsOnTheProblemSensor) {
  TempFolder dir;
  const std::vector<std::string> env = {"QUOR_SIM_PASSWORD=sim-password", "TZ=Europe/Berlin"};
  const std::string ports = dir.file("ports.txt");
  ToolProcess sim({"simulate", "--inverters", "3", "--days", "20", "--fault", "2:dead-input=2@-5",
                   "--ports-file", ports},
                  env);
  ASSERT_TRUE(sim.wait_for_lines(4, 20s)) << sim.err();
  std::string inventory;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::count(inventory.begin(), inventory.end(), '\n') < 3 &&
       std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    inventory.clear();
    for (const std::string& line : lines_of(read_text(ports))) {
      if (!line.empty() && line[0] != '#') inventory += line + "\n";
    }
  }
  const std::string inv = dir.file("plant.txt");
  write_text(inv, inventory);
  const std::string db = dir.file("plant.sqlite");
  ToolRun download =
      run_tool({"download", "--inventory", inv, "--db", db, "--output", "/dev/null"}, env, 60s);
  ASSERT_EQ(download.exit_code, 0) << download.err;
  Broker broker(dir.path());
  ASSERT_TRUE(broker.start()) << broker.error();
  Subscriber sub(broker.port());
  ASSERT_TRUE(sub.wait_subscribed(5s));
  ToolRun online =
      run_tool({"online", "--inventory", inv, "--count", "1", "--format", "none", "--mqtt",
                "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--db", db},
               env, 30s);
  ASSERT_EQ(online.exit_code, 0) << online.err;
  const std::vector<std::string> serials = {"100123401", "100123402", "100123403"};
  const std::string prefix = "quor_inverter/plant/";
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) { return !payloads_of(m, prefix + serials[2] + "/problem").empty(); },
      5s));
  const std::vector<ReceivedMessage> messages = sub.messages();
  for (const std::string& serial : serials) {
    SCOPED_TRACE(serial);
    const auto states = payloads_of(messages, prefix + serial + "/state");
    const auto problems = payloads_of(messages, prefix + serial + "/problem");
    ASSERT_EQ(problems.size(), 1u);
    ASSERT_EQ(states.size(), 1u);
    const json findings = json::parse(problems[0])["findings"];
    ASSERT_TRUE(findings.is_array()) << problems[0];
    if (serial != serials[1]) {
      EXPECT_TRUE(findings.empty()) << findings.dump();  // its problem state is the poll's
      continue;
    }
    ASSERT_EQ(findings.size(), 1u) << findings.dump();
    EXPECT_EQ(findings[0]["kind"], "dead_input");
    EXPECT_EQ(findings[0]["input"], 2);
    EXPECT_FALSE(findings[0]["evidence"].get<std::string>().empty());
    EXPECT_GT(findings[0]["confidence"].get<double>(), 0.5);
    EXPECT_EQ(json::parse(states[0])["problem"], "ON");
  }
  sim.send(SIGTERM);
  EXPECT_TRUE(sim.wait(10s));
}

}  // namespace
}  // namespace quor_tool_test
