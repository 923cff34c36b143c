// The plant publisher in this process against a real mosquitto on loopback: a day of polls
// replayed as Home Assistant's energy statistics would read it, and the removal of configs that
// the tool no longer announces.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/tool/mqtt_test_support.h"
#include "tests/tool/tool_test_support.h"
#include "tools/core/civil_time.h"
#include "tools/mqtt/plant_publisher.h"
#include "tools/mqtt/publisher.h"

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quor_tool::InventoryEntry;

constexpr std::int64_t kNoon = 1780308000;  // 2026-06-01 12:00 in Berlin (summer time)
constexpr std::int64_t kHour = 3600;

InventoryEntry entry(const std::string& serial, std::optional<int> dc_inputs = std::nullopt) {
  InventoryEntry e;
  e.serial = serial;
  e.dc_inputs = dc_inputs;
  return e;
}

class MqttPlant : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    broker_ = std::make_unique<Broker>(dir_.path());
    ASSERT_TRUE(broker_->start()) << broker_->error();
  }

  // A publisher as `online` starts one, for the inventory's inverters.
  std::unique_ptr<quor_tool::MqttPublisher> start(const std::vector<InventoryEntry>& entries,
                                                  const std::string& prefix,
                                                  const std::string& discovery = "homeassistant") {
    quor_tool::MqttSettings s;
    s.url = {"", "127.0.0.1", broker_->port()};
    s.plant = "roof";
    s.prefix = prefix;
    s.discovery_prefix = discovery;
    s.client_id = "quor-test-" + prefix + "-" + std::to_string(getpid());
    s.tool_version = "1.2.3";
    s.devices = quor_tool::plant_devices(entries, s.plant);
    std::string error;
    auto p = quor_tool::MqttPublisher::start(
        s, [](const std::string&) {}, error);
    EXPECT_TRUE(p) << error;
    return p;
  }

  // start() once the subscriber listens, and after the publisher's status came: before the
  // connection stands only the latest state would go out. nullptr when either did not happen.
  std::unique_ptr<quor_tool::MqttPublisher> start_seen(Subscriber& sub,
                                                       const std::vector<InventoryEntry>& entries,
                                                       const std::string& prefix) {
    if (!sub.wait_subscribed(5s)) return nullptr;
    auto p = start(entries, prefix);
    const std::string status = prefix + "/status";
    if (p && !sub.wait_until([&](const auto& m) { return !payloads_of(m, status).empty(); }, 5s))
      return nullptr;
    return p;
  }

  TempFolder dir_;
  std::unique_ptr<Broker> broker_;
};

// One inverter's answer in a poll.
constexpr double kOff = -1;  // as day yield: it did not answer
struct Answer {
  const char* serial;
  double day_yield;
  std::int32_t total = 0;
};

// A poll as the poll job makes it, with the library's online sums of the inverters that
// answered.
quor_tool::PollResult poll_of(long number, std::int64_t time, const std::vector<Answer>& answers) {
  quor_tool::PollResult poll;
  poll.number = number;
  poll.time = time;
  poll.all_read = true;
  quor_inverter_driver::OnlineSummaryRow sum{};
  sum.timestamp = time;
  sum.complete = true;
  bool any = false;
  for (const Answer& a : answers) {
    quor_tool::InverterPoll p;
    p.serial = a.serial;
    p.available = a.day_yield != kOff;
    p.link = quor_inverter_driver::OnlineLink{p.available, false, p.available ? 0 : 6};
    // The library keeps values of an inverter that did not answer; they must not count.
    p.values.emplace();
    if (p.available) {
      p.values->timestamp = time;
      p.values->day_yield = a.day_yield;
      p.values->power = 1000 * a.day_yield;
      p.values->status = 8;
      p.event = quor_inverter_driver::Event{};
      p.event->m_szEventType = "INFO";
      p.total_energy = a.total;
      sum.day_yield += a.day_yield;
      sum.power += p.values->power;
      any = true;
    }
    sum.complete = sum.complete && p.available;
    poll.all_read = poll.all_read && p.available;
    poll.inverters.push_back(std::move(p));
  }
  if (any) poll.group = sum;
  return poll;
}

TEST_F(MqttPlant, ReplayedDayNeverLetsTheGroupYieldFallWithinTheDay) {
  TimeZone zone("Europe/Berlin");
  const std::vector<InventoryEntry> entries = {entry("A1"), entry("A2"), entry("A3")};
  Subscriber sub(broker_->port());
  auto mqtt = start_seen(sub, entries, "replay");
  ASSERT_TRUE(mqtt);
  quor_tool::PlantPublisher plant(*mqtt, entries);
  constexpr double off = kOff;
  struct Step {
    std::int64_t time;
    std::vector<Answer> answers;
  } day[] = {
      {kNoon - 5 * kHour, {{"A1", 0.0, 100}, {"A2", off}, {"A3", off}}},  // the morning
      {kNoon - 4 * kHour, {{"A1", 0.5, 100}, {"A2", 0.4, 200}, {"A3", 0.3, 300}}},
      {kNoon, {{"A1", 3.0, 103}, {"A2", 2.0, 202}, {"A3", 2.665, 302}}},
      {kNoon + 10, {{"A1", 3.0, 103}, {"A2", off}, {"A3", 2.67, 302}}},  // A2 misses a poll
      {kNoon + 20, {{"A1", 3.01, 103}, {"A2", 2.01, 202}, {"A3", 2.67, 302}}},
      {kNoon + 8 * kHour, {{"A1", 9.0, 109}, {"A2", 8.0, 208}, {"A3", 7.0, 307}}},
      {kNoon + 9 * kHour, {{"A1", 9.2, 109}, {"A2", 8.1, 208}, {"A3", off}}},  // switching off
      {kNoon + 9 * kHour + 600, {{"A1", 9.3, 109}, {"A2", off}, {"A3", off}}},
      {kNoon + 10 * kHour, {{"A1", off}, {"A2", off}, {"A3", off}}},  // the night
      {kNoon + 12 * kHour - 10, {{"A1", off}, {"A2", off}, {"A3", off}}},
      {kNoon + 12 * kHour + 10, {{"A1", off}, {"A2", off}, {"A3", off}}},  // after midnight
      {kNoon + 18 * kHour, {{"A1", 0.0, 109}, {"A2", off}, {"A3", off}}},
      {kNoon + 19 * kHour, {{"A1", 0.2, 109}, {"A2", 0.1, 208}, {"A3", 0.1, 307}}},
  };
  long n = 0;
  double library_low = 1e9;  // the library's sum falls in this series: the fault to avoid
  double library_last = 0;
  for (const Step& s : day) {
    quor_tool::PollResult poll = poll_of(++n, s.time, s.answers);
    if (poll.group && poll.group->day_yield < library_last) library_low = poll.group->day_yield;
    if (poll.group) library_last = poll.group->day_yield;
    EXPECT_TRUE(plant.publish(poll).empty()) << "no counter fell";
  }
  ASSERT_LT(library_low, 1e9) << "the series never lets the library's sum fall";
  const std::string group_topic = "replay/group/state";
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) { return payloads_of(m, group_topic).size() == std::size(day); }, 5s));
  mqtt->stop();
  const std::vector<ReceivedMessage> messages = sub.messages();

  // Per day: the group's yield and each inverter's never fall, so Home Assistant's reset rule
  // (below 0.9 times the last value) is never met; after midnight the group starts at 0.
  std::map<std::string, std::pair<std::string, double>> last;  // topic: local day, value
  for (const ReceivedMessage& m : messages) {
    if (m.topic.size() < 6 || m.topic.substr(m.topic.size() - 6) != "/state") continue;
    const json state = json::parse(m.payload);
    for (const char* key : {"day_yield", "total_yield", "total_energy", "power"}) {
      const bool group = m.topic == group_topic;
      if (std::string(key) == (group ? "total_energy" : "total_yield")) continue;
      EXPECT_TRUE(state.contains(key)) << m.topic << " lacks " << key << ": " << m.payload;
    }
    const std::string date = quor_tool::local_day_of(state["unix_time"].get<std::int64_t>()).date;
    const double v = state["day_yield"].get<double>();
    auto [it, first] = last.try_emplace(m.topic, date, v);
    if (!first && it->second.first == date) {
      EXPECT_GE(v, it->second.second) << m.topic << " at " << state["timestamp"];
      EXPECT_FALSE(v < 0.9 * it->second.second) << m.topic;
    }
    if (!first && it->second.first != date && m.topic == group_topic) {
      EXPECT_EQ(v, 0) << "the new day starts at 0: " << m.payload;
    }
    it->second = {date, v};
  }
  const std::vector<std::string> groups = payloads_of(messages, group_topic);
  EXPECT_EQ(json::parse(groups[0])["total_yield"], nullptr) << "not every counter known yet";
  EXPECT_EQ(json::parse(groups[3])["day_yield"], 7.67) << "A2's last value kept";
  EXPECT_EQ(json::parse(groups[3])["complete"], false);
  EXPECT_EQ(json::parse(groups[3])["total_yield"], 103 + 202 + 302);
  EXPECT_EQ(json::parse(groups[9])["day_yield"], 24.4) << "the night keeps the day's yield";
  EXPECT_EQ(json::parse(groups[9])["power"], nullptr);
  EXPECT_EQ(json::parse(groups[12])["day_yield"], 0.4);
  // An inverter at night: its energy stays, its live values are gone.
  const json a3_night = json::parse(payloads_of(messages, "replay/A3/state")[9]);
  EXPECT_EQ(a3_night["day_yield"], 7);
  EXPECT_EQ(a3_night["total_energy"], 307);
  EXPECT_EQ(a3_night["event_type"], "OFFLINE");
  EXPECT_EQ(a3_night["reachable"], "OFF");
  EXPECT_EQ(a3_night["power"], nullptr);
}

// The configs the broker keeps, by topic (an emptied one is none).
std::set<std::string> retained_configs(std::uint16_t port, const std::string& last_topic) {
  Subscriber later(port);
  later.wait_until(
      [&](const auto& m) {
        for (const ReceivedMessage& x : m) {
          if (x.topic == last_topic) return true;
        }
        return false;
      },
      5s);
  std::set<std::string> out;
  for (const ReceivedMessage& m : later.messages()) {
    if (m.retained && m.topic.rfind("homeassistant/", 0) == 0 && !m.payload.empty()) {
      out.insert(m.topic);
    }
  }
  return out;
}

// The health check's findings on the problem sensor: its attributes carry them, and an inverter
// with one is a problem, offline too; without findings the poll's own rule (a FAIL event) holds.
TEST_F(MqttPlant, FindingsAreTheProblemSensorsAttributesAndTurnItOn) {
  const std::vector<InventoryEntry> entries = {entry("A1"), entry("A2"), entry("A3")};
  Subscriber sub(broker_->port());
  auto mqtt = start_seen(sub, entries, "health");
  ASSERT_TRUE(mqtt);
  quor_tool::PlantPublisher plant(*mqtt, entries);
  const json dead = {{"kind", "dead_input"},
                     {"input", 2},
                     {"first_day", "2026-05-27"},
                     {"last_day", "2026-06-01"},
                     {"evidence", "DC input 2 at 0.0 %"},
                     {"confidence", 0.99}};
  const json down = {
      {"kind", "down"},           {"input", nullptr},       {"first_day", "2026-05-30"},
      {"last_day", "2026-06-01"}, {"evidence", "0.00 kWh"}, {"confidence", 0.95}};
  struct Step {
    std::optional<std::map<std::string, json>> findings;  // none: no check yet
    bool a1_fails;
    // Each inverter's problem state and the findings in its attributes (null: no such key).
    std::vector<std::pair<json, json>> want;
  } steps[] = {
      {std::nullopt, false, {{"OFF", nullptr}, {"OFF", nullptr}, {nullptr, nullptr}}},
      {std::map<std::string, json>{{"A2", json::array({dead})}, {"A3", json::array({down})}},
       false,
       {{"OFF", json::array()}, {"ON", json::array({dead})}, {"ON", json::array({down})}}},
      {std::map<std::string, json>{},
       true,  // the next check finds nothing; A1 reports FAIL
       {{"ON", json::array()}, {"OFF", json::array()}, {nullptr, json::array()}}},
  };
  long n = 0;
  for (const Step& s : steps) {
    if (s.findings) plant.set_findings(*s.findings);
    ++n;
    quor_tool::PollResult poll = poll_of(n, kNoon + n, {{"A1", 1.0}, {"A2", 1.0}, {"A3", kOff}});
    if (s.a1_fails) poll.inverters[0].event->m_szEventType = "FAIL";
    plant.publish(poll);
  }
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) { return payloads_of(m, "health/A3/problem").size() == std::size(steps); },
      5s));
  mqtt->stop();
  const std::vector<ReceivedMessage> messages = sub.messages();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string serial = entries[i].serial;
    const auto states = payloads_of(messages, "health/" + serial + "/state");
    const auto problems = payloads_of(messages, "health/" + serial + "/problem");
    ASSERT_EQ(states.size(), std::size(steps));
    ASSERT_EQ(problems.size(), std::size(steps));
    for (std::size_t k = 0; k < std::size(steps); ++k) {
      SCOPED_TRACE(serial + " step " + std::to_string(k));
      EXPECT_EQ(json::parse(states[k])["problem"], steps[k].want[i].first);
      const json attributes = json::parse(problems[k]);
      EXPECT_EQ(attributes.contains("findings") ? attributes["findings"] : json(),
                steps[k].want[i].second);
    }
  }
}

TEST_F(MqttPlant, ConfigsOfARemovedInverterOrSensorAreEmptiedButNotAnotherInstances) {
  Subscriber seed(broker_->port());
  ASSERT_TRUE(seed.wait_subscribed(5s));
  const std::string foreign = "homeassistant/sensor/other_tool/x/config";
  seed.publish(foreign, R"({"state_topic":"other/state","name":"x"})", true);
  // An earlier run with three inverters, and a tool of another plant with one.
  start(std::vector<InventoryEntry>{entry("S1"), entry("S2"), entry("GONE")}, "plant/a")->stop();
  start(std::vector<InventoryEntry>{entry("B1")}, "plant/b")->stop();
  const std::set<std::string> before = retained_configs(broker_->port(), "plant/b/status");
  ASSERT_TRUE(before.count("homeassistant/sensor/quor_inverter_GONE/power/config"));
  ASSERT_TRUE(before.count("homeassistant/sensor/quor_inverter_S2/dc3_power/config"));

  // GONE left the inventory and S2 has two inputs.
  auto again = start({entry("S1"), entry("S2", 2)}, "plant/a");
  again->stop();
  std::set<std::string> after = retained_configs(broker_->port(), "plant/b/status");
  for (const std::string& t : before) {
    const bool removed = t.find("quor_inverter_GONE/") != std::string::npos ||
                         t.find("quor_inverter_S2/dc3_") != std::string::npos;
    EXPECT_EQ(after.count(t), removed ? 0u : 1u) << t;
  }
  EXPECT_EQ(after.size(), before.size() - 27 - 3);

  // Discovery off: every config of plant/a goes, plant/b's and the foreign one stay.
  start({entry("S1"), entry("S2", 2)}, "plant/a", "")->stop();
  after = retained_configs(broker_->port(), "plant/b/status");
  for (const std::string& t : after) {
    EXPECT_TRUE(t == foreign || t.find("quor_inverter_B1/") != std::string::npos ||
                t.find("plant_b_") != std::string::npos)
        << t;
  }
  EXPECT_EQ(after.size(), 1u + 27u + 3u + 1u);
}

}  // namespace
}  // namespace quor_tool_test
