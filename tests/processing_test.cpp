// Normalization of raw log rows onto the logging-interval grid.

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
using quor_test::raw_row;

// Offsets are plain sums with no range check, so kDay + hm(6, 0) is a valid time on the second day
// of a case.
constexpr std::int64_t hm(std::int64_t h, std::int64_t m, std::int64_t s = 0) {
  return h * kHour + m * kMinute + s;
}
constexpr std::int64_t kDay = 24 * kHour;

// Times are offsets rather than absolute seconds, so one table serves every base midnight the
// suite is instantiated with.
struct RawRow {
  std::int64_t at;  // seconds after the base midnight
  std::int32_t ac1_p;
  double ac1_i;
  double ac1_u;
};

// Grid times from..to (inclusive, step = the interval) all carry these values.
struct RowTemplate {
  // Both ends are offsets from the base midnight and must lie on the grid, since expand() steps
  // from the first without aligning it.
  std::int64_t from;
  std::int64_t to;
  std::int32_t ac1_p;
  double ac1_i;
  double ac1_u;
  // When set, expand() ignores the three values above and leaves the serial number unset as well.
  bool zero;  // a gap row: all zero, empty serial number
};

struct NormCase {
  const char* name;
  // In time order, with equal times allowed: one case gives two rows for 10:05 and expects the
  // second to add nothing.
  std::vector<RawRow> raw;
  std::vector<RowTemplate> expected;
};

// Output runs from one interval before the first raw row's grid point to one interval before the
// last one's: rows from 10:00 to 10:45 give 09:50 to 10:30. The gap limit counts from the grid
// time, not from the previous raw row. At grid time 10:10 a next row at 11:10:10 is 3610 s away
// and still fills, although the row before it was at 10:00; one second later gives a zero row, and
// filling starts at 10:20.
const std::vector<NormCase>& norm_cases() {
  // Built on the first call and shared by all parameter runs, so the cases must stay independent
  // of the base time.
  static const std::vector<NormCase> cases = {
      {"single row is copied one interval before its grid point",
       {{hm(12, 7), 1234, 2.5, 230.4}},
       {{hm(11, 50), hm(11, 50), 1234, 2.5, 230.4, false}}},
      {"quarter-hour rows",
       {{hm(10, 0), 1000, 1.5, 229.4},
        {hm(10, 15), 2000, 2.5, 230.4},
        {hm(10, 30), 3000, 3.5, 231.4},
        {hm(10, 45), 4000, 4.5, 232.4}},
       {{hm(9, 50), hm(10, 0), 1000, 1.5, 229.4, false},    // 10:00 closes its own grid time
        {hm(10, 10), hm(10, 10), 2000, 2.5, 230.4, false},  // nothing inside: copy of 10:15
        // 300 s each: 1000 + 1500, currents unrounded, voltages 116 + 116 (not 230.9)
        {hm(10, 20), hm(10, 20), 2500, 3.0, 232.0, false},
        {hm(10, 30), hm(10, 30), 3000, 3.5, 231.4, false}}},
      {"values pass through single precision before they are weighted",
       {{hm(10, 15), 0, 0.0, 100.00000001},
        {hm(10, 30), 0, 0.0, 100.00000001},
        {hm(10, 45), 0, 0.0, 100.00000001}},
       {{hm(10, 0), hm(10, 10), 0, 0.0, 100.00000001, false},  // single source: unchanged
        {hm(10, 20), hm(10, 20), 0, 0.0, 100.0, false},        // 50 + 50, not 51 + 51
        {hm(10, 30), hm(10, 30), 0, 0.0, 100.00000001, false}}},
      {"a row with the time of the row before it has weight 0",
       {{hm(10, 0), 1000, 0, 0},
        {hm(10, 5), 1000, 0, 0},
        {hm(10, 5), 9000, 0, 0},
        {hm(10, 10), 2000, 0, 0},
        {hm(10, 20), 2000, 0, 0}},
       {{hm(9, 50), hm(10, 0), 1000, 0, 0, false},
        {hm(10, 10), hm(10, 10), 1500, 0, 0, false}}},  // 500 + 0 + 1000
      {"a gap of 40 minutes is filled from the next row",
       {{hm(10, 0), 1000, 1.0, 230}, {hm(10, 40), 4000, 4.0, 234}, {hm(10, 50), 5000, 5.0, 235}},
       {{hm(9, 50), hm(10, 0), 1000, 1.0, 230, false},
        {hm(10, 10), hm(10, 40), 4000, 4.0, 234, false}}},
      {"the evening: the rest of the last window counts as zero, then zero rows",
       {{hm(17, 52), 600, 0, 230},
        {hm(17, 56), 1200, 0, 230},
        {kDay + hm(6, 0), 3000, 0, 240},
        {kDay + hm(6, 10), 3000, 0, 240}},
       {{hm(17, 40), hm(17, 50), 600, 0, 230, false},
        {hm(18, 0), hm(18, 0), 600, 0, 138, false},  // 120 + 480 W, 46 + 92 V, 240 s of nothing
        {hm(18, 10), kDay + hm(4, 50), 0, 0, 0, true},
        {kDay + hm(5, 0), kDay + hm(6, 0), 3000, 0, 240, false}}},  // 3600 s before 06:00
      {"a next row exactly 3610 s away still fills",
       {{hm(10, 0), 1000, 0, 0}, {hm(11, 10, 10), 2000, 0, 0}, {hm(11, 20), 2000, 0, 0}},
       {{hm(9, 50), hm(10, 0), 1000, 0, 0, false}, {hm(10, 10), hm(11, 10), 2000, 0, 0, false}}},
      {"a next row 3611 s away makes a zero row",
       {{hm(10, 0), 1000, 0, 0}, {hm(11, 10, 11), 2000, 0, 0}, {hm(11, 20), 2000, 0, 0}},
       {{hm(9, 50), hm(10, 0), 1000, 0, 0, false},
        {hm(10, 10), hm(10, 10), 0, 0, 0, true},
        {hm(10, 20), hm(11, 10), 2000, 0, 0, false}}},
  };
  return cases;
}

// Turns the compact ranges into full rows for comparison with normalized_data. Fields not named
// here keep the values of a fresh DATALINE. A range with equal ends gives one row; hm(10, 10) to
// hm(10, 40) at 600 s gives four.
std::vector<DATALINE> expand(const std::vector<RowTemplate>& templates, std::int64_t base,
                             std::int64_t interval) {
  std::vector<DATALINE> rows;
  for (const RowTemplate& s : templates) {
    for (std::int64_t t = s.from; t <= s.to; t += interval) {
      DATALINE r;
      r.ident = 1;
      r.Zeit = base + t;
      if (!s.zero) {
        r.SerialNumber = "SN1";
        r.AC1_P = s.ac1_p;
        // raw_row() puts the phase power into AC_P too, so the expected sum has to follow it.
        r.AC_P = s.ac1_p;
        r.AC1_I = s.ac1_i;
        r.AC1_U = s.ac1_u;
      }
      rows.push_back(r);
    }
  }
  return rows;
}

// Each case runs before 2038 and after the 32-bit limit (and after 0x8FFFFFFF).
class NormalizationTable : public ::testing::TestWithParam<std::int64_t> {
 protected:
  // Held as a member so that the zone is set before the test body starts and stays until the body
  // has finished.
  quor_test::ScopedTimeZone utc_{"UTC"};
};

TEST_P(NormalizationTable, GridRowsCarryTheWeightedMeans) {
  const std::int64_t base = GetParam();
  for (const NormCase& c : norm_cases()) {
    SCOPED_TRACE(c.name);
    DoDownload dl;
    WR_INFO& wr = quor_test::add_inverter(dl);
    for (const RawRow& r : c.raw) {
      DATALINE row = raw_row(base + r.at, r.ac1_p, r.ac1_i, r.ac1_u);
      row.Ereignis = "Netzausfall";  // never carried over
      wr.raw_data.push_back(row);
    }
    dl.normalizeInterval(0);
    // The 600 s must equal the interval a new DoDownload starts with, because this test never sets
    // one.
    const std::vector<DATALINE> want = expand(c.expected, base, 600);
    EXPECT_EQ(wr.normalized_data, want);

    // A second run rebuilds the same rows instead of adding to them.
    dl.normalizeInterval(0);
    EXPECT_EQ(wr.normalized_data, want);
  }
}

// Both bases are multiples of 86400, so offsets that are multiples of 600 s fall on the grid. The
// name generator splits at 2^31, which keeps the two test names distinct.
INSTANTIATE_TEST_SUITE_P(Years, NormalizationTable,
                         ::testing::Values(1275350400,   // 2010-06-01 00:00 UTC
                                           2537049600),  // 2050-05-24 00:00 UTC
                         [](const auto& p) { return p.param < 2147483648 ? "y2010" : "y2050"; });

TEST(Normalization, EveryMeasurementFieldIsAveragedWithItsRounding) {
  DoDownload dl;
  WR_INFO& wr = quor_test::add_inverter(dl);
  constexpr std::int64_t t0 = 1275386400;  // 10:00 UTC, a grid point
  // Pointers to members let one loop fill and check all fields that share a rounding rule. A new
  // measurement field belongs in the list whose rule it follows, or it goes untested here.
  std::int32_t DATALINE::*const ints[] = {
      &DATALINE::AC_P,    &DATALINE::DC1_P, &DATALINE::DC1_S, &DATALINE::DC2_P,   &DATALINE::DC2_S,
      &DATALINE::DC3_P,   &DATALINE::DC3_S, &DATALINE::AC1_P, &DATALINE::AC2_P,   &DATALINE::AC3_P,
      &DATALINE::FC_I,    &DATALINE::Ain1,  &DATALINE::Ain2,  &DATALINE::Ain3,    &DATALINE::Ain4,
      &DATALINE::AC_S,    &DATALINE::Err,   &DATALINE::ENS_S, &DATALINE::ENS_Err, &DATALINE::KB_S,
      &DATALINE::total_E, &DATALINE::Iso_R};
  double DATALINE::*const reals[] = {
      &DATALINE::DC1_U, &DATALINE::DC1_T, &DATALINE::DC2_U, &DATALINE::DC2_T, &DATALINE::DC3_U,
      &DATALINE::DC3_T, &DATALINE::AC1_U, &DATALINE::AC1_T, &DATALINE::AC2_U, &DATALINE::AC2_T,
      &DATALINE::AC3_U, &DATALINE::AC3_T, &DATALINE::AC_F};
  double DATALINE::*const currents[] = {&DATALINE::DC1_I, &DATALINE::DC2_I, &DATALINE::DC3_I,
                                        &DATALINE::AC1_I, &DATALINE::AC2_I, &DATALINE::AC3_I};
  // Rows at 10:15 and 10:30 give the grid time 10:20 half of each.
  for (int k = 0; k < 3; ++k) {
    DATALINE r = raw_row(t0 + (k + 1) * 15 * kMinute, 0);
    // Odd values make every half end in .5, which tells the rounding orders apart: 1000.5 and
    // 1500.5 rounded separately give 2502, while rounding their sum would give 2501.
    for (auto f : ints) r.*f = 2001 + 1000 * k;
    for (auto f : reals) r.*f = 230.4 + k;
    for (auto f : currents) r.*f = 2.5 + k;
    wr.raw_data.push_back(r);
  }
  dl.normalizeInterval(0);
  // Fatal on a mismatch, because the code below indexes the third row.
  ASSERT_EQ(wr.normalized_data.size(), 4u);  // 10:00, 10:10, 10:20, 10:30
  const DATALINE& row = wr.normalized_data[2];
  ASSERT_EQ(row.Zeit, t0 + 20 * kMinute);
  for (auto f : ints) EXPECT_EQ(row.*f, 1001 + 1501);  // each half rounded up
  // Halves of 230.4 and 231.4 are 115.2 and 115.7, and each goes up to 116 before they are added.
  for (auto f : reals) EXPECT_EQ(row.*f, 116.0 + 116.0);
  for (auto f : currents) EXPECT_DOUBLE_EQ(row.*f, 3.0);
  EXPECT_EQ(row.DayYield, 0.0);
  // raw_row() fills this field with a nonzero value, so zero shows that it is not copied from a
  // source row.
  EXPECT_EQ(row.Zeit_orig, 0);
  EXPECT_EQ(row.ident, 1);
}

TEST(Normalization, HugeValuesAreClampedInsteadOfOverflowing) {
  DoDownload dl;
  WR_INFO& wr = quor_test::add_inverter(dl);
  constexpr std::int64_t t0 = 1275386400;
  for (int k = 1; k <= 3; ++k) {
    // Half of this value rounds up to 1073741824, and two such halves make 2147483648, one more
    // than the field can hold.
    DATALINE r = raw_row(t0 + k * 15 * kMinute, 2147483647);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int literal. Its halves
    // are exact and add up to precisely the lower limit.
    r.total_E = -2147483647 - 1;
    r.DC1_U = 1e300;  // beyond single precision
    wr.raw_data.push_back(r);
  }
  dl.normalizeInterval(0);
  ASSERT_EQ(wr.normalized_data.size(), 4u);
  // Index 2 is 10:20, the grid time that mixes two raw rows; the others have a single source and
  // would not exercise the sum.
  EXPECT_EQ(wr.normalized_data[2].AC1_P, 2147483647);
  EXPECT_EQ(wr.normalized_data[2].total_E, -2147483647 - 1);
  // The limit applies to each contribution, not to the total: both halves are cut to 2147483647,
  // and a double holds their sum.
  EXPECT_EQ(wr.normalized_data[2].DC1_U, 2.0 * 2147483647.0);
}

TEST(Normalization, NoRowsOrNoPositiveIntervalNormalizesNothing) {
  quor_test::ScopedLogFolder folder;
  ASSERT_TRUE(CreateErrorLog(true));
  DoDownload dl;
  quor_test::add_inverter(dl);  // without rows
  // Taken after the last inverter is added, so no later insertion can invalidate the reference.
  WR_INFO& second = quor_test::add_inverter(dl);
  for (int k = 0; k < 4; ++k) second.raw_data.push_back(raw_row(1275386400 + k * 900, 100));

  for (std::int32_t interval : {0, -600}) {
    SCOPED_TRACE(interval);
    dl.setLoggingInterval(interval);
    // Pushed anew in each round, so each rejected interval has to clear the old result itself.
    second.normalized_data.push_back(raw_row(1, 1));  // stale rows are dropped
    dl.normalizeInterval();
    EXPECT_TRUE(dl.inverters[0].normalized_data.empty());
    EXPECT_TRUE(second.normalized_data.empty());
  }
  // The raw rows are not added again: the five rows below also show that the rejected runs left
  // raw_data intact.
  dl.setLoggingInterval(600);
  dl.normalizeInterval();
  EXPECT_EQ(second.normalized_data.size(), 5u);  // 09:50 to 10:30
  // The log is closed before it is read, so that buffered lines have reached the file.
  CloseErrorLog(true);

  const std::string log = folder.read_log();
  // The two numbers are the raw and the normalized row counts, so an inverter without rows still
  // gets its line.
  EXPECT_NE(log.find("ID: 0 Host: 127.0.0.1 - 8000 normalize data 0 - 0\n"), std::string::npos);
  EXPECT_NE(log.find("ID: 1 Host: 127.0.0.1 - 8001 normalize data: no grid for logging interval "
                     "0\n"),
            std::string::npos);
  // This line stems from the rejected intervals and the next one from the run at 600 s; both start
  // from the same four raw rows.
  EXPECT_NE(log.find("ID: 1 Host: 127.0.0.1 - 8001 normalize data 4 - 0\n"), std::string::npos);
  EXPECT_NE(log.find("ID: 1 Host: 127.0.0.1 - 8001 normalize data 4 - 5\n"), std::string::npos);
  EXPECT_EQ(count_errors(), 0u);  // notes only
}

}  // namespace
}  // namespace quor_inverter_driver
