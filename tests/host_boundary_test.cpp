#include "quor_inverter_driver/host_boundary.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "base/text_format.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::ScopedTimeZone;

struct Conversion {
  const char* utf8;
  const char* cp1252;
};

TEST(HostBoundary, Utf8ToWindows1252) {
  const Conversion cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xBC"
       "bergeben",
       "\xFC"
       "bergeben"},
      {"\xC2\xB0"
       "C W/m\xC2\xB2",
       "\xB0"
       "C W/m\xB2"},
      {"\xE2\x82\xAC \xE2\x80\x9C\xE2\x80\x9D \xC5\xB8", "\x80 \x93\x94 \x9F"},
      {"\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "\x81\x8D\x8F\x90\x9D"},  // unassigned bytes
      {"ok \xE6\x97\xA5", ""},   // no Windows-1252 byte: nothing, not a partial text
      {"\xC2\x80", ""},          // U+0080 has no byte (0x80 is the euro sign)
      {"\xF0\x9F\x98\x80", ""},  // outside the basic plane
      {"ab\xC3", ""},            // truncated sequence
      {"\xC0\xAF", ""},          // overlong form
      {"\xED\xA0\x80", ""},      // surrogate
      {"\xFF", ""},              // never valid in UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mk_cpp_string(c.utf8), std::string(c.cp1252)) << c.utf8;
  }
}

TEST(HostBoundary, EveryByteDecodesAndConvertsBack) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string text = mk_dotnet_string(byte);
    EXPECT_FALSE(text.empty()) << b;
    EXPECT_EQ(mk_cpp_string(text), byte) << b;
  }
  EXPECT_EQ(mk_dotnet_string(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(mk_dotnet_string("\x80\xFC"), "\xE2\x82\xAC\xC3\xBC");
}

TEST(HostBoundary, DateTimesAreLocalCalendarFieldsMarkedUtc) {
  ScopedTimeZone berlin("Europe/Berlin");
  EXPECT_EQ(to_host_datetime(0), (DateTime{1970, 1, 1, 1, 0, 0, DateTimeKind::Utc}));
  // Summer time: 2024-07-01 12:00 in Berlin is 10:00 UTC.
  EXPECT_EQ(to_host_datetime(1719828000), (DateTime{2024, 7, 1, 12, 0, 0, DateTimeKind::Utc}));
  // Incoming values are local time whatever their kind says; the daylight-saving state is the one
  // of that date.
  EXPECT_EQ(from_host_datetime({2024, 7, 1, 12, 0, 0, DateTimeKind::Utc}), 1719828000);
  EXPECT_EQ(from_host_datetime({2024, 1, 15, 12, 0, 0, DateTimeKind::Local}), 1705316400);
  // After 2038 the 64-bit clock carries on.
  EXPECT_EQ(to_host_datetime(from_host_datetime({2040, 3, 1, 8, 30, 15, {}})),
            (DateTime{2040, 3, 1, 8, 30, 15, DateTimeKind::Utc}));
}

// The remembered day gives what a conversion of each instant gives, across the changes of the
// clocks (Lord Howe's by half an hour), walking forwards and jumping back.
TEST(HostBoundary, LocalTimesOfManyInstantsAreThoseOfEachOne) {
  const auto same = [](const LocalTime& a, const LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.utc_offset == b.utc_offset;
  };
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/New_York", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone tz(zone);
    LocalTimes local;
    // 2026: the year's both changes of every zone, at 7-minute steps plus a second.
    for (std::int64_t t = 1767225600; t < 1767225600 + 365 * 86400; t += 421) {
      ASSERT_TRUE(same(local(t), to_local_time(t))) << t;
      if (t % 9 == 0) {
        ASSERT_TRUE(same(local(t - 86400), to_local_time(t - 86400))) << t;
      }
    }
  }
}

struct RealCase {
  double value;
  const char* text;
};

constexpr RealCase kReals[] = {
    {0.0, "0"},
    {0.001, "0.001"},
    {1234.5678, "1234.57"},
    {0.1666666666, "0.166667"},
    {1700.0, "1700"},
    {385.0, "385"},
    {-0.1, "-0.1"},
    {30.75, "30.75"},
    {123456.0, "123456"},
    {1e6, "1e+006"},
    {1234567.0, "1.23457e+006"},
    {1e-5, "1e-005"},
    {1.5e100, "1.5e+100"},
    {-2.5e-300, "-2.5e-300"},
};

TEST(TextFormat, RealsUseSixSignificantDigitsAndThreeExponentDigits) {
  for (const auto& c : kReals) EXPECT_EQ(format_real(c.value), c.text) << c.value;
  EXPECT_EQ(format_int(-42), "-42");
}

// A German host locale must change nothing: neither the C locale nor the C++ global locale.
class GermanNumpunct : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(TextFormat, IndependentOfTheHostLocale) {
  const std::locale old_global =
      std::locale::global(std::locale(std::locale(), new GermanNumpunct));
  const bool have_german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  for (const auto& c : kReals) EXPECT_EQ(format_real(c.value), c.text) << c.value;
  EXPECT_EQ(format_int(1234567), "1234567");
  {
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(format_timestamp(1246370700), "2009-06-30 14:05:00");
    EXPECT_EQ(format_dump_time(1246370700), "30.06.2009,14:05:00");
    EXPECT_EQ(format_clock(1246370709), "14:05:09");
  }
  std::setlocale(LC_ALL, "C");
  std::locale::global(old_global);
  if (!have_german) GTEST_SKIP() << "de_DE.UTF-8 is not installed; checked the C++ locale only";
}

TEST(TextFormat, TimesInLocalTime) {
  ScopedTimeZone berlin("Europe/Berlin");
  EXPECT_EQ(format_timestamp(1246370700), "2009-06-30 16:05:00");
  EXPECT_EQ(format_dump_time(0), "01.01.1970,01:00:00");
  EXPECT_EQ(format_note("normalize data %d - %d", 3, 0), "normalize data 3 - 0");
}

}  // namespace
}  // namespace quor_inverter_driver
