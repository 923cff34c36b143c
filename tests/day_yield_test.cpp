// Day yields of the inverters, local midnight, and the group sums.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/do_download.h"
#include "error_list/error_list.h"
#include "processing_support.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::kHour;
using quor_test::kMinute;
using quor_test::local_time;
using quor_test::power_row;

// A wall-clock time, turned into seconds only when time() is called, so the time zone must be set
// by then. For example, {2010, 10, 31, 1, 50, kHour} is one hour after 01:50, which the Berlin
// clock shows as 02:50 summer time.
struct Local {
  int year, month, day, hour, minute;
  std::int64_t plus = 0;  // seconds added: reaches times a local calendar names twice
  std::int64_t time() const { return local_time(year, month, day, hour, minute) + plus; }
};

struct PowerAt {
  Local at;
  std::int32_t watts;
};

// One inverter's rows and the day yield in kWh expected on each, in the same order.
struct YieldCase {
  const char* name;
  std::vector<PowerAt> rows;
  std::vector<double> day_yields;
};

// A row adds watts * seconds / 3.6e6 kWh to the running total of its local day. In the first case
// 1200 W over 600 s gives 0.2, then 1800 W over 600 s adds 0.3, which makes 0.5. In the midnight
// case the second row shows 0.2 and not 0.3, because the 0.1 from 23:50 belongs to the day before.
TEST(DayYield, IntegratesPowerOverTheStepEndingAtEachRow) {
  quor_test::ScopedTimeZone berlin("Europe/Berlin");
  const std::vector<YieldCase> cases = {
      {"the first row uses the step to its successor",
       {{{2010, 6, 1, 10, 0}, 1200}, {{2010, 6, 1, 10, 10}, 1800}},
       {0.2, 0.5}},
      {"a single row counts 900 s", {{{2010, 6, 1, 10, 0}, 1200}}, {0.3}},
      {"steps over 1800 s count 1800 s",
       {{{2010, 6, 1, 10, 0}, 1000}, {{2010, 6, 1, 11, 0}, 1000}},
       {0.5, 1.0}},
      {"local midnight starts again from the row's own contribution",
       {{{2010, 6, 1, 23, 50}, 600}, {{2010, 6, 2, 0, 0}, 1200}},
       {0.1, 0.2}},
      // The clocks jump from 02:00 to 03:00: 01:50 and 03:00 are one day, 600 s apart.
      {"the spring change of the clocks keeps the day",
       {{{2010, 3, 28, 1, 50}, 600}, {{2010, 3, 28, 3, 0}, 600}},
       {0.1, 0.2}},
      // 02:50 summer time, then 02:00 winter time 600 s later.
      {"the autumn change of the clocks keeps the day",
       {{{2010, 10, 31, 1, 50, kHour}, 600}, {{2010, 10, 31, 1, 50, kHour + 10 * kMinute}, 600}},
       {0.1, 0.2}},
      {"after 2038", {{{2050, 6, 1, 10, 0}, 1200}, {{2050, 6, 1, 10, 10}, 1800}}, {0.2, 0.5}},
      {"midnight after 2038",
       {{{2050, 6, 1, 23, 50}, 600}, {{2050, 6, 2, 0, 0}, 1200}},
       {0.1, 0.2}},
  };
  for (const YieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    DoDownload dl;
    WR_INFO& wr = quor_test::add_inverter(dl);
    for (const PowerAt& p : c.rows) wr.normalized_data.push_back(power_row(p.at.time(), p.watts));
    for (int run = 0; run < 2; ++run) {  // evaluating again gives the same values
      // Index 0 is the one inverter added above. If the evaluation added to the yields already
      // stored, the second run would turn a first row of 0.2 into 0.4.
      dl.evalDayYield_WR(0);
      ASSERT_EQ(wr.normalized_data.size(), c.day_yields.size());
      for (std::size_t i = 0; i < c.day_yields.size(); ++i) {
        // The totals are sums of binary fractions such as 0.1 + 0.2, so they are compared within a
        // few units in the last place.
        EXPECT_DOUBLE_EQ(wr.normalized_data[i].DayYield, c.day_yields[i]) << "row " << i;
      }
    }
  }
}

// Taking the clock reading off the time goes wrong on days when the clocks change: on 2010-03-28
// noon is only 11 hours after midnight, on 2010-10-31 it is 13.
TEST(DayYield, MidnightIsTheStartOfTheLocalCalendarDay) {
  quor_test::ScopedTimeZone berlin("Europe/Berlin");
  const struct {
    Local t;
    Local midnight;
  } cases[] = {
      {{2010, 6, 1, 12, 34}, {2010, 6, 1, 0, 0}},
      {{2010, 6, 1, 0, 0}, {2010, 6, 1, 0, 0}},
      // Summer time at noon, winter time at midnight: not one hour off.
      {{2010, 3, 28, 12, 0}, {2010, 3, 28, 0, 0}},
      {{2010, 3, 28, 1, 30}, {2010, 3, 28, 0, 0}},
      // Winter time at noon, summer time at midnight.
      {{2010, 10, 31, 12, 0}, {2010, 10, 31, 0, 0}},
      {{2010, 10, 31, 1, 50, kHour + 20 * kMinute}, {2010, 10, 31, 0, 0}},  // 02:10 winter time
      {{2050, 7, 1, 10, 0}, {2050, 7, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    // The message leaves out plus, so the case at 02:10 winter time is reported as 1:50.
    EXPECT_EQ(DoDownload::get_Mitternacht(c.t.time()), c.midnight.time())
        << c.t.year << "-" << c.t.month << "-" << c.t.day << " " << c.t.hour << ":" << c.t.minute;
  }
}

// A row of the group: the power of all inverters at that time in watts, and the group's running
// day yield in kWh.
struct SumRow {
  Local at;
  double power;
  double day_yield;
};

// The outer vector has one entry per inverter, in group order. The order matters for the clamped
// power: -500 W and then 1000 W gives 1000, the other way round it would give 500.
struct MergeCase {
  const char* name;
  std::vector<std::vector<PowerAt>> inverters;
  std::vector<SumRow> sums;
};

// Every expected yield here counts 600 s per group row, even for a lone row, where evalDayYield_WR
// counts 900 s. In the first case 1000 W gives 1/6 kWh, 1700 W adds 0.2833 to make 0.45, and 600 W
// adds 0.1 to make 0.55. The total keeps what the first inverter gave although it has no row at
// 10:20.
TEST(GroupSums, MergeTheInvertersInTimeOrder) {
  quor_test::ScopedTimeZone berlin("Europe/Berlin");
  const std::vector<MergeCase> cases = {
      {"two inverters meeting on one grid time",
       {{{{2010, 6, 1, 10, 0}, 1000}, {{2010, 6, 1, 10, 10}, 1200}},
        {{{2010, 6, 1, 10, 10}, 500}, {{2010, 6, 1, 10, 20}, 600}}},
       {{{2010, 6, 1, 10, 0}, 1000, 1.0 / 6.0},
        {{2010, 6, 1, 10, 10}, 1700, 0.45},
        {{2010, 6, 1, 10, 20}, 600, 0.55}}},
      {"an inverter without rows adds nothing",
       {{}, {{{2010, 6, 1, 10, 0}, 1000}}, {}},
       {{{2010, 6, 1, 10, 0}, 1000, 1.0 / 6.0}}},
      {"three inverters on one time",
       {{{{2010, 6, 1, 10, 0}, 100}}, {{{2010, 6, 1, 10, 0}, 200}}, {{{2010, 6, 1, 10, 0}, 300}}},
       {{{2010, 6, 1, 10, 0}, 600, 0.1}}},
      {"local midnight restarts the group's day yield",
       {{{{2010, 6, 1, 23, 50}, 600}, {{2010, 6, 2, 0, 0}, 600}}},
       {{{2010, 6, 1, 23, 50}, 600, 0.1}, {{2010, 6, 2, 0, 0}, 600, 0.1}}},
      {"the spring change of the clocks keeps the day",
       {{{{2010, 3, 28, 1, 50}, 600}, {{2010, 3, 28, 3, 0}, 600}}},
       {{{2010, 3, 28, 1, 50}, 600, 0.1}, {{2010, 3, 28, 3, 0}, 600, 0.2}}},
      // Beyond 0x8FFFFFFF (2046-07-22), which once marked "no row".
      {"two inverters after 2046",
       {{{{2050, 6, 1, 10, 0}, 1000}, {{2050, 6, 1, 10, 10}, 1200}},
        {{{2050, 6, 1, 10, 10}, 500}, {{2050, 6, 1, 10, 20}, 600}}},
       {{{2050, 6, 1, 10, 0}, 1000, 1.0 / 6.0},
        {{2050, 6, 1, 10, 10}, 1700, 0.45},
        {{2050, 6, 1, 10, 20}, 600, 0.55}}},
      // The power is clamped after each addition, in group order; the day yield is not.
      {"a negative row first on a shared time",
       {{{{2010, 6, 1, 10, 0}, -500}}, {{{2010, 6, 1, 10, 0}, 1000}}},
       {{{2010, 6, 1, 10, 0}, 1000, 500.0 * 600 / 3.6e6}}},
      {"inverters without rows give no sums", {{}, {}}, {}},
      {"no inverters give no sums", {}, {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    DoDownload dl;
    for (const auto& rows : c.inverters) {
      // The reference is used only until the next inverter is added, so the loop does not depend
      // on earlier ones staying valid.
      WR_INFO& wr = quor_test::add_inverter(dl);
      for (const PowerAt& p : rows) wr.normalized_data.push_back(power_row(p.at.time(), p.watts));
    }
    for (int run = 0; run < 2; ++run) {  // rebuilt, not appended to
      // No evalDayYield_WR call comes first, so the sums must come out right without one.
      dl.evalDayYield();
      const std::vector<SUMMENDATEN>& sums = dl.get_download_summary_data();
      ASSERT_EQ(sums.size(), c.sums.size());
      for (std::size_t i = 0; i < sums.size(); ++i) {
        EXPECT_EQ(sums[i].Zeit, c.sums[i].at.time()) << "row " << i;
        EXPECT_DOUBLE_EQ(sums[i].power, c.sums[i].power) << "row " << i;
        EXPECT_DOUBLE_EQ(sums[i].day_yield, c.sums[i].day_yield) << "row " << i;
        EXPECT_FALSE(sums[i].complete);
      }
    }
  }
}

TEST(GroupSums, DetailDataNeedsTheExactSerialAndAnAcceptedRequest) {
  DoDownload dl;
  WR_INFO& wr = quor_test::add_inverter(dl);
  // The time is 2010-06-01 10:00 UTC.
  wr.normalized_data.push_back(power_row(1275386400, 100));
  const struct {
    const char* serial;
    bool http_ok;
    bool found;
  } cases[] = {
      {"SN1", true, true},
      {"sn1", true, false},   // letter case differs
      {"SN9", true, false},   // no such inverter
      {"SN1", false, false},  // request not answered with 200, rows still held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    wr.http_ok = c.http_ok;
    const DatalineList* rows = dl.get_download_detail_data(c.serial);
    // Compares addresses: the caller gets the inverter's own list, not a copy, so the pointer must
    // not be used after dl is gone.
    EXPECT_EQ(rows, c.found ? &wr.normalized_data : nullptr);
  }
}

// The note ends with two row counts. One raw row and two normalized rows are set up, so that
// swapped counts would show in the text.
TEST(GroupSums, EachInverterGetsALogNote) {
  quor_test::ScopedLogFolder folder;
  ASSERT_TRUE(CreateErrorLog(true));
  DoDownload dl;
  WR_INFO& wr = quor_test::add_inverter(dl);
  wr.raw_data.push_back(power_row(1275386400, 100));
  wr.normalized_data.push_back(power_row(1275386400, 100));
  wr.normalized_data.push_back(power_row(1275387000, 100));
  // With the host emptied, nothing stands between the two blanks after "Host:" in the expected
  // text.
  dl.inverters.back().host.clear();
  dl.evalAllDayYield();
  CloseErrorLog(true);
  EXPECT_NE(folder.read_log().find(" ID: 0 Host:  eval day yield 1 - 2\n"), std::string::npos);
}

}  // namespace
}  // namespace quor_inverter_driver
