#include "base/local_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::ScopedTimeZone;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kYearStart = 1609459200;  // 2021-01-01 00:00 UTC
constexpr std::int64_t kYear = 365 * 24 * kHour;

// The conversions as the C runtime gives them, without any memory.
bool runtime_local(std::int64_t t, std::tm& tm) {
  const auto tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, &tm) != nullptr;
}

std::int64_t runtime_seconds(std::tm tm) {
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

std::int64_t runtime_midnight(std::int64_t t) {
  std::tm tm{};
  if (!runtime_local(t, tm)) return t;
  tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
  const std::int64_t m = runtime_seconds(tm);
  return m == -1 ? t : m;
}

std::string text(const std::tm& tm) {
  return std::to_string(tm.tm_year) + "-" + std::to_string(tm.tm_mon) + "-" +
         std::to_string(tm.tm_mday) + " " + std::to_string(tm.tm_hour) + ":" +
         std::to_string(tm.tm_min) + ":" + std::to_string(tm.tm_sec) + " wday " +
         std::to_string(tm.tm_wday) + " yday " + std::to_string(tm.tm_yday) + " dst " +
         std::to_string(tm.tm_isdst) + " off " + std::to_string(tm.tm_gmtoff) + " " +
         (tm.tm_zone != nullptr ? tm.tm_zone : "(none)");
}

// Compares the three conversions at t, and mktime of t's local date at every half hour of the
// day (which meets the local times that do not exist or exist twice on the change days).
void expect_runtime_answers(std::int64_t t, bool whole_day) {
  std::tm ours{};
  std::tm theirs{};
  ASSERT_EQ(local_time(t, ours), runtime_local(t, theirs)) << t;
  EXPECT_EQ(text(ours), text(theirs)) << "t " << t;
  EXPECT_EQ(local_midnight(t), runtime_midnight(t)) << "t " << t;
  EXPECT_EQ(local_seconds(theirs), runtime_seconds(theirs)) << "fields " << text(theirs);
  if (!whole_day) return;
  std::tm fields = theirs;
  for (int half_hours = 0; half_hours < 48; ++half_hours) {
    fields.tm_hour = half_hours / 2;
    fields.tm_min = half_hours % 2 * 30;
    fields.tm_sec = 0;
    const std::int64_t mine = local_seconds(fields);
    EXPECT_EQ(mine, runtime_seconds(fields)) << "fields " << text(fields);
  }
}

// The days whose UTC offset changes somewhere in them, from the runtime itself.
bool changes_within(std::int64_t day_start) {
  std::tm a{};
  std::tm b{};
  return runtime_local(day_start, a) && runtime_local(day_start + 24 * kHour, b) &&
         a.tm_gmtoff != b.tm_gmtoff;
}

class LocalTimeTest : public ::testing::TestWithParam<const char*> {};

// Every hour of a year, every 5 minutes of both change days, and every local half hour of the
// change days and their neighbours.
TEST_P(LocalTimeTest, GivesWhatTheRuntimeGivesOverAWholeYear) {
  ScopedTimeZone zone(GetParam());
  int change_days = 0;
  for (std::int64_t day = kYearStart - 24 * kHour; day < kYearStart + kYear; day += 24 * kHour) {
    const bool change = changes_within(day);
    const bool near_change =
        change || changes_within(day - 24 * kHour) || changes_within(day + 24 * kHour);
    change_days += change ? 1 : 0;
    const std::int64_t step = change ? 300 : kHour;
    for (std::int64_t t = day; t < day + 24 * kHour; t += step) {
      expect_runtime_answers(t, near_change && (t - day) % (6 * kHour) == 0);
      if (HasFailure()) return;
    }
  }
  const bool has_dst = GetParam() != nullptr && std::strcmp(GetParam(), "UTC") != 0;
  EXPECT_EQ(change_days, has_dst ? 2 : 0);
}

// Local dates far from the present, before 1970 and the last second before a change included.
TEST_P(LocalTimeTest, GivesWhatTheRuntimeGivesAtOddInstants) {
  ScopedTimeZone zone(GetParam());
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-86400 * 365},
                         std::int64_t{951782400},  // 2000-02-29
                         std::int64_t{2147483647}, std::int64_t{4102444800},
                         std::int64_t{1616893199}, std::int64_t{1616893200},  // Berlin, spring
                         std::int64_t{1635641999}, std::int64_t{1635642000}}) {
    expect_runtime_answers(t, true);
  }
  // A 29 February two years back becomes 1 March, as for the age limit.
  std::tm leap{};
  ASSERT_TRUE(runtime_local(951825600, leap));
  leap.tm_year -= 2;
  EXPECT_EQ(local_seconds(leap), runtime_seconds(leap));
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeTest,
                         ::testing::Values("Europe/Berlin", "America/New_York",
                                           "Australia/Lord_Howe", "UTC", nullptr),
                         [](const auto& param_info) {
                           if (param_info.param == nullptr) return std::string("TzUnset");
                           std::string name = param_info.param;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

// What was learnt in one zone must not answer in the next: the same instants, alternating zones.
TEST(LocalTimeZoneChange, ForgetsWhatItLearntUnderAnotherTz) {
  const std::int64_t t = 1625140800;  // 2021-07-01 12:00 UTC
  for (int round = 0; round < 2; ++round) {
    for (const char* tz : {"Europe/Berlin", "Australia/Lord_Howe", "America/New_York"}) {
      ScopedTimeZone zone(tz);
      std::tm ours{};
      std::tm theirs{};
      ASSERT_TRUE(local_time(t + round, ours));
      ASSERT_TRUE(runtime_local(t + round, theirs));
      EXPECT_EQ(text(ours), text(theirs)) << tz;
      EXPECT_EQ(local_midnight(t + round), runtime_midnight(t + round)) << tz;
      EXPECT_EQ(local_seconds(theirs), t + round) << tz;
    }
  }
}

// A batch reads TZ once; once it has ended, a change of TZ is seen again.
TEST(LocalTimeZoneChange, IsSeenAgainAfterABatch) {
  const std::int64_t t = 1625140800;  // 2021-07-01 12:00 UTC
  std::tm tm{};
  {
    ScopedTimeZone berlin("Europe/Berlin");
    const LocalTimeBatch batch;
    for (std::int64_t k = 0; k < 3; ++k) {
      ASSERT_TRUE(local_time(t + k * 86400, tm));
      EXPECT_EQ(tm.tm_hour, 14);
    }
  }
  ScopedTimeZone new_york("America/New_York");
  ASSERT_TRUE(local_time(t, tm));
  EXPECT_EQ(tm.tm_hour, 8);
}

}  // namespace
}  // namespace quor_inverter_driver
