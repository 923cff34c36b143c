#include "download/log_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <clocale>
#include <climits>
#include <random>
#include <string>

#include "download/do_download.h"
#include "sim/log_file.h"

namespace quor_inverter_driver {
namespace {

struct IntCase {
  const char* text;
  bool ok;
  std::int32_t value;
  const char* rest;  // where the cursor stands afterwards
};

TEST(FieldReaderTest, Integer) {
  const IntCase cases[] = {
      {"123\t", true, 123, "\t"},
      {"  -45  \t", true, -45, "\t"},
      {"\t", true, 0, "\t"},     // empty field
      {"   \t", true, 0, "\t"},  // blanks only
      {"-\t", true, 0, "\t"},    // lone minus
      {"1234567890\t", true, 1234567890, "\t"},
      {"9999999999\t", true, INT_MAX, "\t"},     // saturates
      {"-999999999\t", true, -999999999, "\t"},  // sign and 9 digits: 10 characters
      {"-9999999999", false, 0, ""},             // sign and 10 digits: 11 characters
      {"12345678901\t", false, 0, ""},           // 11 digits
      {"00000000001\t", false, 0, ""},           // 11 digits, leading zeros count
      {"+5\t", true, 0, "+5\t"},                 // a plus is no part of the number
      {"12a\t", true, 12, "a\t"},
      {"7\r\n", true, 7, "\r\n"},
  };
  for (const auto& c : cases) {
    const char* s = c.text;
    std::int32_t v = -1;
    EXPECT_EQ(DoDownload::read_long(s, v), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_STREQ(s, c.rest) << c.text;
  }
}

struct DoubleCase {
  const char* text;
  bool ok;
  double value;
  const char* rest;
};

TEST(FieldReaderTest, Decimal) {
  const DoubleCase cases[] = {
      {"230.4\t", true, 230.4, "\t"},
      {" -0.5 \t", true, -0.5, "\t"},
      {".5\t", true, 0.5, "\t"},
      {"5.\t", true, 5.0, "\t"},
      {".\t", true, 0.0, "\t"},  // lone point
      {"-\t", true, 0.0, "\t"},  // lone minus
      {"\t", true, 0.0, "\t"},
      {"1234567890.123456789\t", true, 1234567890.123456789, "\t"},  // 19 digits
      {"12345678901234567890\t", false, 0.0, ""},                    // 20 digits
      {"-1234567890.12345678\t", true, -1234567890.12345678, "\t"},  // sign and 18 digits
      {"-1234567890.123456789\t", false, 0.0, ""},                   // sign and 19 digits
      {"1e5\t", true, 1.0, "e5\t"},                                  // no exponent
      {"1,5\t", true, 1.0, ",5\t"},                                  // no other decimal separator
      {"1.2.3\t", true, 1.2, ".3\t"},
  };
  for (const auto& c : cases) {
    const char* s = c.text;
    double v = -1.0;
    EXPECT_EQ(DoDownload::read_double(s, v), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    EXPECT_STREQ(s, c.rest) << c.text;
  }
}

// Short decimals take a fast path; it must give the very bits of the full conversion, whatever the
// digits, their number and the place of the point.
TEST(FieldReaderTest, DecimalFastPathEqualsTheFullConversion) {
  std::mt19937_64 random(7);
  for (int n = 0; n < 200000; ++n) {
    const int digits = 1 + static_cast<int>(random() % 18);
    std::string text = random() % 4 == 0 ? "-" : "";
    const int point = static_cast<int>(random() % static_cast<std::uint64_t>(digits + 1));
    for (int k = 0; k < digits; ++k) {
      if (k == point) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    double expected = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const std::string field = text + "\t";
    const char* cursor = field.c_str();
    double v = -1.0;
    ASSERT_TRUE(read_double(cursor, v)) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

TEST(FieldReaderTest, DecimalIgnoresTheLocale) {
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "de_DE.utf8") == nullptr) {
    GTEST_SKIP() << "no German locale installed";
  }
  const char* s = "230.4\t";
  double v = 0.0;
  EXPECT_TRUE(DoDownload::read_double(s, v));
  std::setlocale(LC_NUMERIC, old.c_str());
  EXPECT_DOUBLE_EQ(v, 230.4);
}

TEST(FieldReaderTest, SeparatorAndText) {
  struct TabCase {
    const char* text;
    bool ok;
    const char* rest;
  };
  const TabCase tabs[] = {
      {"\tx", true, "x"},
      {"\r\n", true, "\r\n"},  // end of line: not consumed
      {"\n", true, "\n"},
      {"\n\n", false, "\n\n"},          // LF LF is no end of line
      {"\r\n\r\n", false, "\r\n\r\n"},  // nor is a second line end
      {"\r", false, "\r"},
      {"", false, ""},  // a line without terminator
      {"x\t", false, "x\t"},
  };
  for (const auto& c : tabs) {
    const char* s = c.text;
    EXPECT_EQ(DoDownload::read_tab(s), c.ok) << ::testing::PrintToString(c.text);
    EXPECT_STREQ(s, c.rest);
  }

  struct TextCase {
    const char* text;
    const char* value;
    const char* rest;
  };
  const TextCase texts[] = {
      {"  Netz aus\tx", "Netz aus", "\tx"},
      {"ev\r\n", "ev", "\r\n"},
      {"ev\rx", "ev", "\rx"},
      {"", "", ""},
      {"\xDC"
       "berlast\n",
       "\xDC"
       "berlast",
       "\n"},  // bytes as they are
  };
  for (const auto& c : texts) {
    const char* s = c.text;
    std::string v = "old";
    EXPECT_TRUE(DoDownload::read_string(s, v));
    EXPECT_EQ(v, c.value);
    EXPECT_STREQ(s, c.rest);
  }
}

// A line with a distinct value in every column.
quor_sim::LogRow full_row() {
  quor_sim::LogRow r;
  r.time = 86400;
  for (int k = 0; k < 3; ++k) {
    r.dc[static_cast<std::size_t>(k)] = {400.5 + k, 1500.0 + k, 600 + k, 30.25 + k, 1 + k};
    r.ac[static_cast<std::size_t>(k)] = {230.4 + k, 2500.0 + k, 575 + k, 40.5 + k};
  }
  r.ac_f = 49.98;
  r.fc_i = 11;
  r.ain = {1, 2, 3, 4};
  r.ac_s = 5;
  r.err = 6;
  r.ens_s = 7;
  r.ens_err = 8;
  r.kb_s = 9;
  r.total_e = 123456;
  r.iso_r = 10000;
  r.event = "Netz aus";
  return r;
}

TEST(DataLineTest, ReadsAllColumnsInOrder) {
  const std::string line = quor_sim::format_row(full_row()) + "\r\n";
  DATALINE d;
  ASSERT_TRUE(parse_data_line(line.c_str(), d));
  DATALINE e;
  e.Zeit_orig = 86400;
  e.DC1_U = 400.5, e.DC1_I = 1500, e.DC1_P = 600, e.DC1_T = 30.25, e.DC1_S = 1;
  e.DC2_U = 401.5, e.DC2_I = 1501, e.DC2_P = 601, e.DC2_T = 31.25, e.DC2_S = 2;
  e.DC3_U = 402.5, e.DC3_I = 1502, e.DC3_P = 602, e.DC3_T = 32.25, e.DC3_S = 3;
  e.AC1_U = 230.4, e.AC1_I = 2500, e.AC1_P = 575, e.AC1_T = 40.5;
  e.AC2_U = 231.4, e.AC2_I = 2501, e.AC2_P = 576, e.AC2_T = 41.5;
  e.AC3_U = 232.4, e.AC3_I = 2502, e.AC3_P = 577, e.AC3_T = 42.5;
  e.AC_F = 49.98, e.FC_I = 11, e.Ain1 = 1, e.Ain2 = 2, e.Ain3 = 3, e.Ain4 = 4;
  e.AC_S = 5, e.Err = 6, e.ENS_S = 7, e.ENS_Err = 8, e.KB_S = 9, e.total_E = 123456;
  e.Iso_R = 10000, e.Ereignis = "Netz aus";
  EXPECT_EQ(d, e);
}

TEST(DataLineTest, AcceptsOrRejects) {
  const std::string full = quor_sim::format_row(full_row());
  struct Case {
    std::string line;
    bool ok;
    std::int32_t time;
    double dc1_i;
    const char* event;
  };
  const Case cases[] = {
      {"100\r\n", true, 100, 0.0, ""},  // missing columns read as empty
      {"100\n", true, 100, 0.0, ""},
      {"100\t\t1500\r\n", true, 100, 1500.0, ""},                  // two TABs: an empty column
      {full + "\tmore\t42\r\n", true, 86400, 1500.0, "Netz aus"},  // beyond column 42: ignored
      {"100\tx\r\n", false, 0, 0, ""},                             // letter in a numeric column
      {"12345678901\r\n", false, 0, 0, ""},                        // 11 digits
      {"100\t+5\r\n", false, 0, 0, ""},                            // plus sign
      {"100\t1,5\r\n", false, 0, 0, ""},                           // comma
      {"100\n\n", false, 0, 0, ""},      // LF LF where a separator is expected
      {"100", false, 0, 0, ""},          // no line end
      {"100 200\r\n", false, 0, 0, ""},  // blank inside a number
  };
  for (const auto& c : cases) {
    DATALINE d;
    EXPECT_EQ(parse_data_line(c.line.c_str(), d), c.ok) << ::testing::PrintToString(c.line);
    if (!c.ok) continue;
    EXPECT_EQ(d.Zeit_orig, c.time);
    EXPECT_EQ(d.DC1_I, c.dc1_i);
    EXPECT_EQ(d.Ereignis, c.event);
  }
}

}  // namespace
}  // namespace quor_inverter_driver
