// The number format of the result tables as driver_core hands it to hosts: appended texts that
// equal FormatColumnValue and the numbers those texts read back as.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "base/text_format.h"
#include "quor_inverter_driver/driver_core.h"
#include "quor_inverter_driver/result_columns.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct ValueCase {
  ColumnForm form;
  double value;
  const char* text;
};

const ValueCase kValueCases[] = {
    {ColumnForm::Real, 0.0, "0"},
    {ColumnForm::Real, -0.0, "-0"},
    {ColumnForm::Real, 1e-5, "1e-005"},
    {ColumnForm::Real, 123456.5, "123456"},  // a tie: to even
    {ColumnForm::Real, 123457.5, "123458"},
    {ColumnForm::Real, 1e15, "1e+015"},
    {ColumnForm::Real, -330.6, "-330.6"},
    {ColumnForm::Real, 1.5e100, "1.5e+100"},
    {ColumnForm::Real, 5e-324, "4.94066e-324"},  // the smallest subnormal
    {ColumnForm::Real, kNaN, "nan"},
    {ColumnForm::Real, -kNaN, "-nan"},
    {ColumnForm::Real, kInf, "inf"},
    {ColumnForm::Real, -kInf, "-inf"},
    {ColumnForm::Integer, 0.0, "0"},
    {ColumnForm::Integer, -7.9, "-7"},  // truncated
    {ColumnForm::Integer, 2147483648.0, "2147483648"},
    {ColumnForm::Integer, 1e300, "-9223372036854775808"},  // out of range
    {ColumnForm::Integer, kNaN, "-9223372036854775808"},
    {ColumnForm::Flag, 0.0, "0"},
    {ColumnForm::Flag, -0.0, "0"},
    {ColumnForm::Flag, 0.5, "1"},
    {ColumnForm::Flag, kNaN, "1"},
    {ColumnForm::Time, 1246370700.0, "2009-06-30 14:05:00"},
    {ColumnForm::Time, 1246370700.9, "2009-06-30 14:05:00"},
    {ColumnForm::Time, -1.0, "1969-12-31 23:59:59"},
    {ColumnForm::Time, kNaN, ""},  // no local time
    {ColumnForm::Text, 42.0, ""},
};

TEST(ColumnValues, AppendWritesWhatFormatColumnValueAndTheTablesWrite) {
  quor_test::ScopedTimeZone utc("UTC");
  std::string out = "x";
  for (const ValueCase& c : kValueCases) {
    const std::string text = driver_core::FormatColumnValue(c.form, c.value);
    EXPECT_EQ(text, c.text) << c.value;
    // The tables' own writer converts integers and times without a range check: only in range.
    const bool converted = c.form == ColumnForm::Integer || c.form == ColumnForm::Time;
    if (!converted || std::fabs(c.value) < 1e18) {
      EXPECT_EQ(value_text(c.form, c.value), text) << c.value;
    }
    const std::size_t before = out.size();
    driver_core::AppendColumnValue(out, c.form, c.value);
    EXPECT_EQ(out.substr(before), text) << c.value;
    // The numbers the texts read back as, where there is a number.
    if (c.form != ColumnForm::Time && c.form != ColumnForm::Text) {
      const double read_back = std::strtod(c.text, nullptr);
      const double written = driver_core::ColumnValueAsWritten(c.form, c.value);
      EXPECT_TRUE(same_bits(written, read_back) ||
                  (std::isnan(written) && std::isnan(read_back) &&
                   std::signbit(written) == std::signbit(read_back)))
          << c.text;
    }
  }
  EXPECT_EQ(out.substr(0, 1), "x");  // appended, not replaced
  EXPECT_EQ(driver_core::ColumnValueAsWritten(ColumnForm::Time, 1.5), 1.5);
}

// The Time text of a time stamp is strftime's "%Y-%m-%d %H:%M:%S" of its local time, and the
// text of a typed row's local fields is that text too.
TEST(ColumnValues, LocalTimesAreWrittenAsStrftimeWritesThem) {
  quor_test::ScopedTimeZone berlin("Europe/Berlin");
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1246370700}, std::int64_t{1782821405},
                         std::int64_t{-86400 * 400}, std::int64_t{-40'000'000'000},  // year 702
                         std::int64_t{400'000'000'000}}) {                           // year 14645
    std::tm tm{};
    const std::time_t when = static_cast<std::time_t>(t);
    ASSERT_NE(localtime_r(&when, &tm), nullptr);
    char expected[64];
    ASSERT_GT(std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm), 0u);
    EXPECT_EQ(driver_core::FormatColumnValue(ColumnForm::Time, static_cast<double>(t)), expected);
    const LocalTime local{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                          tm.tm_min,         tm.tm_sec,     0};
    std::string out;
    driver_core::AppendLocalTime(out, local);
    EXPECT_EQ(out, expected);
  }
  std::string early;
  driver_core::AppendLocalTime(early, LocalTime{999, 1, 2, 3, 4, 5, 0});
  EXPECT_EQ(early, "999-01-02 03:04:05");  // the year as strftime writes it
}

// The arithmetic rounding settles most reals without a text: ties, powers of ten, the ends of
// the exponent range and subnormals go through the text; all must read back as strtod reads the
// written text, bit for bit.
TEST(ColumnValues, RealsAsWrittenAreWhatStrtodReadsFromTheText) {
  std::vector<double> reals = {0.1 + 0.2,
                               1234565.0,
                               1234575.0,
                               999999.5,
                               99999.95,
                               100000.0,
                               9.99999e-6,
                               1e16,
                               1e22,
                               1e23,
                               1e300,
                               -1e-300,
                               0.5,
                               2.5e-3,
                               1.0 / 3.0,
                               4294967296.0,
                               1e-320,
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::min(),
                               999999.4999999};
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; ++i) {
    // Any bit pattern of a finite double, and values of the sizes the tables carry.
    double any = 0;
    const std::uint64_t bits = next();
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) reals.push_back(any);
    reals.push_back(static_cast<double>(next() % 100000000) / 1000.0);
    reals.push_back(-static_cast<double>(next() % 1000000) / static_cast<double>(1 + next() % 997));
  }
  for (double v : reals) {
    const std::string text = driver_core::FormatColumnValue(ColumnForm::Real, v);
    const double read_back = std::strtod(text.c_str(), nullptr);
    ASSERT_TRUE(same_bits(driver_core::ColumnValueAsWritten(ColumnForm::Real, v), read_back))
        << text << " from " << v;
  }
}

TEST(ColumnValues, WholeNumbersAreTruncatedAndDefinedOutsideTheRange) {
  struct Case {
    double value;
    std::int64_t whole;
  } cases[] = {
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {-kInf, std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_number(c.value), c.whole) << c.value;
    EXPECT_EQ(driver_core::ColumnValueAsWritten(ColumnForm::Integer, c.value),
              static_cast<double>(c.whole));
  }
}

}  // namespace
}  // namespace quor_inverter_driver
