/*
 * Drives DoDownload against simulated inverters on loopback sockets and checks how it connects,
 * reads, counts failures, holds off and adds up a group. Time comes from a number the tests
 * change, so hold-off periods pass without waiting. A typical test starts a simulator, registers
 * its port with the client, makes selected commands fail, and compares return values, printed
 * text, stored data and the recorded error list. The client has to go before the simulators do,
 * because the base fixture counts open descriptors at the end.
 */
#include <gtest/gtest.h>

#include "download/do_download.h"
#include "online_fixture.h"

namespace quor_inverter_driver {
namespace {

using quor_sim::Fault;
using quor_test::kWait;
using quor_test::recorded_errors;
using quor_test::RecordedError;

// What the operation printed on standard output.
template <typename F>
std::string console(F&& f) {
  // The result of f is dropped, so callers store it through a captured variable. Calls must not be
  // nested: GoogleTest allows one stdout capture at a time.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

constexpr std::int32_t kTimeout = 1;

// Owns the one client under test and the clock it reads. Tests refer to inverters by their
// position in the client's list.
class AcquisitionTest : public quor_test::OnlineFixture {
 protected:
  void SetUp() override {
    // The base must run first: it starts the socket layer and counts the descriptors before the
    // client exists, so a socket the client leaves open shows up as a difference.
    OnlineFixture::SetUp();
    dl = std::make_unique<DoDownload>();
    // The lambda reads the member at each call, so changing clock takes effect in the very next
    // operation.
    dl->now = [this] { return clock; };
  }
  // TearDown calls this before it counts descriptors. Left to the fixture's destructor, the client
  // would still be alive at that count.
  void Release() override { dl.reset(); }

  // Adds an inverter on 127.0.0.1 and returns its position.
  std::size_t add(std::uint16_t online_port, const std::string& serial, std::uint8_t adr = 1) {
    // All inverters share one host, so each gets its own web port: 80 for the first, 81 for the
    // second, and so on.
    const auto http_port = static_cast<std::uint16_t>(80 + dl->inverters.size());
    dl->addWR("127.0.0.1", http_port, online_port, adr, serial, "user", "pw", kTimeout);
    return dl->inverters.size() - 1;
  }
  // Gives access to the stored entry itself, so tests can overwrite its port, counters or time to
  // set up a case.
  WR_INFO& wr(std::size_t i) { return dl->inverters.at(i); }
  // There is one counter per exchange of a read. They are equal when all exchanges went alike: 0
  // after a good read, 6 when there is no connection.
  static void expect_counters(const OnlineDaten& d, std::int32_t v) {
    EXPECT_EQ(d.fail_status, v);
    EXPECT_EQ(d.fail_gesamtenergie, v);
    EXPECT_EQ(d.fail_tagesenergie, v);
    EXPECT_EQ(d.fail_ssl, v);
  }

  // Far above 60, because an inverter that was never tried has a retry time of 0 and the client
  // compares the difference: 1000000 - 0 is well past the hold-off.
  std::int64_t clock = 1'000'000;
  std::unique_ptr<DoDownload> dl;
};

// Phase powers 1000, 1500 and 0 W; DC input 1 at 385 V, 5 A, 1925 W.
void typical_values(quor_sim::OnlineServer& s) {
  s.update([](quor_sim::OnlineValues& v) {
    v.status = 3;
    v.total_energy = 4711;
    v.day_energy = 12345;
    // Six triples of voltage, current and power: the three DC inputs, then the three phases. The
    // expected power of 2500 W is the sum over the phases, 1000 + 1500 + 0.
    v.raw = quor_sim::raw_values(
        {385, 5, 1925, 0, 0, 0, 0, 0, 0, 230, 4.35, 1000, 231, 6.5, 1500, 229, 0, 0});
  });
}

TEST_F(AcquisitionTest, ConnectReadDisconnect) {
  quor_sim::OnlineServer& s = add_sim();
  typical_values(s);
  add(s.port(), "SN1", 7);

  bool ok = false;
  EXPECT_EQ(console([&] { ok = dl->ConnectAllOnline(); }),
            "Try to connect 127.0.0.1\nConnected 127.0.0.1\n");
  EXPECT_TRUE(ok);
  // Separates the time of the connect from that of the read, so that the Zeit of 1000010 below can
  // only come from the read.
  clock += 10;
  EXPECT_EQ(console([&] { ok = dl->read_all_online_daten(kTimeout); }), "");
  EXPECT_TRUE(ok);

  const OnlineDaten& d = wr(0).online_data;
  EXPECT_EQ(d.status, 3);
  EXPECT_EQ(d.gesamtenergie, 4711);
  EXPECT_DOUBLE_EQ(d.day_yield, 12.345);  // Wh to kWh
  EXPECT_DOUBLE_EQ(d.power, 2500.0);
  EXPECT_DOUBLE_EQ(d.spann_string_1, 385.0);
  EXPECT_DOUBLE_EQ(d.strom_string_1, 5.0);
  EXPECT_DOUBLE_EQ(d.leist_phase_2, 1500.0);
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.Zeit, 1'000'010);
  expect_counters(d, 0);

  // Status, total energy, day energy, value set, each with the inverter's address.
  const auto requests = s.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::uint8_t order[] = {0x57, 0x45, 0x9D, 0x43};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].command(), order[i]);
    // Address 7 instead of the default 1 shows that the configured address reaches the request.
    EXPECT_EQ(requests[i].bytes[1], 7);
  }

  // This has to be a copy: d refers to the live entry and would follow a change made by the
  // disconnect.
  const OnlineDaten before = d;
  EXPECT_EQ(console([&] { ok = dl->DisConnectAllOnline(); }), "Disconnected 127.0.0.1\n");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(wr(0).online_connection);
  // A deliberate disconnect starts no hold-off, so a later read may connect at once.
  EXPECT_EQ(wr(0).online_retry_time, 0);
  EXPECT_EQ(wr(0).online_data, before);
  // The simulator notices the close with some delay, hence a wait with a limit instead of a plain
  // comparison.
  EXPECT_TRUE(s.wait_for_open_connections(0, kWait));
  EXPECT_TRUE(recorded_errors().empty());
}

// A read without a connection makes one itself. The printed time is the clock minus the retry
// time, here 1000000 - 0.
TEST_F(AcquisitionTest, ReadConnectsANewInverterAtOnce) {
  quor_sim::OnlineServer& s = add_sim();
  typical_values(s);
  add(s.port(), "SN1");
  bool ok = false;
  EXPECT_EQ(console([&] { ok = dl->read_online_daten(wr(0), kTimeout); }),
            "Time: 1000000\nTry to connect 127.0.0.1\nConnected 127.0.0.1\n");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(wr(0).online_data.valid);
  EXPECT_EQ(wr(0).online_data.gesamtenergie, 4711);
}

// A failed attempt stores the current time as retry time, and a new attempt needs more than 60 s
// since then. The printed time is that difference, which is why a failed attempt is followed by
// "Time: 0".
TEST_F(AcquisitionTest, FailedConnectHoldsOffForSixtySeconds) {
  const std::uint16_t refused = refused_port();
  add(refused, "SN1");
  const RecordedError connect_failed{"::connect() failed:", "connection", "Connection::connect",
                                     quor_test::loopback(refused), 167};
  struct Step {
    // Added on top of the earlier steps, so the reads happen 0, 30, 60 and 61 s after the first
    // attempt.
    std::int64_t advance;
    const char* output;
    std::size_t errors;  // connect failures recorded so far
  };
  const Step steps[] = {
      {0, "Time: 1000000\nTry to connect 127.0.0.1\nTime: 0\n", 1},  // never tried: at once
      {30, "Time: 30\n", 1},                                         // held off
      {30, "Time: 60\n", 1},                                         // 60 s are not enough
      {1, "Time: 61\nTry to connect 127.0.0.1\nTime: 0\n", 2},       // tried again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.output);
    clock += step.advance;
    // Starts as the opposite of the expected result, so a call that never stores one is noticed.
    bool ok = true;
    EXPECT_EQ(console([&] { ok = dl->read_online_daten(wr(0), kTimeout); }), step.output);
    EXPECT_FALSE(ok);
    // A single failed connect puts all four counters straight to 6, and further failures leave
    // them there.
    expect_counters(wr(0).online_data, 6);
    EXPECT_FALSE(wr(0).online_data.valid);
    EXPECT_FALSE(wr(0).online_connection);
    // The held-off steps must add no error, which proves that no connect was tried in them.
    EXPECT_EQ(recorded_errors(), std::vector<RecordedError>(step.errors, connect_failed));
  }
  // The time of the second attempt, 1000000 + 30 + 30 + 1; the two held-off reads did not move it.
  EXPECT_EQ(wr(0).online_retry_time, 1'000'061);

  // The inverter comes back: the next attempt after the hold-off connects and reads.
  quor_sim::OnlineServer& s = add_sim();
  typical_values(s);
  // Only the port changes, so the entry keeps its retry time and its counters of 6, and the
  // recovery starts from the failed state.
  wr(0).online_port = s.port();
  clock += 61;
  bool ok = false;
  EXPECT_EQ(console([&] { ok = dl->read_online_daten(wr(0), kTimeout); }),
            "Time: 61\nTry to connect 127.0.0.1\nConnected 127.0.0.1\n");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(wr(0).online_data.valid);
  expect_counters(wr(0).online_data, 0);
  EXPECT_EQ(wr(0).online_retry_time, 0);
}

// One exchange fails on each read while the other three work. Five such failures are tolerated;
// the sixth closes the connection.
TEST_F(AcquisitionTest, GivesUpAfterTheSixthFailureOfOneExchangeInARow) {
  quor_sim::OnlineServer& s = add_sim();
  typical_values(s);
  // Without a count the fault stays on for all reads of this test; other tests pass 1 to spoil a
  // single answer.
  s.misbehave(0x45, {Fault::kShort});
  add(s.port(), "SN1");
  console([&] { dl->ConnectOnline(wr(0)); });

  for (int read = 1; read <= 5; ++read) {
    clock += 1;
    bool ok = false;
    EXPECT_EQ(console([&] { ok = dl->read_online_daten(wr(0), kTimeout); }), "") << read;
    // One failed exchange does not fail the read: the result stays true and the data valid while
    // only this counter climbs from 1 to 5.
    EXPECT_TRUE(ok);
    const OnlineDaten& d = wr(0).online_data;
    EXPECT_EQ(d.fail_gesamtenergie, read);
    EXPECT_EQ(d.gesamtenergie, 0);
    EXPECT_EQ(d.fail_status + d.fail_tagesenergie + d.fail_ssl, 0);
    EXPECT_TRUE(d.valid);
    ASSERT_TRUE(wr(0).online_connection);
  }
  clock += 1;
  bool ok = false;
  EXPECT_EQ(console([&] { ok = dl->read_online_daten(wr(0), kTimeout); }),
            "Disconnected 127.0.0.1\n");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(wr(0).online_connection);
  // Giving up starts the same hold-off as a failed connect.
  EXPECT_EQ(wr(0).online_retry_time, clock);
  EXPECT_TRUE(wr(0).online_data.valid);  // until the next read finds no connection
  EXPECT_TRUE(s.wait_for_open_connections(0, kWait));

  // The last values stay readable, but the sums leave the inverter out.
  OnlineDaten dta;
  EXPECT_TRUE(dl->get_inverter_data("SN1", dta));
  SUMMENDATEN sum;
  EXPECT_FALSE(dl->get_summary_data(sum));
  EXPECT_EQ(console([&] { EXPECT_EQ(dl->get_totalyield(), -1); }), "");

  // The clock has not moved, so the difference is 0 and no connect is tried. Only this read marks
  // the data invalid and raises the counters to 6.
  EXPECT_EQ(console([&] { ok = dl->read_online_daten(wr(0), kTimeout); }), "Time: 0\n");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(wr(0).online_data.valid);
  expect_counters(wr(0).online_data, 6);
  EXPECT_FALSE(dl->get_inverter_data("SN1", dta));

  const auto errors = recorded_errors();
  // One error for each of the six short answers; the read without a connection adds none.
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[5],
            (RecordedError{"::recv failed: ", "connection", "MomentConnection::getGesamtenergie",
                           quor_test::loopback(s.port()), 490}));
}

TEST_F(AcquisitionTest, ASilentInverterZeroesTheValuesUntilTheSixthReadGivesUp) {
  quor_sim::OnlineServer& s = add_sim();
  typical_values(s);
  // Every value differs from 0 before the peer falls silent.
  s.update([](quor_sim::OnlineValues& v) {
    v.status = -1;
    v.fault_flag = 1;
    v.fault_code = 17;
    // Gives each of the 18 values its own number. The last one, index 17, is the power of phase 3
    // and is not scaled, so it reads back as 100 + 17 = 117.
    for (std::size_t i = 0; i < v.raw.size(); ++i) v.raw[i] = static_cast<std::int16_t>(100 + i);
  });
  add(s.port(), "SN1");
  console([&] { dl->ConnectOnline(wr(0)); });
  ASSERT_TRUE(dl->read_online_daten(wr(0), kTimeout));
  ASSERT_DOUBLE_EQ(wr(0).online_data.leist_phase_3, 117.0);

  // The connection stays up but nothing answers; a timeout of 0 makes every wait fail at once.
  s.misbehave(quor_sim::kAnyCommand, {Fault::kSilent});
  const RecordedError timeout{"::select timeout: ", "connection",
                              "MomentConnection::wait_for_answer_with_timeout",
                              quor_test::loopback(s.port()), 361};
  for (std::int32_t read = 1; read <= 6; ++read) {
    SCOPED_TRACE(read);
    clock += 1;
    bool ok = false;
    EXPECT_EQ(console([&] { ok = dl->read_online_daten(wr(0), 0); }),
              read < 6 ? "" : "Disconnected 127.0.0.1\n");
    // Even with all four exchanges failed the read reports true, including the sixth one that
    // closes the connection.
    EXPECT_TRUE(ok);
    OnlineDaten zeroed;  // everything 0 after a failed wait, the counters aside
    zeroed.fail_status = zeroed.fail_gesamtenergie = zeroed.fail_tagesenergie = zeroed.fail_ssl =
        read;
    zeroed.valid = true;
    zeroed.Zeit = clock;
    // Comparing the whole structure catches any field that keeps a value from the good read.
    EXPECT_EQ(wr(0).online_data, zeroed);
    // Four exchanges per read, each one timed out on the same broken connection.
    EXPECT_EQ(recorded_errors(), std::vector<RecordedError>(4 * read, timeout));
    // The requests still go out although the connection is no longer ok. With the 4 of the good
    // read, that makes 4 + 4 * 6 = 28 at the end.
    EXPECT_TRUE(s.wait_for_requests(4u + 4u * read, kWait));
    if (read < 6) {
      ASSERT_TRUE(wr(0).online_connection);
      EXPECT_FALSE(wr(0).online_connection->is_ok());
      EXPECT_EQ(wr(0).online_retry_time, 0);
    }
  }
  EXPECT_FALSE(wr(0).online_connection);
  EXPECT_EQ(wr(0).online_retry_time, clock);
  // The broken connection was kept for all six reads; nothing reconnected in between.
  EXPECT_EQ(s.accepted(), 1u);
  EXPECT_TRUE(s.wait_for_open_connections(0, kWait));
}

TEST_F(AcquisitionTest, FailedValueSetStoresNoPowerButHandsOutThePhaseSum) {
  quor_sim::OnlineServer& s = add_sim();
  typical_values(s);
  add(s.port(), "SN1");
  console([&] { dl->ConnectOnline(wr(0)); });
  dl->read_online_daten(wr(0), kTimeout);
  ASSERT_DOUBLE_EQ(wr(0).online_data.power, 2500.0);

  // The count of 1 spoils only the next value set.
  s.misbehave(0x43, {Fault::kShort}, 1);
  clock += 5;
  EXPECT_TRUE(dl->read_online_daten(wr(0), kTimeout));
  const OnlineDaten& d = wr(0).online_data;
  EXPECT_EQ(d.fail_ssl, 1);
  EXPECT_DOUBLE_EQ(d.power, 0.0);
  // A short answer differs from a timeout here: the phase values survive, whereas a failed wait
  // sets them to 0.
  EXPECT_DOUBLE_EQ(d.leist_phase_1, 1000.0);  // kept from the last good value set
  EXPECT_EQ(d.Zeit, clock);                   // time of the attempt
  EXPECT_TRUE(d.valid);

  OnlineDaten dta;
  EXPECT_FALSE(dl->get_inverter_data("sn1", dta));  // serial numbers compare exactly
  ASSERT_TRUE(dl->get_inverter_data("SN1", dta));
  EXPECT_EQ(dta.serialnumber, "SN1");
  EXPECT_DOUBLE_EQ(dta.power, 2500.0);
  // The lookup also writes the phase sum back into the stored entry, which held 0 before it.
  EXPECT_DOUBLE_EQ(wr(0).online_data.power, 2500.0);
  EXPECT_TRUE(wr(0).online_data.serialnumber.empty());  // only copies carry it
}

// These requests never need a connection made beforehand, and they leave an open one as they found
// it. Four temporary connections come first, then one that stays open.
TEST_F(AcquisitionTest, OneShotRequestsUseTheOpenConnectionOrATemporaryOne) {
  quor_sim::OnlineServer& s = add_sim();
  typical_values(s);
  s.update([](quor_sim::OnlineValues& v) {
    v.name = "Quor 4600";
    v.serial_form = quor_sim::SerialForm::kDigits;
    v.serial_digits = "200812345";
  });
  add(s.port(), "SN1");
  add(refused_port(), "SN2");
  // Marker values: the counter shows that a connect resets it, the yield shows that a one-shot
  // request does not store its answer.
  wr(0).online_data.fail_ssl = 3;
  wr(0).online_data.day_yield = 1.5;
  const std::string temporary =
      "Try to connect 127.0.0.1\nConnected 127.0.0.1\n"
      "Disconnected 127.0.0.1\n";

  // Without a connection: connect, ask, disconnect.
  std::optional<std::string> text;
  EXPECT_EQ(console([&] { text = dl->getWRName(0, kTimeout); }), temporary);
  EXPECT_EQ(text, "Quor 4600");
  EXPECT_EQ(console([&] { text = dl->getWRSerialnumber(0, kTimeout); }), temporary);
  EXPECT_EQ(text, "200812345");
  std::int32_t n = 0;
  EXPECT_EQ(console([&] { n = dl->getWRGesamtenergie(0, kTimeout); }), temporary);
  EXPECT_EQ(n, 4711);
  EXPECT_EQ(console([&] { n = dl->getWRTagesenergie(0, kTimeout); }), temporary);
  EXPECT_EQ(n, 12345);  // Wh, not divided
  EXPECT_FALSE(wr(0).online_connection);
  EXPECT_EQ(wr(0).online_retry_time, 0);
  // The successful connect reset the counters; the values are untouched.
  EXPECT_EQ(wr(0).online_data.fail_ssl, 0);
  EXPECT_DOUBLE_EQ(wr(0).online_data.day_yield, 1.5);
  EXPECT_TRUE(s.wait_for_accepted(4, kWait));
  EXPECT_TRUE(s.wait_for_open_connections(0, kWait));

  // With a connection: used and left open, nothing printed.
  console([&] { dl->ConnectOnline(wr(0)); });
  // Kept only to compare addresses later, which shows that the connection was not replaced.
  const MomentConnection* open = wr(0).online_connection.get();
  EXPECT_EQ(console([&] { n = dl->getWRTagesenergie(0, kTimeout); }), "");
  EXPECT_EQ(n, 12345);
  s.misbehave(0x9D, {Fault::kShort}, 1);
  EXPECT_EQ(dl->getWRTagesenergie(0, kTimeout), -1);  // exchange failed
  EXPECT_EQ(wr(0).online_connection.get(), open);
  // Four temporary connections and the open one.
  EXPECT_EQ(s.accepted(), 5u);
  for (const auto& r : s.requests()) {
    // Connections are numbered from 0, so 4 is the open one. Only the two day energy requests may
    // appear on it.
    if (r.command() == 0x9D && r.connection == 4) continue;  // both on the open connection
    EXPECT_LT(r.connection, 4u) << "request " << int(r.command()) << " on a new connection";
  }
  EXPECT_EQ(recorded_errors(), (std::vector<RecordedError>{{"::recv failed: ", "connection",
                                                            "MomentConnection::getTagesenergie",
                                                            quor_test::loopback(s.port()), 517}}));
  // Makes the error count at the end cover the unreachable inverter alone.
  clear_errors();

  // The connect fails: nothing to ask, the disconnect line all the same, and a hold-off.
  EXPECT_EQ(console([&] { text = dl->getWRName(1, kTimeout); }),
            "Try to connect 127.0.0.1\nDisconnected 127.0.0.1\n");
  EXPECT_FALSE(text);
  // One-shot requests ignore the hold-off: this one tries to connect again although the clock
  // stands still.
  EXPECT_EQ(dl->getWRGesamtenergie(1, kTimeout), -1);
  EXPECT_EQ(wr(1).online_retry_time, clock);
  EXPECT_EQ(console([&] { dl->read_online_daten(wr(1), kTimeout); }), "Time: 0\n");
  const RecordedError connect_failed{"::connect() failed:", "connection", "Connection::connect",
                                     quor_test::loopback(wr(1).online_port), 167};
  // Two errors for the two one-shot requests; the read between them and this check was held off.
  EXPECT_EQ(recorded_errors(), std::vector<RecordedError>(2, connect_failed));

  EXPECT_EQ(console([&] { text = dl->getWRName(5, kTimeout); }), "");  // no such position
  EXPECT_FALSE(text);
}

TEST_F(AcquisitionTest, ConnectingAgainClosesTheOldConnection) {
  quor_sim::OnlineServer& s = add_sim();
  add(s.port(), "SN1");
  console([&] {
    EXPECT_TRUE(dl->ConnectOnline(wr(0)));
    EXPECT_TRUE(dl->ConnectAllOnline());
  });
  EXPECT_TRUE(s.wait_for_accepted(2, kWait));
  // Connecting does not reuse an open connection. Two were accepted, and the older one must be
  // closed.
  EXPECT_TRUE(s.wait_for_open_connections(1, kWait));
  EXPECT_TRUE(recorded_errors().empty());
}

class GroupTest : public AcquisitionTest {
 protected:
  // Inverters with day energies in Wh, total energies and AC power (all on phase 1).
  void add_inverters(std::initializer_list<std::array<std::int32_t, 3>> inverters) {
    for (const auto& inverter : inverters) {
      quor_sim::OnlineServer& s = add_sim();
      s.update([&](quor_sim::OnlineValues& v) {
        v.day_energy = inverter[0];
        v.total_energy = inverter[1];
        // Index 11 is the power of phase 1: nine DC values come first, then voltage and current of
        // that phase.
        v.raw[11] = static_cast<std::int16_t>(inverter[2]);
      });
      add(s.port(), "SN" + std::to_string(dl->inverters.size()));
    }
  }
};

// Each sum looks at its own failure counter, so a fault in one exchange leaves the other sums
// complete.
TEST_F(GroupTest, SumsAndYieldsSelectTheirInverters) {
  add_inverters({{10500, 100, 300}, {20250, 200, 200}, {5000, 300, 50}});
  console([&] {
    EXPECT_TRUE(dl->ConnectAllOnline());
    EXPECT_TRUE(dl->read_all_online_daten(kTimeout));
  });
  // Distinct times show which one the summary reports: the latest among the inverters it includes.
  for (std::size_t i = 0; i < 3; ++i) wr(i).online_data.Zeit = 1001 + static_cast<int>(i);

  SUMMENDATEN sum;
  ASSERT_TRUE(dl->get_summary_data(sum));
  // 10.5 + 20.25 + 5 = 35.75 kWh and 300 + 200 + 50 = 550 W. The last field tells whether all
  // inverters were included.
  EXPECT_EQ(sum, (SUMMENDATEN{1003, 35.75, 550.0, true}));
  wr(2).online_data.fail_ssl = 5;  // too many failed value sets for the sum
  ASSERT_TRUE(dl->get_summary_data(sum));
  // Without the third inverter the latest time, the yield and the power all drop, and the sum is
  // marked incomplete but still returned.
  EXPECT_EQ(sum, (SUMMENDATEN{1002, 30.75, 500.0, false}));

  std::int32_t total = 0;
  // A running total is printed after each inverter. The third one still counts, since its value
  // set counter does not matter here.
  EXPECT_EQ(console([&] { total = dl->get_totalyield(); }),
            "Total yield: 100\nTotal yield: 300\nTotal yield: 600\n");
  EXPECT_EQ(total, 600);
  wr(1).online_data.fail_gesamtenergie = 6;
  EXPECT_EQ(console([&] { total = dl->get_totalyield(); }), "Total yield: 100\nTotal yield: 400\n");
  // A partial total is printed, 100 + 300, but the result is -1 as soon as one inverter is left
  // out.
  EXPECT_EQ(total, -1);

  double day = 0;
  EXPECT_EQ(console([&] { day = dl->get_dayyield(); }),
            "Day yield: 10.5\nDay yield: 30.75\nDay yield: 35.75\n");
  EXPECT_DOUBLE_EQ(day, 35.75);
  // The day yield was still complete with the second inverter's total energy failing; only this
  // counter takes one out.
  wr(0).online_data.fail_tagesenergie = 6;
  EXPECT_EQ(console([&] { day = dl->get_dayyield(); }), "Day yield: 20.25\nDay yield: 25.25\n");
  EXPECT_DOUBLE_EQ(day, -1.0);
}

TEST_F(GroupTest, AnUnreachableInverterMakesTheGroupIncomplete) {
  const std::uint16_t dead = refused_port();
  // The dead inverter comes first, so the test also shows that the loops go on after a failure.
  add(dead, "DEAD");
  add_inverters({{12345, 4711, 2500}});
  std::string out = console([&] { EXPECT_FALSE(dl->ConnectAllOnline()); });
  EXPECT_EQ(out, "Try to connect 127.0.0.1\nTry to connect 127.0.0.1\nConnected 127.0.0.1\n");
  EXPECT_FALSE(wr(0).online_connection);
  EXPECT_TRUE(wr(1).online_connection);

  out = console([&] { EXPECT_FALSE(dl->read_all_online_daten(kTimeout)); });
  EXPECT_EQ(out, "Time: 0\n");  // the dead one is held off; the other one is read
  EXPECT_TRUE(wr(1).online_data.valid);

  SUMMENDATEN sum;
  ASSERT_TRUE(dl->get_summary_data(sum));
  // The summary accepts a partial group and flags it, while both yields below refuse it with -1.
  EXPECT_EQ(sum, (SUMMENDATEN{clock, 12.345, 2500.0, false}));
  EXPECT_EQ(console([&] { EXPECT_EQ(dl->get_totalyield(), -1); }), "Total yield: 4711\n");
  EXPECT_EQ(console([&] { EXPECT_EQ(dl->get_dayyield(), -1.0); }), "Day yield: 12.345\n");
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"::connect() failed:", "connection", "Connection::connect",
                                         quor_test::loopback(dead), 167}}));
}

TEST_F(GroupTest, EmptyGroup) {
  const std::string out = console([&] {
    EXPECT_TRUE(dl->ConnectAllOnline());
    EXPECT_TRUE(dl->DisConnectAllOnline());
    EXPECT_TRUE(dl->read_all_online_daten(kTimeout));
    // With nothing to do, connecting and reading succeed, but a yield over no inverters is -1
    // rather than 0.
    EXPECT_EQ(dl->get_totalyield(), -1);
    EXPECT_EQ(dl->get_dayyield(), -1.0);
  });
  EXPECT_EQ(out, "");
  // Filled with unusual values to show that a failed summary leaves the caller's structure
  // untouched.
  SUMMENDATEN sum{42, 1.0, 2.0, true};
  EXPECT_FALSE(dl->get_summary_data(sum));
  EXPECT_EQ(sum, (SUMMENDATEN{42, 1.0, 2.0, true}));
}

}  // namespace
}  // namespace quor_inverter_driver
