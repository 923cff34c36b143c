/*
 * Turns inventory entries and poll results into MQTT topics, Home Assistant discovery configs and
 * JSON state messages, and checks the broker URL, password source and topic prefix that the user
 * gives. Nothing is sent here; the functions return topics, messages or JSON to their caller.
 * Discovery and state meet in the entity keys: a config's value_template reads the key that
 * inverter_state or group_state writes, so both sides must change together. A poll counts as live
 * only with availability, values and event at once; without them the measured values are null,
 * while the energy counters go on from the sums kept elsewhere.
 */
#include "tools/mqtt/messages.h"

#include <algorithm>
#include <cctype>
#include <cmath>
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

// How long the tool's status and availabilities take to say so; see kAvailability below.
enum class Availability {
  kLive,  // the tool's status and the device's availability: values that only a reply has
  kTool,  // the tool's status alone: counters, the event and the link keep their last value
  kNone,  // always: the tool's own running state
};

// One entity: its key in the state message and how Home Assistant shows it.
struct Entity {
  Entity(std::string k, std::string n, const char* c = "sensor")
      : key(std::move(k)), name(std::move(n)), component(c) {}

  std::string key;
  std::string name;
  const char* component;
  const char* unit = nullptr;  // nullptr: none, as for every pointer here
  const char* device_class = nullptr;
  const char* state_class = nullptr;
  int precision = -1;  // suggested_display_precision; -1: none (not a number)
  Availability availability = Availability::kLive;
  const char* category = nullptr;    // entity_category
  std::vector<std::string> options;  // of an enum sensor
  bool attributes = false;           // json_attributes_topic: the problem topic
  bool enabled = true;               // enabled_by_default
};

constexpr const char* kMeasurement = "measurement";
constexpr const char* kTotalIncreasing = "total_increasing";
constexpr const char* kDiagnostic = "diagnostic";
constexpr const char* kOn = "ON";
constexpr const char* kOff = "OFF";
// Shared by the entity lists and the state messages, so that a template and the value it reads
// cannot drift apart.
constexpr const char* kEventKey = "event_type";
constexpr const char* kReachableKey = "reachable";
constexpr const char* kProblemKey = "problem";
constexpr const char* kFailuresKey = "failures";
constexpr const char* kOfflineEvent = "OFFLINE";

// How Home Assistant takes a value of a unit, and the digits it is worth.
struct UnitClass {
  const char* unit;
  const char* device_class;
  const char* state_class;
  int precision;
};
// measured() compares state_class with kTotalIncreasing by pointer, not by text. The rows must
// therefore name the constant; a literal of the same text need not have the same address.
constexpr UnitClass kUnitClasses[] = {
    {"W", "power", kMeasurement, 0},
    {"kWh", "energy", kTotalIncreasing, 3},
    {"V", "voltage", kMeasurement, 1},
    {"A", "current", kMeasurement, 2},
};

// "dc1_voltage" -> "DC1 voltage", "day_yield" -> "Day yield".
std::string sensor_name(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  // A word that ends in a digit is upper-cased whole, otherwise only the first letter of the first
  // word is. For "dc1_voltage" the first '_' is at 3, giving "DC1"; start becomes 4, find returns
  // npos, min clamps it to the size 11, and start 12 ends the loop.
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

Entity measured(const std::string& key, const char* unit) {
  Entity s{key, sensor_name(key)};
  // A unit that is null or not in the table leaves the entity without unit, classes and precision,
  // so discovery announces it as a plain value.
  for (const UnitClass& u : kUnitClasses) {
    if (unit != nullptr && std::string_view(unit) == u.unit) {
      s.unit = u.unit;
      s.device_class = u.device_class;
      s.state_class = u.state_class;
      s.precision = u.precision;
    }
  }
  // Energy counters keep their last value while the inverter sleeps: no gap in the statistics.
  if (s.state_class == kTotalIncreasing) s.availability = Availability::kTool;
  return s;
}

// The codes an inverter's status can take: a signed byte on the wire.
std::vector<std::string> status_options() {
  std::vector<std::string> out;
  // Home Assistant refuses an enum state that is not among its options, so all 256 values are
  // listed, as text.
  for (int v = -128; v <= 127; ++v) out.push_back(std::to_string(v));
  return out;
}

// The input or phase (1..3) of a key such as "dc2_power" or "ac3_current"; 0 for another key.
int numbered_part(std::string_view key, std::string_view kind) {
  // The size test comes first, as key[2] and key[3] are read after it. "dc2_power" gives 2;
  // "dc_power" gives 0, because its fourth character is 'p'.
  if (key.size() < 4 || key.substr(0, 2) != kind || key[3] != '_') return 0;
  return key[2] >= '1' && key[2] <= '9' ? key[2] - '0' : 0;
}

// The inverter's entities: the reals of the library's online columns in their order (those of
// inputs and phases it has), the lifetime counter, then the codes, the event and the link.
std::vector<Entity> inverter_entities(const DeviceInfo& d) {
  std::vector<Entity> out;
  for (const auto& c : qid::driver_core::OnlineRowColumns()) {
    if (c.form != qid::ColumnForm::Real) continue;
    // At most one of the two is above 0, and a 0 passes the test below, so columns of the whole
    // inverter are kept. With two inputs, "dc3_power" is dropped because 3 > 2.
    const int input = numbered_part(c.key, "dc");
    const int phase = numbered_part(c.key, "ac");
    if (input > d.dc_inputs || phase > d.ac_phases) continue;
    out.push_back(measured(c.key, c.unit));
  }
  // Added by hand because inverter_state fills it from the kept energy counters and not from an
  // online column.
  Entity total = measured("total_energy", "kWh");
  total.precision = 0;  // the counter is whole kWh
  out.push_back(total);
  Entity status{"status", "Status"};
  status.device_class = "enum";
  status.options = status_options();
  out.push_back(status);
  Entity code{"error_code", "Error code"};
  code.category = kDiagnostic;
  out.push_back(code);
  Entity event{kEventKey, "Event"};
  event.device_class = "enum";
  // Must cover what inverter_state writes under this key: the event's type, or OFFLINE when the
  // poll was not live.
  event.options = {"INFO", "FAIL", kOfflineEvent};
  event.availability = Availability::kTool;
  out.push_back(event);
  Entity failures{kFailuresKey, "Failed exchanges in a row"};
  failures.state_class = kMeasurement;
  failures.precision = 0;
  failures.category = kDiagnostic;
  failures.availability = Availability::kTool;
  failures.enabled = false;  // for finding a bad link, not for every day
  out.push_back(failures);
  Entity reachable{kReachableKey, "Reachable", "binary_sensor"};
  reachable.device_class = "connectivity";
  // Tied to the inverter's own availability it would turn unavailable just when it has to say OFF.
  reachable.availability = Availability::kTool;
  out.push_back(reachable);
  Entity problem{kProblemKey, "Problem", "binary_sensor"};
  problem.device_class = "problem";
  problem.attributes = true;
  out.push_back(problem);
  return out;
}

std::vector<Entity> group_entities() {
  return {measured("power", "W"), measured("day_yield", "kWh"), measured("total_yield", "kWh")};
}

// An entity id's object part: lower-case letters, digits and single '_' between them.
std::string entity_slug(std::string_view s) {
  // Each run of other characters becomes one '_', and none is left at either end: "Roof-- 2!"
  // gives "roof_2".
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // The limit at 0x80 keeps the bytes of UTF-8 letters out even where the locale calls them
    // letters.
    const bool keep = std::isalnum(u) && u < 0x80;
    if (keep) {
      out += static_cast<char>(std::tolower(u));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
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
    // The leading bits tell how many continuation bytes follow; 4 marks a byte that cannot start a
    // character.
    std::size_t n = b < 0x80           ? 0
                    : (b >> 5) == 0x6  ? 1
                    : (b >> 4) == 0xe  ? 2
                    : (b >> 3) == 0x1e ? 3
                                       : 4;
    // A character takes n + 1 bytes, so more than n must be left; this also keeps s[i + k] below
    // within the text.
    if (n == 4 || s.size() - i <= n) return false;
    // The shift leaves the lead byte's payload bits: 0x1f for one following byte, 0x0f for two and
    // 0x07 for three.
    std::uint32_t cp = n == 0 ? b : b & (0x3f >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c >> 6) != 0x2) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // The smallest code point that needs each length. The bytes C0 80 decode to 0, which is below
    // 0x80 and so refused as overlong.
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
  // Split at the last '@', so a user name may itself contain one: "a@b@host" gives the user "a@b".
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
  // Kept apart from the port's text: "host:" has an empty port that must go through parse_port,
  // while "host" keeps the default of MqttUrl.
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
    // inet_pton needs a terminated string, which a view into the URL is not.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      error = "--mqtt: the address in brackets is no IPv6 address";
      return std::nullopt;
    }
  } else {
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      has_port = true;
      // Tested before the host, so that a bare "::1", split into an empty host and the port ":1",
      // gets the hint about brackets and not the general form.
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
  // parse_mqtt_url stores an IPv6 host without its brackets and lets no ':' into any other host,
  // so a ':' is enough to tell that they must be put back.
  const bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

std::optional<std::string> read_password_source(const std::string& source, std::string& error) {
  // The size test refuses a bare "env:" or "file:" that names nothing.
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

// Makes any text a single topic level: '/', '+' and '#' become '_', and an empty text gives "_" so
// that no level is empty. It works byte by byte, so a two-byte UTF-8 letter turns into "__".
std::string topic_safe(std::string_view s) {
  std::string out;
  for (char c : s) out += is_topic_char(c) ? c : '_';
  return out.empty() ? "_" : out;
}

// Returns the end of a sentence whose subject the caller supplies, or nullopt for a usable prefix.
// A '/' inside is allowed, as in "home/solar", because a prefix may span several levels.
std::optional<std::string> topic_prefix_error(std::string_view s) {
  if (s.size() > kMaxPrefixBytes) {
    return "must be at most " + std::to_string(kMaxPrefixBytes) + " bytes";
  }
  if (std::any_of(s.begin(), s.end(), is_control_char)) return "holds a control character";
  if (!s.empty() && s.front() == '$') return "must not start with '$' (the broker's own topics)";
  // The test for empty must stay first: front() and back() are undefined on an empty view.
  if (s.empty() || s.front() == '/' || s.back() == '/' || s.find("//") != std::string_view::npos ||
      s.find_first_of("+#") != std::string_view::npos) {
    return "must be topic levels without +, # or empty levels";
  }
  if (!valid_utf8(s)) return "must be UTF-8 text";
  return std::nullopt;
}

DeviceInfo inverter_device(const InventoryEntry& e, const std::string& own_name) {
  // The name is the inventory's, else the inverter's own, else the serial number. The two counts
  // start at the defaults of DeviceInfo and fall to the highest input or phase the entry has, so
  // an entry with input 2 but not input 1 still counts 2.
  DeviceInfo d{e.serial,
               !e.name.empty()     ? e.name
               : !own_name.empty() ? own_name
                                   : e.serial,
               e.model, e.sw_version};
  while (d.dc_inputs > 0 && !has_dc_input(e, d.dc_inputs)) --d.dc_inputs;
  while (d.ac_phases > 0 && !has_ac_phase(e, d.ac_phases)) --d.ac_phases;
  return d;
}

std::string MqttTopics::state(const std::string& serial) const {
  // With the prefix "solar" and the serial number "12/3" this is "solar/12_3/state"; discovery
  // announces the same string as state_topic.
  return prefix_ + "/" + topic_safe(serial) + "/state";
}

std::string MqttTopics::availability(const std::string& serial) const {
  return prefix_ + "/" + topic_safe(serial) + "/availability";
}

std::string MqttTopics::problem(const std::string& serial) const {
  return prefix_ + "/" + topic_safe(serial) + "/problem";
}

std::string MqttTopics::cleanup_filter() const {
  // The three '+' stand for component, node and key, the levels that config_message writes. With
  // discovery off the default prefix is searched, so that configs left there can still be found.
  return (discovery_enabled() ? discovery_ : std::string(kDefaultDiscoveryPrefix)) +
         "/+/+/+/config";
}

bool MqttTopics::is_config_topic(std::string_view topic) const {
  const std::string root =
      (discovery_enabled() ? discovery_ : std::string(kDefaultDiscoveryPrefix)) + "/";
  constexpr std::string_view kEnd = "/config";
  // The length test also keeps the subtraction below from wrapping and the two ends from sharing a
  // '/': for the root "ha/", the topic "ha/config" has 9 bytes and more than 10 are needed.
  return topic.size() > root.size() + kEnd.size() && topic.substr(0, root.size()) == root &&
         topic.substr(topic.size() - kEnd.size()) == kEnd;
}

bool MqttTopics::owns_config(std::string_view payload) const {
  const std::string ours = status();
  // Most configs on a broker are other programs'; only those that name our topic are parsed.
  if (payload.find(ours) == std::string_view::npos) return false;
  // Parsed without exceptions: malformed text gives a discarded value, which is no object and so
  // is not ours.
  const json c = json::parse(payload, nullptr, false);
  if (!c.is_object()) return false;
  // The tool's running sensor names the status topic as its state, while the other entities name
  // it in their availability list; both forms must be recognised.
  if (c.value("state_topic", json()) == ours) return true;
  const json availability = c.value("availability", json::array());
  if (!availability.is_array()) return false;
  return std::any_of(availability.begin(), availability.end(), [&](const json& a) {
    return a.is_object() && a.value("topic", json()) == ours;
  });
}

// The result goes into identifiers, unique_id and config topics, so another form would make Home
// Assistant see new devices. An inverter's id leaves the prefix out and thus survives a change of
// prefix.
std::string MqttTopics::node(const std::string& serial) const {
  // The group has no serial number; the prefix keeps two tools' groups apart.
  if (serial == kGroupSerial) return topic_safe(prefix_) + "_group";
  if (serial.empty()) return topic_safe(prefix_) + "_tool";
  return "quor_inverter_" + topic_safe(serial);
}

namespace {

json availability_entry(const std::string& topic) {
  return {{"topic", topic},
          {"payload_available", kPayloadOnline},
          {"payload_not_available", kPayloadOffline}};
}

json origin_of(const ToolInfo& tool) {
  json o = {{"name", "quor-inverter"}};
  if (!tool.version.empty()) o["sw_version"] = tool.version;
  return o;
}

MqttMessage config_message(const std::string& discovery, const char* component,
                           const std::string& node, const std::string& key, const json& config) {
  // Component, node and key must each be one topic level, or cleanup_filter would no longer match
  // the topic.
  return {discovery + "/" + component + "/" + node + "/" + key + "/config", config.dump()};
}

}  // namespace

// Gives one config message per entity, or none when discovery is off. For the serial number 123
// and the key dc1_power, the unique_id is "quor_inverter_123_dc1_power", the entity id is the same
// after "sensor.", and the topic ends in "/sensor/quor_inverter_123/dc1_power/config".
std::vector<MqttMessage> MqttTopics::discovery(const DeviceInfo& device) const {
  std::vector<MqttMessage> out;
  if (!discovery_enabled()) return out;
  const bool group = device.serial == kGroupSerial;
  const std::string id = node(device.serial);
  json dev = {{"identifiers", json::array({id})}, {"name", device.name}};
  if (!group) dev["serial_number"] = device.serial;
  if (!device.model.empty()) dev["model"] = device.model;
  if (!device.sw_version.empty()) dev["sw_version"] = device.sw_version;
  // Home Assistant shows the devices as a chain: inverter, group, tool.
  dev["via_device"] = group ? node("") : node(kGroupSerial);
  const json tool_only = json::array({availability_entry(status())});
  // Together with the mode "all" below, a live entity is available only while both the tool and
  // the device report online; a tool_only entity outlasts a sleeping inverter.
  json live = tool_only;
  live.push_back(availability_entry(availability(device.serial)));
  const std::string object_base = entity_slug(id);

  for (const Entity& s : group ? group_entities() : inverter_entities(device)) {
    json config = {{"unique_id", id + "_" + s.key},
                   {"default_entity_id",
                    std::string(s.component) + "." + object_base + "_" + entity_slug(s.key)},
                   {"name", s.name},
                   {"state_topic", state(device.serial)},
                   {"value_template", "{{ value_json." + s.key + " }}"},
                   {"availability", s.availability == Availability::kLive ? live : tool_only},
                   {"availability_mode", "all"},
                   {"device", dev},
                   {"origin", origin_of(tool_)}};
    // Unset fields are left out, not sent as null.
    if (s.unit) config["unit_of_measurement"] = s.unit;
    if (s.device_class) config["device_class"] = s.device_class;
    if (s.state_class) config["state_class"] = s.state_class;
    if (s.precision >= 0) config["suggested_display_precision"] = s.precision;
    if (s.category) config["entity_category"] = s.category;
    if (!s.options.empty()) config["options"] = s.options;
    if (s.attributes) config["json_attributes_topic"] = problem(device.serial);
    if (!s.enabled) config["enabled_by_default"] = false;
    out.push_back(config_message(discovery_, s.component, id, s.key, config));
  }
  return out;
}

// Announces the tool itself as a device with one sensor. That sensor has no availability entry:
// with one, the offline payload would show it as unavailable instead of off.
std::vector<MqttMessage> MqttTopics::tool_discovery() const {
  if (!discovery_enabled()) return {};
  const std::string id = node("");
  json dev = {{"identifiers", json::array({id})},
              {"name", "quor-inverter " + (tool_.plant.empty() ? prefix_ : tool_.plant)}};
  if (!tool_.version.empty()) dev["sw_version"] = tool_.version;
  // Its state is the status topic itself, which the last will turns offline.
  json config = {{"unique_id", id + "_running"},
                 {"default_entity_id", "binary_sensor." + entity_slug(id) + "_running"},
                 {"name", "Running"},
                 {"state_topic", status()},
                 {"payload_on", kPayloadOnline},
                 {"payload_off", kPayloadOffline},
                 {"device_class", "running"},
                 {"entity_category", kDiagnostic},
                 {"device", dev},
                 {"origin", origin_of(tool_)}};
  return {config_message(discovery_, "binary_sensor", id, "running", config)};
}

// Rounds as the library writes its columns and turns whole results into JSON integers, so 5.0 is
// sent as 5. The range is tested before the cast, which is undefined for values that do not fit;
// NaN and infinity stay doubles, which the JSON library writes as null.
json written_number(double v) {
  const double w = qid::driver_core::ColumnValueAsWritten(qid::ColumnForm::Real, v);
  constexpr double kExact = 9007199254740992.0;  // 2^53: whole doubles beyond are not exact
  if (std::isfinite(w) && std::fabs(w) < kExact && w == std::trunc(w)) {
    return static_cast<std::int64_t>(w);
  }
  return w;
}

json inverter_state(const InverterPoll& p, std::int64_t time, const InverterEnergy& energy) {
  json out = json::object();
  out[kSerialKey] = p.serial;
  const bool live = p.available && p.values && p.event;
  // A live message carries the time of the inverter's values, any other the time passed in.
  put_time(out, live ? p.values->timestamp : time);
  for (const auto& c : qid::driver_core::OnlineRowColumns()) {
    // Columns without a numeric getter are skipped, and so are times, which put_time has covered.
    if (c.value == nullptr || c.form == qid::ColumnForm::Time) continue;
    // The keys stay in the message with null, so its shape does not depend on whether the inverter
    // answered.
    if (!live) {
      out[c.key] = nullptr;
    } else if (c.form == qid::ColumnForm::Real) {
      out[c.key] = written_number(c.value(*p.values));
    } else {
      out[c.key] = static_cast<std::int64_t>(c.value(*p.values));
    }
  }
  // Set after the loop, so that the kept day yield replaces what a column of the same key wrote,
  // null included.
  out["day_yield"] = written_number(energy.day_yield);
  out["total_energy"] = energy.total ? json(*energy.total) : json(nullptr);
  out[kEventKey] = live ? p.event->m_szEventType : kOfflineEvent;
  // Follows p.available alone, so it can be ON while the event is OFFLINE because values or event
  // are absent.
  out[kReachableKey] = p.available ? kOn : kOff;
  // Null and not OFF without live data: an inverter that was not read is not known to be free of
  // problems. ON takes either a FAIL event or the error flag of the values.
  out[kProblemKey] = !live ? json(nullptr)
                           : json(p.event->m_szEventType == "FAIL" || p.values->error ? kOn : kOff);
  out[kFailuresKey] = p.link ? json(p.link->failures) : json(nullptr);
  return out;
}

json problem_attributes(const InverterPoll& p) {
  // The same test as in inverter_state; the two must stay alike, or the attributes would
  // contradict the state they belong to.
  const bool live = p.available && p.values && p.event;
  json out = {{kEventKey, live ? p.event->m_szEventType : kOfflineEvent}};
  if (!live) return out;
  out["error"] = p.values->error;
  out["error_code"] = p.values->error_code;
  out["status"] = p.values->status;
  return out;
}

// Power comes from this poll's group row and is null without one, while both energy values are the
// kept sums and so survive a missed poll. total_yield stays null until every inverter has
// delivered a counter.
json group_state(const PollResult& poll, const GroupEnergySums& energy) {
  json out = json::object();
  put_time(out, poll.group ? poll.group->timestamp : poll.time);
  out["power"] = poll.group ? written_number(poll.group->power) : json(nullptr);
  out["day_yield"] = written_number(energy.day_yield);
  out["total_yield"] = energy.total_yield ? json(*energy.total_yield) : json(nullptr);
  out["complete"] = poll.all_read;
  return out;
}

}  // namespace quor_tool
