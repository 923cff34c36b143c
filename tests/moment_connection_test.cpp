/*
 * Drives a MomentConnection against a simulated server on the loopback address and checks the
 * request bytes it sends, the values it decodes and what it reports on failure. Six kinds of
 * exchange sit in one table, each wrapped so that its outputs come back as a single string; the
 * first two tests loop over that table. The other tests call the methods directly to look at the
 * logged socket handle, late answers and a reset peer. A test sets the server's values or
 * misbehaviour before the exchange that should meet them, and errors gather in a shared record
 * that has to be cleared between cases.
 */
#include "connection/moment_connection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <span>

#include "online_fixture.h"

namespace quor_inverter_driver {
namespace {

using quor_sim::Fault;
using quor_sim::Misbehaviour;
using quor_test::loopback;
using quor_test::recorded_errors;
using quor_test::RecordedError;

class MomentConnectionTest : public quor_test::OnlineFixture {
 protected:
  // Failure to connect is only an EXPECT here because gtest's ASSERT macros need a function
  // returning void; the test then carries on with an unconnected object. Returning a pointer lets
  // a test destroy the connection early, before the fixture does its own checks.
  std::unique_ptr<MomentConnection> connect_to(quor_sim::OnlineServer& s) {
    auto c = std::make_unique<MomentConnection>();
    EXPECT_TRUE(c->connect("127.0.0.1", s.port()));
    return c;
  }
};

// One exchange with its outputs rendered as text, so that every kind can share one table.
struct Exchange {
  const char* fun;
  // Also selects the expected zeroed text in the failure test, so a new exchange whose cleared
  // outputs do not render as a plain "0" needs a branch there too.
  std::uint8_t command;
  // The values a report must carry in its line field when the send or the receive of this exchange
  // fails. They are compared exactly, so they have to move together with the reporting statements
  // in MomentConnection.
  std::int32_t send_line;
  std::int32_t recv_line;
  // Runs the exchange with outputs that start as `seed` (a value that no answer holds); returns
  // whether it succeeded and what the outputs hold afterwards.
  std::function<bool(MomentConnection&, std::int32_t timeout, double seed, std::string& out)> run;
};

// Joins with single blanks: {-1, 1, 17} becomes "-1 1 17". %g keeps six significant digits and
// drops trailing zeros, so 385.0 gives "385" and 987654 survives whole, while a seven-digit value
// would be rounded into exponent form. Test values should stay within six digits.
std::string join(std::initializer_list<double> values) {
  std::string s;
  char buf[32];
  for (double v : values) {
    std::snprintf(buf, sizeof buf, "%s%g", s.empty() ? "" : " ", v);
    s += buf;
  }
  return s;
}

// Built once on first use and then shared. The order counts: the decoding test pairs entry i with
// expected[i] and with the i-th recorded request.
const std::vector<Exchange>& exchanges() {
  static const std::vector<Exchange> all = {
      {"MomentConnection::getWRName", 0x44, 376, 388,
       [](MomentConnection& c, std::int32_t t, double, std::string& out) {
         const auto r = c.getWRName(1, t);
         // The two text exchanges return an optional and have no output arguments, so the seed
         // goes unused and a failure of whatever kind renders as "none".
         out = r.value_or("none");
         return r.has_value();
       }},
      {"MomentConnection::getWRSerialnumber", 0x50, 405, 417,
       [](MomentConnection& c, std::int32_t t, double, std::string& out) {
         const auto r = c.getWRSerialnumber(1, t);
         out = r.value_or("none");
         return r.has_value();
       }},
      {"MomentConnection::getStatus", 0x57, 448, 461,
       [](MomentConnection& c, std::int32_t t, double seed, std::string& out) {
         std::int32_t status = static_cast<std::int32_t>(seed);
         // Starts as true because a seed of 7 cannot show in a bool: untouched outputs render as
         // "7 1 7", cleared ones as "0 0 0".
         bool stoerung = true;
         std::int16_t code = static_cast<std::int16_t>(seed);
         const bool ok = c.getStatus(1, status, stoerung, code, t);
         out = join({double(status), double(stoerung), double(code)});
         return ok;
       }},
      {"MomentConnection::getGesamtenergie", 0x45, 479, 490,
       [](MomentConnection& c, std::int32_t t, double seed, std::string& out) {
         std::int32_t e = static_cast<std::int32_t>(seed);
         const bool ok = c.getGesamtenergie(1, e, t);
         out = join({double(e)});
         return ok;
       }},
      {"MomentConnection::getTagesenergie", 0x9D, 506, 517,
       [](MomentConnection& c, std::int32_t t, double seed, std::string& out) {
         std::int32_t e = static_cast<std::int32_t>(seed);
         const bool ok = c.getTagesenergie(1, e, t);
         out = join({double(e)});
         return ok;
       }},
      {"MomentConnection::getSSL", 0x43, 546, 574,
       [](MomentConnection& c, std::int32_t t, double seed, std::string& out) {
         double v[18];
         for (double& x : v) x = seed;
         const bool ok = c.getSSL(1, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                  v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17], t);
         out = join({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                     v[12], v[13], v[14], v[15], v[16], v[17]});
         return ok;
       }},
  };
  return all;
}

TEST_F(MomentConnectionTest, SendsTheRequestsAndDecodesEveryAnswer) {
  quor_sim::OnlineServer& s = add_sim();
  s.update([](quor_sim::OnlineValues& v) {
    v.name = "Quor 4600 Dach";
    v.serial_text = "QV-0815";
    v.status = -1;
    // A flag of 2 must come out as true, shown by the 1 in "-1 1 17"; the flag's number itself is
    // not passed on.
    v.fault_flag = 2;
    v.fault_code = 17;
    v.total_energy = 987654;
    v.day_energy = 12345;
    v.raw = quor_sim::raw_values({385.0, 5.0, 1925, 390.5, 4.25, 1660, 0, 0, 0, 230.1, 4.35, 1000,
                                  229.9, 6.52, 1500, 231.0, 0, 0});
  });
  const std::string expected[] = {
      "Quor 4600 Dach", "QV-0815",
      "-1 1 17",        "987654",
      "12345",          "385 5 1925 390.5 4.25 1660 0 0 0 230.1 4.35 1000 229.9 6.52 1500 231 0 0",
  };
  auto c = connect_to(s);
  for (std::size_t i = 0; i < exchanges().size(); ++i) {
    std::string out;
    // The seed 7 appears nowhere among the expected numbers, so an output that was never written
    // shows up as a mismatch.
    EXPECT_TRUE(exchanges()[i].run(*c, 1, 7.0, out)) << exchanges()[i].fun;
    EXPECT_EQ(out, expected[i]) << exchanges()[i].fun;
  }
  // The older serial number form: nine digits in nibbles.
  s.update([](quor_sim::OnlineValues& v) {
    v.serial_form = quor_sim::SerialForm::kDigits;
    v.serial_digits = "200812345";
  });
  EXPECT_EQ(c->getWRSerialnumber(1, 1), "200812345");
  // Header and last byte are not examined.
  s.misbehave(0x45, {Fault::kGarbled}, 1);
  std::int32_t e = 0;
  EXPECT_TRUE(c->getGesamtenergie(1, e, 1));
  EXPECT_EQ(e, 987654);
  // Sixteen letters fill the name; the byte after them never joins it.
  s.update([](quor_sim::OnlineValues& v) { v.name = "ABCDEFGHIJKLMNOP"; });
  EXPECT_EQ(c->getWRName(1, 1), "ABCDEFGHIJKLMNOP");
  EXPECT_TRUE(c->is_ok());
  // Checked before the deliberate failure below, which adds the one report this test expects.
  EXPECT_TRUE(recorded_errors().empty());

  // A serial number answer of 16 bytes is neither form.
  s.misbehave(0x50, {Fault::kLong, std::chrono::milliseconds(0), 16}, 1);  // 12 + 4 zeros
  EXPECT_FALSE(c->getWRSerialnumber(1, 1));
  EXPECT_EQ(recorded_errors(), (std::vector<RecordedError>{{"::recv failed: ", "connection",
                                                            "MomentConnection::getWRSerialnumber",
                                                            loopback(s.port()), 417}}));

  const auto requests = s.requests();
  // Six requests from the table, then four single calls: serial number, total energy, name and
  // serial number again. The last one counts although its answer was refused, since the request
  // had already gone out.
  ASSERT_EQ(requests.size(), 10u);
  using R = std::array<std::uint8_t, 8>;
  // The seventh byte brings the sum of the first seven to a multiple of 256. Here 0x62 + 0x01 +
  // 0x03 + 0x01 + 0x00 + 0x44 = 0xAB, and 0xAB + 0x55 = 0x100. For command 0x9D the sum is 0x104,
  // so 0xFC completes it to 0x200.
  EXPECT_EQ(requests[0].bytes, (R{0x62, 0x01, 0x03, 0x01, 0x00, 0x44, 0x55, 0x00}));
  EXPECT_EQ(requests[1].bytes, (R{0x62, 0x01, 0x03, 0x01, 0x00, 0x50, 0x49, 0x00}));
  EXPECT_EQ(requests[2].bytes, (R{0x62, 0x01, 0x03, 0x01, 0x00, 0x57, 0x42, 0x00}));
  EXPECT_EQ(requests[3].bytes, (R{0x62, 0x01, 0x03, 0x01, 0x00, 0x45, 0x54, 0x00}));
  EXPECT_EQ(requests[4].bytes, (R{0x62, 0x01, 0x03, 0x01, 0x00, 0x9D, 0xFC, 0x00}));
  EXPECT_EQ(requests[5].bytes, (R{0x62, 0x01, 0x03, 0x01, 0x00, 0x43, 0x56, 0x00}));
}

// Every exchange against every kind of failure: the report, the state and the outputs.
TEST_F(MomentConnectionTest, FailuresReportOnceAndLeaveTheDocumentedOutputs) {
  // The step of the exchange that is expected to fail; it decides the message, the reporting
  // function, the connection state and the outputs checked below.
  enum Expect { kSend, kWait, kSelectError, kRecv };
  struct FailureCase {
    const char* what;
    Misbehaviour peer;
    std::int32_t timeout;
    bool close_first;  // Close() before the exchange, so that the send fails
    Expect expect;
  };
  // An answer counts only if one receive yields exactly the expected length. In the split case the
  // rest follows after 500 ms, well inside the one-second timeout, yet the exchange fails because
  // the first part alone is taken as the answer. The pause also keeps the two parts from arriving
  // together.
  const FailureCase cases[] = {
      {"silent peer", {Fault::kSilent}, 0, false, kWait},
      {"negative timeout", {}, -1, false, kSelectError},
      {"socket closed", {}, 1, true, kSend},
      {"one byte short", {Fault::kShort}, 1, false, kRecv},
      {"one byte long", {Fault::kLong}, 1, false, kRecv},
      {"split over two sends", {Fault::kSplit, std::chrono::milliseconds(500)}, 1, false, kRecv},
      {"peer closed", {Fault::kClose}, 1, false, kRecv},
      {"peer reset", {Fault::kReset}, 1, false, kRecv},
  };
  constexpr double kSeed = 7.0;
  quor_sim::OnlineServer& s = add_sim();
  const std::string host = loopback(s.port());
  for (const Exchange& x : exchanges()) {
    std::string untouched;
    {
      MomentConnection never;  // outputs of a failed send show what "unchanged" renders as
      x.run(never, 0, kSeed, untouched);
    }
    // Drops whatever the probe on the unconnected object reported, so that the first case starts
    // with an empty record.
    clear_errors();
    std::string zeroed;
    if (x.command == 0x44 || x.command == 0x50) {
      zeroed = "none";
    } else if (x.command == 0x57) {
      zeroed = "0 0 0";
    } else if (x.command == 0x43) {
      zeroed = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    } else {
      zeroed = "0";
    }
    for (const FailureCase& f : cases) {
      SCOPED_TRACE(std::string(x.fun) + ", " + f.what);
      // Each case gets a reset server and a new connection, because a failed send or wait leaves
      // the old connection marked as broken.
      s.behave();
      s.misbehave(quor_sim::kAnyCommand, f.peer);
      auto c = connect_to(s);
      if (f.close_first) c->Close();
      std::string out;
      EXPECT_FALSE(x.run(*c, f.timeout, kSeed, out));

      const char* fun = x.fun;
      const char* message = "::recv failed: ";
      std::int32_t line = x.recv_line;
      if (f.expect == kSend) {
        // Send and receive failures are reported by the exchange itself with its own line values;
        // both wait failures come from one shared function, hence the same name and fixed values
        // for all exchanges.
        message = "::send() failed: ";
        line = x.send_line;
      } else if (f.expect == kWait || f.expect == kSelectError) {
        fun = "MomentConnection::wait_for_answer_with_timeout";
        message = f.expect == kWait ? "::select timeout: " : "::select failed: ";
        line = f.expect == kWait ? 361 : 357;
      }
      EXPECT_EQ(recorded_errors(),
                (std::vector<RecordedError>{{message, "connection", fun, host, line}}));
      // A failed send or wait breaks the connection; a failed receive changes no state.
      EXPECT_EQ(c->is_ok(), f.expect == kRecv);
      const bool waited_in_vain = f.expect == kWait || f.expect == kSelectError;
      // Only a failed wait clears the outputs; after a failed send or receive the caller keeps its
      // old values. For getTagesenergie that means "0" against "7".
      EXPECT_EQ(out, waited_in_vain ? zeroed : untouched);
      clear_errors();
    }
  }
}

TEST_F(MomentConnectionTest, ReportsCarryTheSocketHandleAsId) {
  quor_test::ScopedLogFolder folder;
  ASSERT_TRUE(CreateErrorLog(true));
  quor_sim::OnlineServer& s = add_sim();
  s.misbehave(quor_sim::kAnyCommand, {Fault::kSilent});
  auto c = connect_to(s);
  // Must be read before Close(), after which the handle is no longer available.
  const std::string fd = std::to_string(c->sock.fd());
  std::int32_t e = 5;
  EXPECT_FALSE(c->getTagesenergie(1, e, 0));
  c->Close();
  // The second call still attempts its send on the closed socket and reports it, and the host
  // stays in the report although the connection is gone.
  EXPECT_FALSE(c->getTagesenergie(1, e, 0));
  CloseErrorLog(true);
  const std::string log = folder.read_log();
  const std::string where = "Host: " + loopback(s.port()) + " ";
  EXPECT_NE(log.find("ID: " + fd + " " + where + "::select timeout: \n"), std::string::npos) << log;
  // After Close() the handle is the invalid one, printed unsigned.
  EXPECT_NE(log.find("ID: 4294967295 " + where + "::send() failed: \n"), std::string::npos) << log;
}

TEST_F(MomentConnectionTest, WaitsUpToTheTimeoutAndDropsALateAnswerBeforeTheNextRequest) {
  quor_sim::OnlineServer& s = add_sim();
  s.update([](quor_sim::OnlineValues& v) {
    v.total_energy = 555;
    v.day_energy = 12345;
  });
  auto c = connect_to(s);
  std::int32_t e = 0;
  // Both answers miss the end of the one-second wait by most of a second, so that a stalled
  // scheduler cannot turn the outcome.
  s.misbehave(0x45, {Fault::kLate, std::chrono::milliseconds(100)}, 1);
  EXPECT_TRUE(c->getGesamtenergie(1, e, 1));  // late, but within the second
  EXPECT_EQ(e, 555);

  s.misbehave(0x45, {Fault::kLate, std::chrono::milliseconds(1800)}, 1);
  EXPECT_FALSE(c->getGesamtenergie(1, e, 1));
  // The timeout replaced the 555 of the previous answer with 0.
  EXPECT_EQ(e, 0);
  // Let the late total energy arrive; it has the length of a day-energy answer as well.
  const int fd = c->sock.fd();
  bool ready = false;
  // Waits until the late answer can be read but leaves it in the socket, so the next exchange
  // really starts with stale bytes pending. Without this step the request could go out before they
  // arrive.
  ASSERT_EQ(net::wait_readable(std::span(&fd, 1), std::span(&ready, 1), 3), 1);
  // Runs on the same connection although the timeout marked it as broken: that mark does not stop
  // further exchanges. If the pending bytes were not discarded first, e would become 555.
  EXPECT_TRUE(c->getTagesenergie(1, e, 1));
  EXPECT_EQ(e, 12345) << "the late total energy was taken for the day energy";
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"::select timeout: ", "connection",
                                         "MomentConnection::wait_for_answer_with_timeout",
                                         loopback(s.port()), 361}}));
}

TEST_F(MomentConnectionTest,
       AfterAResetTheNextSendFailsWithoutASignalAndTheSocketIsClosedAtTheEnd) {
  quor_sim::OnlineServer& s = add_sim();
  s.misbehave(0x57, {Fault::kReset}, 1);
  auto c = connect_to(s);
  std::int32_t status = 3;
  bool stoerung = true;
  std::int16_t code = 4;
  // The request goes out and the reset surfaces in the receive, which does not change the state.
  // The second call then fails in its send, and that is what turns is_ok() false. A SIGPIPE raised
  // by this send would by default end the whole test process.
  EXPECT_FALSE(c->getStatus(1, status, stoerung, code, 1));
  EXPECT_TRUE(c->is_ok());
  EXPECT_FALSE(c->getStatus(1, status, stoerung, code, 1));
  EXPECT_FALSE(c->is_ok());
  EXPECT_TRUE(c->sock.valid());  // broken, but the socket is still ours
  // Neither a failed receive nor a failed send touches the outputs, so the starting value is still
  // there after both calls.
  EXPECT_EQ(status, 3);
  const auto errors = recorded_errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].line, 461);
  EXPECT_EQ(errors[1], (RecordedError{"::send() failed: ", "connection",
                                      "MomentConnection::getStatus", loopback(s.port()), 448}));
  c.reset();  // the fixture checks that the descriptor is gone
}

}  // namespace
}  // namespace quor_inverter_driver
