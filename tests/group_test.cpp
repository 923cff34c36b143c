/*
 * Checks how inverters are added, looked up, changed and removed, first through driver_core and
 * then directly on the DoDownload engine behind such a group. Refusals show in two ways: in the
 * return value and, for some of them, in the error list, which is compared entry by entry with
 * text, function, host and line number. That list outlives a single test, so the fixture empties
 * it before and after each one. The last test checks the default values of the plain data records.
 */
#include <gtest/gtest.h>

#include "download/do_download.h"
#include "error_list/error_list.h"
#include "quor_inverter_driver/driver_core.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::recorded_errors;
using quor_test::RecordedError;

// Address and credentials are the same for every inverter; later checks for address 7 refer to the
// value set here. Without a serial number the inverter has an empty one, which some tests look up
// on purpose.
InverterData inverter(const std::string& host, std::uint16_t http_port, std::uint16_t online_port,
                      const std::string& serial = "") {
  InverterData d;
  d.host = host;
  d.http_port = http_port;
  d.online_port = online_port;
  d.addr = 7;
  d.user = "user";
  d.passwd = "secret";
  d.serialnumber = serial;
  return d;
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_errors(); }
  void TearDown() override { clear_errors(); }
  driver_core core{false};
};

TEST(Facade, FreshFacadeAndProcessWideTimeout) {
  driver_core a(false);
  driver_core b(true);
  EXPECT_EQ(a.getVersion(), "0.9.4.0");
  EXPECT_EQ(a.getTimeout(), 10);
  EXPECT_FALSE(a.EventDownload().has_value());
  EXPECT_TRUE(a.Disconnect());
  EXPECT_FALSE(a.getInverterInformation("x").has_value());
  a.setTimeout(30);
  EXPECT_EQ(b.getTimeout(), 30);
  // The timeout belongs to the process, not to one driver_core: 30 set through a was read through
  // b. It has to go back to 10, or tests that run later would start with 30.
  b.setTimeout(10);
}

// Accepted inverters stay in the group, so the order of the cases matters. The first case is
// refused and leaves web port 8080 free; that is why the fourth, 8080/82, can be accepted. Had the
// first been stored, the fourth would collide with it.
TEST_F(GroupTest, EndpointRuleComparesEachPortWithItsOwnKind) {
  ASSERT_TRUE(core.AddInverterToActualGroup(inverter("10.0.0.1", 80, 81, "A")));
  struct Case {
    InverterData data;
    bool accepted;
  } cases[] = {
      {inverter("10.0.0.1", 8080, 81, "B"), false},  // same online port
      {inverter("10.0.0.1", 80, 99, "B"), false},    // same web port
      {inverter("10.0.0.1", 81, 80, "B"), true},     // A's ports crosswise
      {inverter("10.0.0.1", 8080, 82, "C"), true},
      {inverter("10.0.0.2", 80, 81, "D"), true},  // other host
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that a refusal must produce exactly one entry of its own.
    clear_errors();
    EXPECT_EQ(core.AddInverterToActualGroup(c.data).has_value(), c.accepted)
        << c.data.http_port << "/" << c.data.online_port;
    if (!c.accepted) {
      EXPECT_EQ(recorded_errors(),
                (std::vector<RecordedError>{
                    {"::inverteralreadyexists", "quor_inverter_driver",
                     "quor_inverter_driver::driver_core::AddInverterToActualGroup",
                     "10.0.0.1 - " + std::to_string(c.data.http_port), 203}}));
    }
  }
}

TEST_F(GroupTest, HostsCompareByteForByte) {
  ASSERT_TRUE(core.AddInverterToActualGroup(inverter("inv1", 80, 81)));
  EXPECT_TRUE(core.AddInverterToActualGroup(inverter("INV1", 80, 81)));
  // A refused inverter without a host has an empty host text.
  ASSERT_TRUE(core.AddInverterToActualGroup(inverter("", 1, 2)));
  // Web port 1 is already taken for this host, so a different online port does not help.
  ASSERT_FALSE(core.AddInverterToActualGroup(inverter("", 1, 3)));
  EXPECT_EQ(recorded_errors().back().host, "");
}

TEST_F(GroupTest, InformationEchoesNameAndGroupIdOnlyWhenAdding) {
  // The timestamp is shown as local calendar time. In UTC the zero instant reads as midnight on 1
  // January 1970; in Berlin it would be one o'clock.
  quor_test::ScopedTimeZone utc("UTC");
  InverterData d = inverter("10.0.0.1", 80, 81, "S1");
  // The literal is split because a hex escape takes in every hex digit that follows, and the
  // letter d is one.
  d.name =
      "Dach S\xC3\xBC"
      "d";
  d.real_serialnumber = "R-1";
  const auto added = core.AddInverterToActualGroup(d);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->m_szHost, "10.0.0.1");
  EXPECT_EQ(added->m_nDownloadPort, 80);
  EXPECT_EQ(added->m_nOnlinePort, 81);
  EXPECT_EQ(added->m_nAddress, 7);
  EXPECT_EQ(added->m_szSerialNumber, "S1");
  EXPECT_EQ(added->m_szName, d.name);
  EXPECT_EQ(added->m_szGroupID, "R-1");
  EXPECT_EQ(added->m_szManufactureCode, "");
  EXPECT_EQ(added->timestamp, (DateTime{1970, 1, 1, 0, 0, 0, DateTimeKind::Utc}));

  // A lookup by serial number returns the same endpoint and address, but leaves the name and group
  // id empty although both were given when adding.
  const auto looked_up = core.getInverterInformation("S1");
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->m_szHost, "10.0.0.1");
  EXPECT_EQ(looked_up->m_nAddress, 7);
  EXPECT_EQ(looked_up->m_szName, "");
  EXPECT_EQ(looked_up->m_szGroupID, "");
  EXPECT_EQ(looked_up->timestamp, added->timestamp);
  EXPECT_FALSE(core.getInverterInformation("s1"));  // exact comparison
}

TEST_F(GroupTest, ChangeSettings) {
  ASSERT_TRUE(core.AddInverterToActualGroup(inverter("10.0.0.1", 80, 81, "A")));
  ASSERT_TRUE(core.AddInverterToActualGroup(inverter("10.0.0.2", 80, 81, "B")));
  const std::string fun = "quor_inverter_driver::driver_core::changeInverterSettings";

  EXPECT_FALSE(core.changeInverterSettings(std::nullopt));
  // Its own endpoint is no conflict.
  EXPECT_TRUE(core.changeInverterSettings(inverter("10.0.0.1", 80, 81, "A")));
  // Only B's online port matches: still taken.
  EXPECT_FALSE(core.changeInverterSettings(inverter("10.0.0.2", 90, 81, "A")));
  // An unknown serial number fails first, even when the endpoint exists.
  EXPECT_FALSE(core.changeInverterSettings(inverter("10.0.0.2", 80, 81, "Z")));
  EXPECT_EQ(core.getInverterInformation("A")->m_nDownloadPort, 80);  // refused: unchanged
  // Just two entries for three refusals: a call without data fails silently. The host text holds
  // the requested endpoint, not the one the inverter has now.
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{
                {"::inverteralreadyexists", "quor_inverter_driver", fun, "10.0.0.2 - 90", 91},
                {"::inverterdontexists", "quor_inverter_driver", fun, "10.0.0.2 - 80", 85}}));

  // A move to a free endpoint changes host and ports; address and serial number stay.
  InverterData moved = inverter("10.0.0.9", 8080, 8081, "A");
  // A different address is passed on purpose; the information below must still show 7.
  moved.addr = 99;
  EXPECT_TRUE(core.changeInverterSettings(moved));
  const auto info = core.getInverterInformation("A");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->m_szHost, "10.0.0.9");
  EXPECT_EQ(info->m_nDownloadPort, 8080);
  EXPECT_EQ(info->m_nOnlinePort, 8081);
  EXPECT_EQ(info->m_nAddress, 7);

  // A driver_core that has had no inverter added refuses the same change that just succeeded on
  // the other one.
  driver_core empty(false);
  EXPECT_FALSE(empty.changeInverterSettings(moved));
}

TEST_F(GroupTest, RemoveAndDeleteLast) {
  driver_core fresh(false);
  fresh.DeleteLastInverter();  // no engine: nothing happens
  EXPECT_FALSE(fresh.RemoveInverterFromGroup("A"));

  // The inverter without a serial number comes first and B last. Once B is removed by its serial
  // number, the other one is the last, and DeleteLastInverter takes it.
  ASSERT_TRUE(core.AddInverterToActualGroup(inverter("h", 1, 2, "")));
  ASSERT_TRUE(core.AddInverterToActualGroup(inverter("h", 3, 4, "B")));
  // The empty serial number is refused without a search, but a lookup finds it.
  EXPECT_FALSE(core.RemoveInverterFromGroup(""));
  EXPECT_TRUE(core.getInverterInformation(""));
  EXPECT_FALSE(core.RemoveInverterFromGroup("C"));
  // A serial number that does not convert must not hit the inverter without one.
  EXPECT_FALSE(core.RemoveInverterFromGroup("\xE6\x97\xA5"));
  EXPECT_TRUE(core.getInverterInformation(""));
  EXPECT_TRUE(core.RemoveInverterFromGroup("B"));
  EXPECT_FALSE(core.getInverterInformation("B"));
  core.DeleteLastInverter();
  EXPECT_FALSE(core.getInverterInformation(""));
  core.DeleteLastInverter();  // empty group stays empty
  // None of the refused removals above leaves an entry in the error list; callers learn of them
  // only from the return value.
  EXPECT_TRUE(recorded_errors().empty());

  core.ClearActualGroup();
  EXPECT_FALSE(core.RemoveInverterFromGroup("B"));
}

// A position is the place in the list and moves up when an earlier inverter goes; index is given
// when adding and stays. After S0 is removed, S1 is at position 0 with index 1, and S2 at position
// 1 with index 2.
TEST(Engine, PositionsAndIndexesAfterRemoval) {
  DoDownload dl;
  for (int i = 0; i < 3; ++i) {
    dl.addWR("h", static_cast<std::uint16_t>(10 + i), static_cast<std::uint16_t>(20 + i), 1,
             "S" + std::to_string(i), "u", "p", 10);
  }
  dl.deleteWR(0);
  ASSERT_EQ(dl.WR_Count(), 2);
  EXPECT_EQ(dl.findWR("S1"), 0);
  EXPECT_EQ(dl.findWR("S2"), 1);
  EXPECT_EQ(dl.inverters[0].index, 1);
  EXPECT_EQ(dl.inverters[1].index, 2);
  EXPECT_EQ(dl.inverters[0].downloadfile, "LogDaten.dat");
  // One matching port is enough: S1 is found by web port 11 and S2 by online port 22, with 0 for
  // the other port. Ports 10 and 20 went with S0, so the third search gives -1.
  EXPECT_EQ(dl.findWR("h", 11, 0), 0);
  EXPECT_EQ(dl.findWR("h", 0, 22), 1);
  EXPECT_EQ(dl.findWR("h", 10, 20), -1);

  // A change replaces host, ports and credentials; address and serial number stay.
  dl.changeWR(0, "g", 30, 31, "u2", "p2");
  EXPECT_EQ(dl.inverters[0].user, "u2");
  EXPECT_EQ(dl.inverters[0].passwd, "p2");
  EXPECT_EQ(dl.inverters[0].addr, 1);
  EXPECT_EQ(dl.inverters[0].identitynumber, "S1");
  // Puts host h back, so that the check after the invalid calls can tell it from the x they try to
  // write.
  dl.changeWR(0, "h", 11, 21, "u", "p");

  // Invalid positions, negative ones included, change nothing.
  dl.deleteWR(-1);
  // With two inverters left, 2 is the first position past the end.
  dl.deleteWR(2);
  dl.changeWR(-1, "x", 1, 1, "u", "p");
  EXPECT_EQ(dl.WR_Count(), 2);
  EXPECT_EQ(dl.inverters[0].host, "h");
  EXPECT_FALSE(dl.WR_DownloadOK(-1));
  std::string s;
  std::uint16_t p = 0;
  std::uint8_t a = 0;
  std::int64_t t = 0;
  // The same variables serve for several outputs, since only the refusal counts here.
  EXPECT_FALSE(dl.get_inverter_data(2, s, p, p, s, a, s, s, s, s, s, t));

  EXPECT_EQ(dl.logging_interval, 600);
  EXPECT_EQ(dl.max_yield_interval, 1800);
}

TEST(Records, DefaultsAreZeroAndEmpty) {
  EXPECT_EQ(DATALINE{}, DATALINE{});
  // A const object without an initialiser compiles only if its type supplies its own defaults, so
  // this declaration already demands them. The sums below then check several numeric fields in one
  // expectation.
  const DATALINE d;
  EXPECT_EQ(d.Zeit, 0);
  EXPECT_TRUE(d.SerialNumber.empty() && d.Ereignis.empty());
  EXPECT_EQ(d.AC_F + d.DC1_U + d.AC3_T + d.DayYield, 0.0);
  EXPECT_EQ(d.Iso_R + d.ident + d.AC_P, 0);
  const OnlineDaten o;
  EXPECT_FALSE(o.valid);
  EXPECT_EQ(o.fail_ssl + o.fail_status + o.status + o.gesamtenergie, 0);
  EXPECT_EQ(o.leist_phase_3 + o.power + o.day_yield, 0.0);
  EXPECT_EQ(o.Zeit, 0);
}

}  // namespace
}  // namespace quor_inverter_driver
