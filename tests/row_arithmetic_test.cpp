// The processing functions on rows in memory, without an engine or a group.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/local_time.h"
#include "download/processing.h"
#include "processing_support.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::kHour;
using quor_test::kMinute;
using quor_test::power_row;
using quor_test::raw_row;

constexpr std::int64_t kBase = 1275350400;  // 2010-06-01 00:00 UTC

TEST(NormalizeRows, AveragesTheWindowsOfQuarterHourRows) {
  quor_test::ScopedTimeZone utc("UTC");
  const DatalineList raw = {
      raw_row(kBase + 10 * kHour, 1000, 1.5, 229.4),
      raw_row(kBase + 10 * kHour + 15 * kMinute, 2000, 2.5, 230.4),
      raw_row(kBase + 10 * kHour + 30 * kMinute, 3000, 3.5, 231.4),
      raw_row(kBase + 10 * kHour + 45 * kMinute, 4000, 4.5, 232.4),
  };
  DatalineList out = {raw_row(1, 1)};  // emptied first
  ASSERT_TRUE(normalize_rows(raw, 600, out));
  ASSERT_EQ(out.size(), 5u);  // 09:50 to 10:30
  const DATALINE at_1020 = out[3];
  EXPECT_EQ(at_1020.Zeit, kBase + 10 * kHour + 20 * kMinute);
  EXPECT_EQ(at_1020.AC1_P, 2500);   // 1000 + 1500
  EXPECT_EQ(at_1020.AC1_I, 3.0);    // unrounded
  EXPECT_EQ(at_1020.AC1_U, 232.0);  // 116 + 116, rounded up per contribution
  EXPECT_EQ(at_1020.ident, 1);
  EXPECT_EQ(at_1020.SerialNumber, "SN1");
  EXPECT_EQ(out[2].AC1_U, 230.4);  // 10:10: nothing inside, a copy of the 10:15 row

  EXPECT_FALSE(normalize_rows(raw, 0, out));  // no grid
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(normalize_rows({}, 600, out));
  EXPECT_TRUE(out.empty());
}

// The average must not depend on the optimizer: g++ 12 at -O3 once kept the currents in double
// precision and gave 5.70383 (5.7038349999999998) here.
TEST(NormalizeRows, CurrentsPassThroughSinglePrecisionInEveryBuild) {
  const std::int64_t grid = kBase + 12 * kHour;
  DATALINE before = raw_row(grid - 1106, 0);
  before.AC3_I = 6149 / 1000.0;
  DATALINE after = raw_row(grid + 2554, 0);
  after.AC3_I = 4700 / 1000.0;
  const DATALINE* sources[] = {&before, &after};
  EXPECT_EQ(interpolate_rows(grid, sources, 3600).AC3_I, 5.7038350576824621);

  DatalineList out;
  ASSERT_TRUE(normalize_rows({before, after, raw_row(grid + 7200, 0)}, 3600, out));
  const std::vector<DATALINE> rows = out.to_vector();
  const auto row =
      std::find_if(rows.begin(), rows.end(), [&](const DATALINE& r) { return r.Zeit == grid; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->AC3_I, 5.7038350576824621);
}

// Two sources with half the window each: every value contributes twice its rounded-up half.
TEST(NormalizeRows, RoundsEveryContributionUpInSinglePrecision) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    double sum;
  } cases[] = {
      {0.5, 2.0},                    // ceil(0.25) twice
      {-0.7, 0.0},                   // ceil(-0.35) is -0
      {-3.5, -2.0},                  // ceil(-1.75)
      {2147483520.0, 2147483520.0},  // the largest single below 2^31, halved exactly
      {4294967296.0, 4294967294.0},  // half is 2^31: clamped to 2^31 - 1
      {1e300, 4294967294.0},         // infinite in single precision
      {-inf, -4294967296.0},         // clamped to -2^31
      {nan, 0.0},                    // not a number counts 0
  };
  const std::int64_t grid = kBase + 12 * kHour;
  for (const auto& c : cases) {
    DATALINE inside = raw_row(grid - 300, 0);
    DATALINE closing = raw_row(grid, 0);
    for (DATALINE* r : {&inside, &closing}) {
      r->DC1_U = c.value;  // first of its group of four
      r->AC_F = c.value;   // alone in the last group
    }
    const DATALINE* sources[] = {&inside, &closing};
    const DATALINE row = interpolate_rows(grid, sources, 600);
    EXPECT_EQ(row.DC1_U, c.sum) << c.value;
    EXPECT_EQ(row.AC_F, c.sum) << c.value;
  }
}

TEST(EvalDayYields, IntegratesEachSeriesOnItsOwn) {
  quor_test::ScopedTimeZone berlin("Europe/Berlin");
  const std::int64_t ten = quor_test::local_time(2010, 6, 1, 10, 0);
  DatalineList rows = {power_row(ten, 1200), power_row(ten + 600, 1800),
                       power_row(ten + 600 + 3600, 1000)};
  eval_day_yields(rows, 1800);
  EXPECT_DOUBLE_EQ(rows[0].DayYield, 0.2);  // the first row takes the step after it
  EXPECT_DOUBLE_EQ(rows[1].DayYield, 0.5);
  EXPECT_DOUBLE_EQ(rows[2].DayYield, 1.0);  // 3600 s count 1800 s

  DatalineList night = {power_row(quor_test::local_time(2010, 6, 1, 23, 50), 600),
                        power_row(quor_test::local_time(2010, 6, 2, 0, 0), 1200)};
  eval_day_yields(night, 1800);
  EXPECT_DOUBLE_EQ(night[1].DayYield, 0.2);  // a new local day starts from its own row
}

TEST(MergeGroup, SumsSeriesThatMeetOnTheGrid) {
  quor_test::ScopedTimeZone utc("UTC");
  const std::int64_t t = kBase + 10 * kHour;
  const DatalineList a = {power_row(t, 1000), power_row(t + 600, 1200)};
  const DatalineList b = {power_row(t + 600, 500), power_row(t + 1200, 600)};
  const std::vector<const DatalineList*> group = {&a, &b};
  std::vector<SUMMENDATEN> sums;
  merge_group(group, 600, sums);
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0].Zeit, t);
  EXPECT_DOUBLE_EQ(sums[0].power, 1000.0);
  EXPECT_DOUBLE_EQ(sums[0].day_yield, 1000.0 * 600 / 3600 / 1000);
  EXPECT_DOUBLE_EQ(sums[1].power, 1700.0);
  EXPECT_DOUBLE_EQ(sums[1].day_yield, 0.45);
  EXPECT_DOUBLE_EQ(sums[2].power, 600.0);
  EXPECT_DOUBLE_EQ(sums[2].day_yield, 0.55);
  EXPECT_FALSE(sums[2].complete);
}

// The merge written out plainly: every row's contribution in time order, on equal times in
// series order; a row per time stamp, none for time 0; the day yield starts again with each
// local day.
std::vector<SUMMENDATEN> merged_by_sorting(const std::vector<std::vector<DATALINE>>& group,
                                           std::int32_t interval) {
  struct Contribution {
    std::int64_t t;
    std::size_t series;
    double p;
  };
  std::vector<Contribution> all;
  for (std::size_t i = 0; i < group.size(); ++i) {
    for (const DATALINE& r : group[i]) {
      all.push_back({r.Zeit, i, static_cast<double>(std::int64_t{r.AC1_P} + r.AC2_P + r.AC3_P)});
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Contribution& x, const Contribution& y) { return x.t < y.t; });
  std::vector<SUMMENDATEN> out;
  SUMMENDATEN row;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k > 0 && all[k].t != all[k - 1].t) {
      if (all[k - 1].t != 0) out.push_back(row);
      row.power = 0.0;
      if (local_midnight(all[k].t) != local_midnight(all[k - 1].t)) row.day_yield = 0.0;
    }
    row.Zeit = all[k].t;
    row.power = std::max(0.0, row.power + all[k].p);
    row.day_yield += static_cast<double>(interval) * all[k].p / 3600.0 / 1000.0;
  }
  if (!all.empty() && all.back().t != 0) out.push_back(row);
  return out;
}

// Series with holes and negative powers across a change of the clocks: on the grid, with a row
// off it, and with a row at time 0.
TEST(MergeGroup, GivesTheSortedMerge) {
  quor_test::ScopedTimeZone berlin("Europe/Berlin");
  const std::int32_t interval = 600;
  const std::int64_t start = quor_test::local_time(2010, 10, 30, 20, 0);
  for (int variant = 0; variant < 3; ++variant) {
    std::vector<std::vector<DATALINE>> group(5);
    std::uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (std::int64_t t = start + static_cast<std::int64_t>(i) * interval;
           t < start + 2 * 24 * kHour; t += interval) {
        if (next() % 5 == 0) continue;  // a hole
        group[i].push_back(power_row(t, static_cast<std::int32_t>(next() % 3000) - 400));
      }
    }
    if (variant == 1) group[2][10].Zeit += 7;
    if (variant == 2) group[4].insert(group[4].begin(), power_row(0, 700));
    std::vector<DatalineList> lists;
    for (const auto& s : group) lists.emplace_back(s);
    std::vector<const DatalineList*> series;
    for (const auto& s : lists) series.push_back(&s);
    std::vector<SUMMENDATEN> sums;
    merge_group(series, interval, sums);
    EXPECT_EQ(sums, merged_by_sorting(group, interval)) << "variant " << variant;
  }
}

}  // namespace
}  // namespace quor_inverter_driver
