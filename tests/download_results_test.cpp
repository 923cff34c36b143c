// The facade's log download end to end against simulated web servers on loopback: the passes,
// the processing, and the summary and detail tables value by value.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "error_list/error_list.h"
#include "quor_inverter_driver/driver_core.h"
#include "quor_inverter_driver/host_boundary.h"
#include "sim/log_file.h"
#include "sim/sim_socket.h"
#include "sim/web_server.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_sim::LogRow;
using quor_test::RecordedError;

constexpr std::int64_t kMinute = 60;
constexpr std::int32_t kInverterClock = 1000000;  // "akt. Zeit:" of every simulated inverter
constexpr int kAttempts = 5;

std::string stamp(std::int64_t t) {  // the tables' time text in UTC
  return quor_test::utc_table_time(t);
}

// A detail row: every one of the 26 keys, "0" unless given.
Table detail(std::int64_t t, const std::string& serial, const std::string& day_yield,
             const std::string& power, const Table& values) {
  Table row{{"timestamp", stamp(t)},
            {"serialnumber", serial},
            {"day_yield", day_yield},
            {"power", power}};
  static const char* const kOthers[] = {
      "dc1_voltage", "dc1_current", "dc1_power", "dc2_voltage", "dc2_current", "dc2_power",
      "dc3_voltage", "dc3_current", "dc3_power", "ac1_voltage", "ac1_current", "ac1_power",
      "ac2_voltage", "ac2_current", "ac2_power", "ac3_voltage", "ac3_current", "ac3_power",
      "analog1",     "analog2",     "analog3",   "analog4"};
  for (const auto& [k, v] : values) row.insert_or_assign(k, v);
  for (const char* k : kOthers) row.try_emplace(k, std::string(1, '0'));
  return row;
}

// The host's date-time of a time stamp, in UTC as the tests run.
DateTime utc_datetime(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,         tm.tm_hour,
                  tm.tm_min,         tm.tm_sec,     DateTimeKind::Local};
}

Table sum(std::int64_t t, const std::string& day_yield, const std::string& power) {
  return Table{{"timestamp", stamp(t)}, {"day_yield", day_yield}, {"power", power}};
}

// One data line at calendar time `at`, given the pass time the download will take.
struct Line {
  std::int64_t at;  // minutes after 00:00 of the test day
  std::int32_t ac1_p;
  double ac1_u;
  double ac1_ma;
  std::int32_t ac2_p = 0;
  double dc1_u = 0;
  double dc1_ma = 0;
  std::int32_t dc1_p = 0;
  std::int32_t ain1 = 0;
};

// A group of simulated inverters, planned for the pass time `pass`: every data line's calendar
// time is its clock time minus the inverter clock plus the pass time.
class Plant {
 public:
  Plant(std::int64_t pass, std::int64_t day) : pass_(pass), day_(day) {}

  quor_sim::WebServer& add(const std::string& serial, const std::vector<Line>& lines,
                           bool first_request_unanswered) {
    servers_.push_back(std::make_unique<quor_sim::WebServer>("user", "secret"));
    quor_sim::WebServer& s = *servers_.back();
    EXPECT_TRUE(s.start());
    quor_sim::LogFile log;
    log.current_time = kInverterClock;
    for (const Line& l : lines) {
      LogRow r;
      r.time = static_cast<std::int32_t>(day_ + l.at * kMinute - pass_ + kInverterClock);
      r.ac[0] = {l.ac1_u, l.ac1_ma, l.ac1_p, 0.0};
      r.ac[1].p = l.ac2_p;
      r.dc[0] = {l.dc1_u, l.dc1_ma, l.dc1_p, 0.0, 0};
      r.ain[0] = l.ain1;
      log.rows.push_back(r);
    }
    // An empty answer: the server closes without a byte, an HTTP header without status line.
    if (first_request_unanswered) {
      s.set_answers({"", log.text()});
    } else {
      s.set_log(log);
    }
    InverterData d;
    d.host = "127.0.0.1";
    d.http_port = s.port();
    d.online_port = static_cast<std::uint16_t>(servers_.size());
    d.user = "user";
    d.passwd = "secret";
    d.serialnumber = serial;
    EXPECT_TRUE(driver.AddInverterToActualGroup(d).has_value());
    return s;
  }

  // The pass time the last pass took, as the engine recorded it for `serial`.
  std::int64_t recorded_pass_time(const std::string& serial) {
    const std::optional<InverterInformation> info = driver.getInverterInformation(serial);
    return info && info->timestamp ? from_host_datetime(*info->timestamp) : -1;
  }

  driver_core driver{false};

 private:
  std::int64_t pass_;
  std::int64_t day_;
  std::vector<std::unique_ptr<quor_sim::WebServer>> servers_;
};

// A's lines every 15 minutes, with values whose means the tables show.
const std::vector<Line> kLinesA = {
    {10 * 60 + 0, 1000, 229.4, 1500, 0, 400.0, 2000, 900, 0},
    {10 * 60 + 15, 2001, 230.4, 2500, 1, 400.5, 5000, 2100, 3},
    {10 * 60 + 30, 3000, 231.4, 3500, 0, 401.5, 6000, 3100, 5},
    {10 * 60 + 45, 4000, 232.4, 4500, 0, 402.0, 7000, 4000, 0},
};

std::vector<Table> detail_a(std::int64_t day) {
  const Table r0{{"ac1_voltage", "229.4"}, {"ac1_current", "1.5"}, {"ac1_power", "1000"},
                 {"dc1_voltage", "400"},   {"dc1_current", "2"},   {"dc1_power", "900"}};
  return {
      detail(day + (9 * 60 + 50) * kMinute, "SN-A", "0.166667", "1000", r0),
      detail(day + 10 * 60 * kMinute, "SN-A", "0.333333", "1000", r0),
      // Nothing inside the window: a copy of the 10:15 line.
      detail(day + (10 * 60 + 10) * kMinute, "SN-A", "0.667", "2002",
             {{"ac1_voltage", "230.4"},
              {"ac1_current", "2.5"},
              {"ac1_power", "2001"},
              {"ac2_power", "1"},
              {"dc1_voltage", "400.5"},
              {"dc1_current", "5"},
              {"dc1_power", "2100"},
              {"analog1", "3"}}),
      // Half of 10:15 and half of 10:30, each half rounded up except the currents; "power" is
      // the averaged total and so one less than the phases' 2501 + 1.
      detail(day + (10 * 60 + 20) * kMinute, "SN-A", "1.084", "2501",
             {{"ac1_voltage", "232"},
              {"ac1_current", "3"},
              {"ac1_power", "2501"},
              {"ac2_power", "1"},
              {"dc1_voltage", "402"},
              {"dc1_current", "5.5"},
              {"dc1_power", "2600"},
              {"analog1", "5"}}),
      detail(day + (10 * 60 + 30) * kMinute, "SN-A", "1.584", "3000",
             {{"ac1_voltage", "231.4"},
              {"ac1_current", "3.5"},
              {"ac1_power", "3000"},
              {"dc1_voltage", "401.5"},
              {"dc1_current", "6"},
              {"dc1_power", "3100"},
              {"analog1", "5"}}),
  };
}

class DownloadResults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Connection::WinsockStartup());
    clear_errors();
  }
  void TearDown() override { clear_errors(); }

  // The day before today, 00:00 UTC: within the two years the download accepts.
  static std::int64_t test_day(std::int64_t now) { return (now / 86400 - 1) * 86400; }

  quor_test::ScopedTimeZone utc_{"UTC"};
};

TEST_F(DownloadResults, GroupWithARepetitionPassGivesTheTablesValueByValue) {
  // The tables depend on the pass time to the second, so a run whose passes did not all fall in
  // the planned second is repeated.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    clear_errors();
    const std::int64_t pass = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t day = test_day(pass);
    Plant plant(pass, day);
    quor_sim::WebServer& a = plant.add("SN-A", kLinesA, false);
    plant.add("SN-B",
              {{10 * 60 + 10, 500, 230.0, 1000},
               {10 * 60 + 20, 600, 231.0, 1100},
               {10 * 60 + 30, 700, 232.0, 1200}},
              false);
    // Answers nothing in the first pass; the first repetition pass completes it.
    quor_sim::WebServer& c = plant.add(
        "SN-C", {{10 * 60, 300, 0, 0}, {10 * 60 + 10, 400, 0, 0}, {10 * 60 + 20, 500, 0, 0}}, true);

    const bool ok = plant.driver.downloadData();
    if (plant.recorded_pass_time("SN-A") != pass) continue;

    // The error of the first pass stays in the list even though the repetition completed C.
    EXPECT_FALSE(ok);
    const std::vector<RecordedError> errors = {{"kein korrkter HTTP-Header: ", "download",
                                                "DoDownload::lade",
                                                "127.0.0.1 - " + std::to_string(c.port()), 464}};
    EXPECT_EQ(quor_test::recorded_errors(), errors);
    EXPECT_EQ(a.request_count(), 3u);  // the first pass and both repetition passes
    EXPECT_EQ(c.request_count(), 3u);

    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-A")), detail_a(day));
    const std::vector<Table> detail_b = {
        // 10:00 has no line inside its window: a copy of the 10:10 line, which also closes
        // its own grid time.
        detail(day + 10 * 60 * kMinute, "SN-B", "0.0833333", "500",
               {{"ac1_voltage", "230"}, {"ac1_current", "1"}, {"ac1_power", "500"}}),
        detail(day + (10 * 60 + 10) * kMinute, "SN-B", "0.166667", "500",
               {{"ac1_voltage", "230"}, {"ac1_current", "1"}, {"ac1_power", "500"}}),
        detail(day + (10 * 60 + 20) * kMinute, "SN-B", "0.266667", "600",
               {{"ac1_voltage", "231"}, {"ac1_current", "1.1"}, {"ac1_power", "600"}}),
    };
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-B")), detail_b);
    const std::vector<Table> detail_c = {
        detail(day + (9 * 60 + 50) * kMinute, "SN-C", "0.05", "300", {{"ac1_power", "300"}}),
        detail(day + 10 * 60 * kMinute, "SN-C", "0.1", "300", {{"ac1_power", "300"}}),
        detail(day + (10 * 60 + 10) * kMinute, "SN-C", "0.166667", "400", {{"ac1_power", "400"}}),
    };
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-C")), detail_c);
    // Every log read to its end, C's in the repetition.
    for (const char* serial : {"SN-A", "SN-B", "SN-C"}) {
      EXPECT_EQ(plant.driver.LogReadToEnd(serial), true) << serial;
    }
    EXPECT_EQ(plant.driver.LogReadToEnd("SN-X"), std::nullopt);

    // The phase powers of every inverter at each grid time, integrated over 600 s.
    const std::vector<Table> sums = {
        sum(day + (9 * 60 + 50) * kMinute, "0.216667", "1300"),  // A 1000 + C 300
        sum(day + 10 * 60 * kMinute, "0.516667", "1800"),        // A 1000 + B 500 + C 300
        sum(day + (10 * 60 + 10) * kMinute, "1.00033", "2902"),  // A 2002 + B 500 + C 400
        sum(day + (10 * 60 + 20) * kMinute, "1.51733", "3102"),  // A 2502 + B 600
        sum(day + (10 * 60 + 30) * kMinute, "2.01733", "3000"),  // A 3000
    };
    EXPECT_EQ(plant.driver.SummaryDataDownload(), sums);

    // Unknown serial numbers, letter case and null give nothing; reading again changes nothing.
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("sn-a")), std::nullopt);
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-X")), std::nullopt);
    EXPECT_EQ(plant.driver.DetailDataDownload(std::nullopt), std::nullopt);
    EXPECT_EQ(plant.driver.SummaryDataDownload(), sums);

    // A download without a start time is refused and leaves the results as they were.
    EXPECT_FALSE(plant.driver.downloadData(std::nullopt));
    EXPECT_EQ(plant.driver.SummaryDataDownload(), sums);
    EXPECT_EQ(a.request_count(), 3u);
    return;
  }
  FAIL() << "no attempt kept its passes within one second";
}

TEST_F(DownloadResults, StartTimeRunsOnePassWithoutRepetitions) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    clear_errors();
    const std::int64_t pass = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t day = test_day(pass);
    Plant plant(pass, day);
    quor_sim::WebServer& a = plant.add("SN-A", kLinesA, false);
    // Every line lies before the start time: no rows, but an accepted request.
    plant.add("SN-E", {{9 * 60, 100, 0, 0}, {9 * 60 + 10, 200, 0, 0}}, false);
    // Unanswered in the only pass: no rows, and no table because its request was not accepted.
    quor_sim::WebServer& c = plant.add("SN-C", {{10 * 60, 300, 0, 0}}, true);

    const DateTime from = utc_datetime(day + 10 * 60 * kMinute);
    const bool ok = plant.driver.downloadData(from);
    if (plant.recorded_pass_time("SN-A") != pass) continue;

    EXPECT_FALSE(ok);
    const std::vector<RecordedError> errors = {{"kein korrkter HTTP-Header: ", "download",
                                                "DoDownload::lade",
                                                "127.0.0.1 - " + std::to_string(c.port()), 464}};
    EXPECT_EQ(quor_test::recorded_errors(), errors);
    EXPECT_EQ(a.request_count(), 1u);
    EXPECT_EQ(c.request_count(), 1u);
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-A")), detail_a(day));
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-E")), std::vector<Table>{});
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-C")), std::nullopt);
    // E's log was read to its end too, without a row after the start; C's answer was refused.
    EXPECT_EQ(plant.driver.LogReadToEnd("SN-A"), true);
    EXPECT_EQ(plant.driver.LogReadToEnd("SN-E"), true);
    EXPECT_EQ(plant.driver.LogReadToEnd("SN-C"), false);
    const std::vector<Table> sums = {
        sum(day + (9 * 60 + 50) * kMinute, "0.166667", "1000"),
        sum(day + 10 * 60 * kMinute, "0.333333", "1000"),
        sum(day + (10 * 60 + 10) * kMinute, "0.667", "2002"),
        sum(day + (10 * 60 + 20) * kMinute, "1.084", "2502"),
        sum(day + (10 * 60 + 30) * kMinute, "1.584", "3000"),
    };
    EXPECT_EQ(plant.driver.SummaryDataDownload(), sums);
    return;
  }
  FAIL() << "no attempt kept its pass within one second";
}

TEST_F(DownloadResults, BreakInTheFirstPassSkipsTheRepetitionsButProcessesTheRows) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    clear_errors();
    const std::int64_t pass = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t day = test_day(pass);
    Plant plant(pass, day);
    quor_sim::WebServer& a = plant.add("SN-A", kLinesA, false);
    // Status, header, empty line, three file header lines, empty line, titles: line 10 is the
    // second data line.
    plant.driver.setProgressCallback([&plant](const std::string&, std::int64_t lines) {
      if (lines == 10) plant.driver.BreakDownload();
    });
    const bool ok = plant.driver.downloadData();
    if (plant.recorded_pass_time("SN-A") != pass) continue;

    EXPECT_TRUE(ok);  // a break is no error
    EXPECT_EQ(a.request_count(), 1u);
    // 10:00 and 10:15 were read: the grid ends at 10:00.
    std::vector<Table> want = detail_a(day);
    want.resize(2);
    EXPECT_EQ(plant.driver.DetailDataDownload(std::string("SN-A")), want);
    EXPECT_EQ(plant.driver.LogReadToEnd("SN-A"), false);
    return;
  }
  FAIL() << "no attempt kept its pass within one second";
}

TEST_F(DownloadResults, MissingStartTimeIsReportedAtItsLine) {
  quor_test::ScopedLogFolder folder;
  driver_core driver(true);
  driver.Connect();                                 // opens the log
  EXPECT_FALSE(driver.downloadData(std::nullopt));  // also without a group
  driver.Disconnect();
  EXPECT_NE(folder.read_log().find(" ID: 0 Host:  ::downloadData(): fehlerhafte Startzeit \xFC"
                                   "bergeben\n"),
            std::string::npos);
  const std::vector<RecordedError> want = {
      {"::downloadData(): fehlerhafte Startzeit \xFC"
       "bergeben",
       "quor_inverter_driver", "quor_inverter_driver::driver_core::downloadData", "", 270}};
  EXPECT_EQ(quor_test::recorded_errors(), want);
  // The host sees the message as UTF-8.
  const std::vector<DriverError> errors = driver.GetErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "::downloadData(): fehlerhafte Startzeit \xC3\xBC"
            "bergeben");
  EXPECT_EQ(errors[0].codezeile, 270);
  EXPECT_EQ(errors[0].host, "");
}

TEST_F(DownloadResults, WithoutAGroupNothingIsDownloadedAndTheResultFollowsTheErrorList) {
  driver_core driver(false);
  EXPECT_EQ(driver.SummaryDataDownload(), std::nullopt);
  EXPECT_EQ(driver.DetailDataDownload(std::string("SN-A")), std::nullopt);
  EXPECT_TRUE(driver.downloadData());
  EXPECT_TRUE(driver.downloadData(DateTime{2010, 6, 1, 0, 0, 0, DateTimeKind::Local}));

  driver.downloadData(std::nullopt);  // leaves one error in the list
  EXPECT_FALSE(driver.downloadData());
  EXPECT_EQ(quor_test::recorded_errors().size(), 1u);

  // A group whose inverter gave nothing: empty tables, not null; after clearing the group, null.
  driver.ClearErrors();
  InverterData d;
  d.host = "127.0.0.1";
  {
    // A loopback port on which nobody listens: the connection is refused and reported.
    quor_sim::UniqueFd probe = quor_sim::listen_loopback();
    d.http_port = quor_sim::local_port(probe.get());
  }
  d.serialnumber = "SN-A";
  ASSERT_TRUE(driver.AddInverterToActualGroup(d).has_value());
  driver.downloadData();
  EXPECT_EQ(driver.SummaryDataDownload(), std::vector<Table>{});
  EXPECT_EQ(driver.DetailDataDownload(std::string("SN-A")), std::nullopt);  // never answered
  driver.ClearActualGroup();
  EXPECT_EQ(driver.SummaryDataDownload(), std::nullopt);
}

}  // namespace
}  // namespace quor_inverter_driver
