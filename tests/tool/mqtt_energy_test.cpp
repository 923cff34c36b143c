// The group's energy sums over poll series of a day: missed polls, the evening switch-off, the
// night, local midnight and a counter that really is reset.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/tool/tool_test_support.h"
#include "tools/mqtt/group_energy.h"

namespace quor_tool_test {
namespace {

using quor_tool::EnergyReading;
using quor_tool::GroupEnergy;

constexpr std::int64_t kNoon = 1780308000;  // 2026-06-01 12:00 in Berlin (summer time)
constexpr std::int64_t kHour = 3600;
const std::optional<double> kNone;

struct Poll {
  std::int64_t time;
  std::vector<EnergyReading> readings;  // the inverters that answered
  double day_yield;                     // the group's, expected
  std::optional<std::int64_t> total_yield;
  std::size_t notes = 0;
};

struct Series {
  const char* name;
  std::vector<std::string> group;  // a serial number listed twice is counted once
  std::vector<Poll> polls;
};

TEST(GroupEnergy, SumsNeverFallWithinADayUnlessAnInverterCounterDoes) {
  TimeZone zone("Europe/Berlin");
  const Series series[] = {
      {"a missed poll keeps the inverter's last value",
       {"A", "B", "C"},
       {{kNoon, {{"A", 3.0, 100}, {"B", 2.0, 200}, {"C", 2.665, 300}}, 7.665, 600},
        {kNoon + 10, {{"A", 3.1, 100}, {"C", 2.7, 300}}, 7.8, 600},
        {kNoon + 20, {{"A", 3.2, 101}, {"B", 2.1, 200}, {"C", 2.7, 300}}, 8.0, 601}}},
      {"switched off one by one in the evening",
       {"A", "B", "C"},
       {{kNoon + 8 * kHour, {{"A", 9.0, 10}, {"B", 8.0, 20}, {"C", 7.0, 30}}, 24.0, 60},
        {kNoon + 9 * kHour, {{"A", 9.5, 10}, {"B", 8.5, 20}}, 25.0, 60},
        {kNoon + 10 * kHour, {{"A", 9.6, 11}}, 25.1, 61},
        {kNoon + 11 * kHour, {}, 25.1, 61}}},
      {"the night, midnight and the morning",
       {"A", "B", "A"},
       {{kNoon + 11 * kHour, {{"A", 5.0, 10}, {"B", 4.0, 20}}, 9.0, 30},
        {kNoon + 12 * kHour - 1, {}, 9.0, 30},  // 23:59:59
        {kNoon + 12 * kHour, {}, 0.0, 30},      // 00:00, yesterday's yields count 0
        {kNoon + 18 * kHour, {{"A", 0.0, 10}}, 0.0, 30},
        {kNoon + 19 * kHour, {{"A", 0.4, 10}, {"B", 0.3, 20}}, 0.7, 30}}},
      {"an inverter that wakes up with yesterday's yield has not begun the day",
       {"A", "B"},
       {{kNoon + 8 * kHour, {{"A", 9.3, 10}, {"B", 8.0, 20}}, 17.3, 30},
        {kNoon + 18 * kHour, {{"A", 9.3, 10}, {"B", 0.0, 20}}, 0.0, 30},
        {kNoon + 18 * kHour + 10, {{"A", 0.0, 10}, {"B", 0.1, 20}}, 0.1, 30},
        {kNoon + 19 * kHour, {{"A", 0.2, 10}, {"B", 0.3, 20}}, 0.5, 30}}},
      {"a day yield that falls is a reset, and named",
       {"A", "B"},
       {{kNoon, {{"A", 3.0, 100}, {"B", 2.0, 200}}, 5.0, 300},
        {kNoon + 10, {{"A", 0.5, 100}, {"B", 2.0, 200}}, 2.5, 300, 1}}},
      {"a lifetime counter that falls is named",
       {"A"},
       {{kNoon, {{"A", 1.0, 500}}, 1.0, 500}, {kNoon + 10, {{"A", 1.0, 20}}, 1.0, 20, 1}}},
      {"the total waits until every inverter delivered its counter, then stays",
       {"A", "B"},
       {{kNoon, {{"A", 1.0, 100}, {"B", 1.0, std::nullopt}}, 2.0, std::nullopt},
        {kNoon + 10, {{"B", 1.5, 200}}, 2.5, 300},
        {kNoon + 20, {{"A", 1.0, std::nullopt}}, 2.5, 300}}},
      {"an inverter of another group and a missing day yield are ignored",
       {"A", "B"},
       {{kNoon, {{"A", 1.0, 1}, {"B", kNone, 2}, {"X", 50.0, 1000}}, 1.0, 3}}},
  };
  for (const Series& s : series) {
    GroupEnergy energy(s.group);
    for (std::size_t i = 0; i < s.polls.size(); ++i) {
      const Poll& p = s.polls[i];
      quor_tool::GroupEnergySums sums = energy.add(p.time, p.readings);
      EXPECT_NEAR(sums.day_yield, p.day_yield, 1e-9) << s.name << ", poll " << i;
      EXPECT_EQ(sums.total_yield, p.total_yield) << s.name << ", poll " << i;
      ASSERT_EQ(sums.notes.size(), p.notes) << s.name << ", poll " << i;
      if (p.notes > 0) {
        EXPECT_EQ(sums.notes[0].rfind("A: ", 0), 0u) << sums.notes[0];
      }
    }
  }
}

TEST(GroupEnergy, AnInverterShowsItsLastValueOfTheDayUntilMidnight) {
  TimeZone zone("Europe/Berlin");
  GroupEnergy energy({"A"});
  energy.add(kNoon, {{"A", 4.25, 77}});
  EXPECT_EQ(energy.day_yield("A", kNoon + 12 * kHour - 1), 4.25);
  EXPECT_EQ(energy.day_yield("A", kNoon + 12 * kHour), 0.0);
  EXPECT_EQ(energy.total("A"), 77);
  EXPECT_EQ(energy.total("B"), std::nullopt);
}

}  // namespace
}  // namespace quor_tool_test
