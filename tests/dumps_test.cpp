// The diagnostic dumps, compared as whole texts.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "download/do_download.h"
#include "processing_support.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

constexpr std::int64_t k1000Utc = 1275386400;  // 2010-06-01 10:00 UTC, 12:00 in Berlin

// Mostly distinct numbers, so a value printed under the wrong label changes the text. Fields not
// set here keep their defaults and must still appear, as 0. Two values probe the number format:
// 1.234567 is cut to six significant digits, 1.23457, and 1e6 is written with a three-digit
// exponent, 1e+006.
DATALINE sample_row() {
  DATALINE r;
  r.Zeit_orig = 6600;
  r.Zeit = k1000Utc;
  r.SerialNumber = "SN1";  // not written
  r.AC_P = 300;            // not written
  r.DC1_U = 230.5;
  r.DC1_I = 1.5;
  r.DC1_P = 345;
  r.DC1_T = 35.5;
  r.DC1_S = 1;
  r.DC2_T = 1e6;
  r.AC1_U = 231.25;
  r.AC1_I = 1.234567;
  r.AC1_P = 300;
  r.AC1_T = 40;
  r.AC_F = 50.01;
  r.FC_I = 7;
  r.Ain1 = 1;
  r.Ain2 = 2;
  r.Ain3 = 3;
  r.Ain4 = -4;
  r.AC_S = 8;
  r.Err = 9;
  r.ENS_S = 10;
  r.ENS_Err = 11;
  r.KB_S = 12;
  r.total_E = 123456;
  r.Iso_R = 2000;
  r.Ereignis = "Fehler 7";
  r.DayYield = 1.234;
  return r;
}

// The full text of sample_row(), without a line end. Zeit is written as local time, so it needs
// the fixture's Berlin zone: 10:00 UTC plus two hours of summer time gives 12:00:00. Zeit_orig
// stays a plain number.
const char* const kSampleLine =
    "{ident=(0), Zeit_orig=(6600), Zeit=(01.06.2010,12:00:00), DC1_U=(230.5), DC1_I=(1.5), "
    "DC1_P=(345), DC1_T=(35.5), DC1_S=(1), DC2_U=(0), DC2_I=(0), DC2_P=(0), DC2_T=(1e+006), "
    "DC2_S=(0), DC3_U=(0), DC3_I=(0), DC3_P=(0), DC3_T=(0), DC3_S=(0), AC1_U=(231.25), "
    "AC1_I=(1.23457), AC1_P=(300), AC1_T=(40), AC2_U=(0), AC2_I=(0), AC2_P=(0), AC2_T=(0), "
    "AC3_U=(0), AC3_I=(0), AC3_P=(0), AC3_T=(0), AC_F=(50.01), FC_I=(7), Ain1=(1), Ain2=(2), "
    "Ain3=(3), Ain4=(-4), AC_S=(8), Err=(9), ENS_S=(10), ENS_Err=(11), KB_S=(12), "
    "total_E=(123456), Iso_R=(2000), Ereignis=(Fehler 7), DayYield=(1.234)}";

// The fixture's two sum rows, 600 s apart. 1.0 / 6.0 is rounded to 0.166667, and the false at the
// end of each row leaves no trace in the text.
const char* const kSums =
    "01.06.2010,12:00:00: power = 1700, day_yield = 0.45\n"
    "01.06.2010,12:10:00: power = 600, day_yield = 0.166667\n";

class Dumps : public ::testing::Test {
 protected:
  // The first inverter has one raw and one normalized record, the second has none, so both filled
  // and empty sections are covered. Inverter a is filled completely before b is added, so its
  // reference is not used after the group has grown.
  Dumps() {
    WR_INFO& a = quor_test::add_inverter(dl_);
    a.addr = 3;
    a.passwd = "geheim";
    a.internal_time = 7200;
    a.system_time = k1000Utc + 3600;
    a.raw_data.push_back(sample_row());
    DATALINE n = sample_row();
    n.ident = 1;
    n.Ereignis.clear();
    a.normalized_data.push_back(n);
    WR_INFO& b = quor_test::add_inverter(dl_);  // never downloaded
    b.passwd = "a much longer password than the mask";
    dl_.summendaten = {{k1000Utc, 0.45, 1700.0, false}, {k1000Utc + 600, 1.0 / 6.0, 600.0, false}};
  }

  // Declared before dl_, so the zone is set before the engine is built and restored after it is
  // destroyed.
  quor_test::ScopedTimeZone berlin_{"Europe/Berlin"};
  DoDownload dl_;
};

TEST_F(Dumps, OneRecordIsOneLineWithEveryLabel) {
  std::ostringstream out;
  DoDownload::show_dta_line(out, sample_row());
  EXPECT_EQ(out.str(), kSampleLine);

  // The list form ends each record with a line end, the last one included, while the single form
  // leaves it to the caller.
  std::ostringstream list;
  DoDownload::show_all_dta(list, {sample_row(), sample_row()});
  EXPECT_EQ(list.str(), std::string(kSampleLine) + "\n" + kSampleLine + "\n");

  std::ostringstream none;
  DoDownload::show_all_dta(none, {});
  EXPECT_EQ(none.str(), "");
}

TEST_F(Dumps, SumRows) {
  std::ostringstream out;
  dl_.show_sum_data(out);
  EXPECT_EQ(out.str(), kSums);
}

TEST_F(Dumps, WholeEngineWithTheSumsAfterEveryInverter) {
  std::ostringstream out;
  dl_.show_all_info(out);
  // Derives the normalized record from the raw one: cutting the 8 characters of "Fehler 7" leaves
  // "Ereignis=()", and further down the 9 characters of "ident=(0)" become "ident=(1)".
  const std::string normalized =
      std::string(kSampleLine).replace(std::string(kSampleLine).find("Fehler 7"), 8, "");
  // The sums belong to the engine, not to an inverter, so the same kSums text follows both blocks.
  // The system time of the first is 11:00 UTC, shown as 13:00:00. The second still has time 0,
  // which Berlin's winter offset of one hour turns into 01:00:00 on 01.01.1970.
  const std::string want =
      std::string(
          "Index:             = 0\n"
          "Wechselrichter Nr. = SN1\n"
          "Name               = \n"
          "Host               = 127.0.0.1\n"
          "HTTP-Port          = 8000\n"
          "Online-Port        = 9000\n"
          "Adresse            = 3\n"
          "User               = user\n"
          "Passwort           = ********\n"
          "Downloadfile       = LogDaten.dat\n"
          "Interne Zeit       = 7200\n"
          "Systemzeit         = 01.06.2010,13:00:00\n"
          "\n"
          "Originaldaten:\n") +
      kSampleLine + "\n" + "\nNormierte Daten:\n" +
      std::string(normalized).replace(normalized.find("ident=(0)"), 9, "ident=(1)") + "\n" +
      "\nSummendaten:\n" + kSums +
      "Index:             = 1\n"
      "Wechselrichter Nr. = SN2\n"
      "Name               = \n"
      "Host               = 127.0.0.1\n"
      "HTTP-Port          = 8001\n"
      "Online-Port        = 9001\n"
      "Adresse            = 1\n"
      "User               = user\n"
      "Passwort           = ********\n"  // the same mask for any length
      "Downloadfile       = LogDaten.dat\n"
      "Interne Zeit       = 0\n"
      "Systemzeit         = 01.01.1970,01:00:00\n"
      "\n"
      "Originaldaten:\n"
      "\nNormierte Daten:\n"
      "\nSummendaten:\n" +
      kSums;
  EXPECT_EQ(out.str(), want);
  // EXPECT_EQ does not end the test, so a password in the dump is reported separately even when
  // the whole text differs too.
  EXPECT_EQ(out.str().find("geheim"), std::string::npos);
}

TEST_F(Dumps, PositionsCountAfterRemovalAndAnEmptyGroupWritesNothing) {
  dl_.deleteWR(0);
  std::ostringstream out;
  dl_.show_all_info(out);
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // check. SN2, formerly at index 1, must now be written as index 0.
  EXPECT_EQ(out.str().rfind("Index:             = 0\nWechselrichter Nr. = SN2\n", 0), 0u);

  // With no inverter left there is no block to carry the sums, so not even their heading is
  // written.
  dl_.deleteWR(0);
  std::ostringstream empty;
  dl_.show_all_info(empty);
  EXPECT_EQ(empty.str(), "");
}

}  // namespace
}  // namespace quor_inverter_driver
