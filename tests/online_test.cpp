// The facade's online operations end to end: simulated inverters on loopback, driver_core only.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "online_fixture.h"
#include "quor_inverter_driver/host_boundary.h"

namespace quor_inverter_driver {
namespace {

// Runs a driver_core against simulated inverters with a timeout of 1, so that the refused
// connection does not hold a test up for long. Standard output is captured from SetUp until
// Release. Google Test allows one capture at a time, so a test that ends the capture to look at it
// has to start another before it returns.
class OnlineFacadeTest : public quor_test::OnlineFixture {
 protected:
  void SetUp() override {
    OnlineFixture::SetUp();
    saved_timeout_ = core.getTimeout();
    core.setTimeout(1);
    testing::internal::CaptureStdout();  // the console lines are checked by the engine tests
  }
  // The group is cleared while the capture is still running, so console lines printed on the way
  // are swallowed and discarded with it. The timeout goes back last, from the value SetUp read
  // before changing it.
  void Release() override {
    core.ClearActualGroup();
    testing::internal::GetCapturedStdout();
    core.setTimeout(saved_timeout_);
  }

  void add(std::uint16_t online_port, const std::string& serial) {
    add_inverter(core, online_port, serial);
  }

  // Declared before core, so the time zone is set when core is constructed and stays set until
  // core is destroyed.
  quor_test::ScopedTimeZone tz{"Europe/Berlin"};
  driver_core core{false};

 private:
  std::int32_t saved_timeout_ = 10;
};

// With no inverters, the group operations have nothing to fail at and return true, while questions
// about a serial number give an empty optional or -1. Neither kind of call leaves an entry in the
// error list.
TEST_F(OnlineFacadeTest, WithoutAGroupEverythingIsNeutral) {
  EXPECT_TRUE(core.ConnectOnline());
  EXPECT_TRUE(core.DisConnectOnline());
  EXPECT_TRUE(core.downloadOnlineData());
  EXPECT_FALSE(core.getOnlineDetailData("SN1"));
  EXPECT_FALSE(core.getOnlineSummaryData());
  EXPECT_FALSE(core.getOnlineStatus("SN1"));
  EXPECT_EQ(core.getOnlineTotalYield(), -1);
  EXPECT_EQ(core.getOnlineDayYield(), -1.0);
  EXPECT_FALSE(core.getWRName("SN1"));
  EXPECT_FALSE(core.getWRSerialnumber("SN1"));
  EXPECT_EQ(core.getGesamtenergie("SN1"), -1);
  EXPECT_EQ(core.getTagesenergie("SN1"), -1);
  EXPECT_FALSE(core.OnlineLinkState("SN1"));
  EXPECT_TRUE(core.GetErrors().empty());
}

// Takes three inverters through connect, download, reading and disconnect: WR-A reports a fault,
// WR-B is healthy and WR-C sits on a port that refuses. It shows that one failing inverter does
// not keep the values of the others from being read.
TEST_F(OnlineFacadeTest, TablesEventsAndTotalsOfAGroupWithAnUnreachableInverter) {
  quor_sim::OnlineServer& a = add_sim();
  a.update([](quor_sim::OnlineValues& v) {
    v.status = -1;
    v.fault_flag = 1;
    v.fault_code = 17;
    v.total_energy = 100;
    // The day energy is a thousand times the day yield in the table: 10500 here is read back as
    // "10.5" below.
    v.day_energy = 10500;
    // The eighteen raw values are voltage, current and power for three DC inputs, then the same
    // for three AC phases. The table's own "power" is 300, the sum of the AC powers 300, 0 and 0.
    v.raw = quor_sim::raw_values(
        {385, 5, 1925, 390, 5.25, 2047, 0, 0, 0, 230.1, 1.3, 300, 0, 0, 0, 0, 0, 0});
  });
  quor_sim::OnlineServer& b = add_sim();
  b.update([](quor_sim::OnlineValues& v) {
    v.status = 2;
    v.total_energy = 200;
    v.day_energy = 20250;
    // Index 14 is 9 DC values, 3 values of phase 1, then the third value of phase 2.
    v.raw[14] = 200;  // phase 2 power
  });
  add(a.port(), "WR-A");
  add(b.port(), "WR-B");
  const std::uint16_t dead = refused_port();
  add(dead, "WR-C");

  EXPECT_FALSE(core.ConnectOnline());
  EXPECT_FALSE(core.getOnlineDetailData("WR-A"));  // connected, but never read
  // Taken on both sides of the download, so the stamp of the reading can be checked as a range
  // instead of an exact second.
  const std::int64_t before = std::time(nullptr);
  EXPECT_FALSE(core.downloadOnlineData());  // WR-C had no connection
  const std::int64_t after = std::time(nullptr);
  // The failed connect and the failed download together leave a single entry; the download adds
  // none for an inverter without a connection.
  EXPECT_EQ(core.GetErrors().size(), 1u);
  EXPECT_EQ(quor_test::recorded_errors(),
            (std::vector<quor_test::RecordedError>{{"::connect() failed:", "connection",
                                                    "Connection::connect",
                                                    quor_test::loopback(dead), 167}}));

  std::optional<Table> detail = core.getOnlineDetailData("WR-A");
  ASSERT_TRUE(detail);
  const std::string stamp = detail->at("timestamp");
  // Comparing the strings compares the times only because the format puts the year first and has a
  // fixed width.
  EXPECT_GE(stamp, format_timestamp(before));
  EXPECT_LE(stamp, format_timestamp(after));
  // Removed after its range check so that the remaining 24 columns can be compared exactly.
  detail->erase("timestamp");
  const Table expected = {
      {"status", "-1"},         {"error", "1"},          {"error_code", "17"},
      {"serialnumber", "WR-A"}, {"power", "300"},        {"day_yield", "10.5"},
      {"dc1_voltage", "385"},   {"dc1_current", "5"},    {"dc1_power", "1925"},
      {"dc2_voltage", "390"},   {"dc2_current", "5.25"}, {"dc2_power", "2047"},
      {"dc3_voltage", "0"},     {"dc3_current", "0"},    {"dc3_power", "0"},
      {"ac1_voltage", "230.1"}, {"ac1_current", "1.3"},  {"ac1_power", "300"},
      {"ac2_voltage", "0"},     {"ac2_current", "0"},    {"ac2_power", "0"},
      {"ac3_voltage", "0"},     {"ac3_current", "0"},    {"ac3_power", "0"},
  };
  EXPECT_EQ(*detail, expected);
  EXPECT_FALSE(core.getOnlineDetailData("WR-C"));
  // Serial numbers are matched with regard to case.
  EXPECT_FALSE(core.getOnlineDetailData("wr-a"));

  const std::optional<Event> fail = core.getOnlineStatus("WR-A");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->m_szEventType, "FAIL");
  EXPECT_EQ(fail->m_szEvent, "-1");
  EXPECT_EQ(fail->m_szStoercode, "17");
  ASSERT_TRUE(fail->m_dtTimeStamp);
  EXPECT_EQ(fail->m_dtTimeStamp->kind, DateTimeKind::Utc);
  // The event's UTC time, converted back and formatted, equals the table's stamp, so both come
  // from the same reading.
  EXPECT_EQ(format_timestamp(from_host_datetime(*fail->m_dtTimeStamp)), stamp);
  const std::optional<Event> info = core.getOnlineStatus("WR-B");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->m_szEventType, "INFO");
  EXPECT_EQ(info->m_szEvent, "2");
  EXPECT_EQ(info->m_szStoercode, "");
  EXPECT_FALSE(core.getOnlineStatus("WR-C"));

  // The link states: read, and refused (held off until the hold-off is over).
  const std::optional<OnlineLink> up = core.OnlineLinkState("WR-A");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->connected);
  EXPECT_FALSE(up->held_off);
  EXPECT_EQ(up->failures, 0);
  const std::optional<OnlineLink> down = core.OnlineLinkState("WR-C");
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->connected);
  EXPECT_TRUE(down->held_off);
  EXPECT_EQ(down->failures, 6);
  EXPECT_FALSE(core.OnlineLinkState("WR-X"));

  // The sums cover the inverters that were read: 10.5 + 20.25 = 30.75 and 300 + 200 = 500. Because
  // WR-C is missing, "complete" is "0" and the two yield getters answer -1 instead of a partial
  // sum.
  std::optional<Table> summary = core.getOnlineSummaryData();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->size(), 4u);
  EXPECT_EQ(summary->at("day_yield"), "30.75");
  EXPECT_EQ(summary->at("power"), "500");
  EXPECT_EQ(summary->at("complete"), "0");
  EXPECT_EQ(core.getOnlineTotalYield(), -1);
  EXPECT_EQ(core.getOnlineDayYield(), -1.0);

  // Without the unreachable one the group is complete.
  ASSERT_TRUE(core.RemoveInverterFromGroup("WR-C"));
  // No new download happens here: removing WR-C is enough to make the stored values count as
  // complete, and the total becomes 100 + 200 = 300.
  summary = core.getOnlineSummaryData();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->at("complete"), "1");
  EXPECT_EQ(summary->at("day_yield"), "30.75");
  EXPECT_EQ(core.getOnlineTotalYield(), 300);
  EXPECT_DOUBLE_EQ(core.getOnlineDayYield(), 30.75);

  EXPECT_TRUE(core.DisConnectOnline());
  // The server notices the closed connection on its own side a little later, so the test waits for
  // the count to reach 0.
  EXPECT_TRUE(a.wait_for_open_connections(0, quor_test::kWait));
  EXPECT_FALSE(core.getOnlineSummaryData());      // nobody connected any more
  EXPECT_TRUE(core.getOnlineDetailData("WR-A"));  // the last values stay readable
}

TEST_F(OnlineFacadeTest, OneShotQuestions) {
  quor_sim::OnlineServer& s = add_sim();
  s.update([](quor_sim::OnlineValues& v) {
    v.name = "Z\xFCrich Dach";  // Windows-1252
    v.serial_text = "QV-0815";
    v.total_energy = 4711;
    v.day_energy = 12345;
  });
  quor_sim::OnlineServer& unnamed = add_sim();
  add(s.port(), "WR-A");
  add(unnamed.port(), "");

  // Refused before any traffic: nothing even tries to connect.
  testing::internal::GetCapturedStdout();
  // A fresh capture, so that the empty text expected below covers just the four refused questions.
  testing::internal::CaptureStdout();
  EXPECT_EQ(core.getGesamtenergie("nobody"), -1);
  // The one-shot questions refuse an empty serial number even though an inverter was added with
  // one; the table readers further down do find it.
  EXPECT_EQ(core.getTagesenergie(""), -1);
  EXPECT_FALSE(core.getWRName(""));
  EXPECT_FALSE(core.getWRSerialnumber("nobody"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();

  // ConnectOnline has not been called yet, so these questions reach the inverter by themselves.
  // The single byte FC comes back as the UTF-8 form of the same letter.
  EXPECT_EQ(core.getWRName("WR-A"), "Z\u00FCrich Dach");
  EXPECT_EQ(core.getWRSerialnumber("WR-A"), "QV-0815");
  EXPECT_EQ(core.getGesamtenergie("WR-A"), 4711);
  // The one-shot answer is the plain count 12345, where the table shows the same energy as
  // "12.345".
  EXPECT_EQ(core.getTagesenergie("WR-A"), 12345);

  EXPECT_TRUE(core.ConnectOnline());
  EXPECT_TRUE(core.downloadOnlineData());
  EXPECT_EQ(core.getOnlineDetailData("WR-A")->at("day_yield"), "12.345");
  // An inverter added with the empty serial number is found by the readers.
  ASSERT_TRUE(core.getOnlineDetailData(""));
  EXPECT_EQ(core.getOnlineDetailData("")->at("serialnumber"), "");
  EXPECT_EQ(core.getTagesenergie("WR-A"), 12345);  // on the open connection
  EXPECT_TRUE(core.GetErrors().empty());
}

// The console lines reach the host's sink with the inverter's serial number, and standard output
// only again once the sink is taken away; a sink set before the group exists is kept.
TEST_F(OnlineFacadeTest, ConsoleLinesGoToTheSinkInsteadOfStandardOutput) {
  std::vector<std::pair<std::string, std::string>> lines;
  // The sink holds a reference to the local vector, while core outlives the test body, so it has
  // to be taken away before the test returns.
  core.setConsoleSink([&](const std::string& serial, const std::string& line) {
    lines.push_back({serial, line});
  });
  quor_sim::OnlineServer& a = add_sim();
  add(a.port(), "WR-\u00C4");
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(core.ConnectOnline());
  EXPECT_TRUE(core.DisConnectOnline());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"WR-\u00C4", "Try to connect 127.0.0.1"},
      {"WR-\u00C4", "Connected 127.0.0.1"},
      {"WR-\u00C4", "Disconnected 127.0.0.1"},
  };
  EXPECT_EQ(lines, want);

  core.setConsoleSink(nullptr);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(core.ConnectOnline());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Try to connect 127.0.0.1\nConnected 127.0.0.1\n");
  // Still the three lines from before, so the second connect went to standard output alone.
  EXPECT_EQ(lines.size(), 3u);
  // Gives Release a capture to end, which also takes in what closing the open connection prints.
  testing::internal::CaptureStdout();
}

}  // namespace
}  // namespace quor_inverter_driver
