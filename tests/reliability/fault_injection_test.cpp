// Faults of one inverter's servers against a group of three through the public interface: each
// fault gives exactly its error entries, the other two inverters keep all their data, and no
// descriptor stays open.

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <map>
#include <system_error>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quor_inverter_driver/driver_core.h"
#include "sim/online_server.h"
#include "sim/web_server.h"
#include "sim_group.h"
#include "test_support.h"

namespace quor_reliability {
namespace {

using namespace std::chrono_literals;
using quor_inverter_driver::driver_core;
using quor_inverter_driver::Table;
using quor_test::RecordedError;

constexpr int kRows = 6;
const char* const kSerials[3] = {"SN-A", "SN-B", "SN-C"};

// What a row of constant_log(…, base) becomes in the detail table. The grid averages two rows
// and rounds each contribution up, so values other than currents may come out one higher.
struct Expected {
  double value;
  bool rounded_up;
};
std::map<std::string, Expected> row_values(int base) {
  std::map<std::string, Expected> t;
  t["power"] = {3.0 * 20 * base + 3, true};
  for (int n = 0; n < 3; ++n) {
    const std::string dc = "dc" + std::to_string(n + 1);
    const std::string ac = "ac" + std::to_string(n + 1);
    t[dc + "_voltage"] = {300.0 + 10 * base + n, true};
    t[dc + "_current"] = {10.0 * base + n, false};
    t[dc + "_power"] = {10.0 * base + n, true};
    t[ac + "_voltage"] = {230.0 + 10 * base + n, true};
    t[ac + "_current"] = {2.0 * (10 * base + n), false};
    t[ac + "_power"] = {20.0 * base + n, true};
    t["analog" + std::to_string(n + 1)] = {10.0 * base + n, true};
  }
  t["analog4"] = {10.0 * base + 3, true};
  return t;
}

double number(const std::string& text) {
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  return res.ec == std::errc{} && res.ptr == text.data() + text.size() ? v : -1e300;
}

// Every row carries the values of inverter `base` and its own serial number.
void expect_rows(const std::optional<std::vector<Table>>& rows, int base, std::size_t count) {
  ASSERT_TRUE(rows.has_value()) << kSerials[base];
  EXPECT_EQ(rows->size(), count) << kSerials[base];
  const auto expected = row_values(base);
  for (const Table& t : *rows) {
    EXPECT_EQ(t.at("serialnumber"), kSerials[base]);
    for (const auto& [key, e] : expected) {
      const double v = number(t.at(key));
      if (e.rounded_up) {
        EXPECT_TRUE(v == e.value || v == e.value + 1) << kSerials[base] << " " << key << " " << v;
      } else {
        EXPECT_NEAR(v, e.value, 1e-9) << kSerials[base] << " " << key;
      }
    }
  }
}

struct DownloadFault {
  const char* name;
  // Applied to the faulty inverter's web server and its log before the download.
  std::function<void(quor_sim::WebServer&, quor_sim::LogFile&)> setup;
  bool refused = false;         // nobody listens on the faulty inverter's port
  bool wrong_password = false;  // the driver is configured with the wrong password
  // Expected entries: message, function and line; file and host follow from them.
  std::vector<RecordedError> errors;
  // Complete rows of the faulty inverter that must come through (nothing: no table at all).
  std::optional<int> faulty_rows;
  // The faulty server behaves again once the first request has arrived.
  bool heals_after_first_request = false;
};

void PrintTo(const DownloadFault& f, std::ostream* os) {
  *os << f.name;
}

std::string fun_file(const std::string& fun) {
  return fun.rfind("DoDownload::", 0) == 0 ? "download" : "connection";
}

class DownloadFaultTest : public testing::TestWithParam<DownloadFault> {};

TEST_P(DownloadFaultTest, OnlyTheFaultyInverterSuffers) {
  const DownloadFault& fault = GetParam();
  quor_test::ScopedTimeZone tz("UTC");
  driver_core::InitializeWinsock();
  const int fds_before = quor_test::open_fd_count();
  {
    std::vector<std::unique_ptr<quor_sim::WebServer>> servers;
    std::vector<std::uint16_t> ports;
    quor_sim::LogFile faulty_log = constant_log(kRows, 1);
    for (int k = 0; k < 3; ++k) {
      servers.push_back(std::make_unique<quor_sim::WebServer>(kUser, kPassword));
      quor_sim::LogFile log = constant_log(kRows, k);
      if (k == 1 && fault.setup) fault.setup(*servers.back(), log);
      servers.back()->set_log(log);
      if (k == 1) faulty_log = log;
      ASSERT_TRUE(servers.back()->start());
      ports.push_back(servers.back()->port());
    }
    if (fault.refused) {
      servers[1].reset();
      ports[1] = refused_port();
    }

    driver_core driver(false);
    driver.setTimeout(1);
    for (int k = 0; k < 3; ++k) {
      const bool wrong = k == 1 && fault.wrong_password;
      ASSERT_TRUE(driver.AddInverterToActualGroup(inverter(
          kSerials[k], ports[k], static_cast<std::uint16_t>(k + 1), wrong ? "falsch" : kPassword)));
    }
    driver.ClearErrors();
    std::thread healer;
    if (fault.heals_after_first_request) {
      healer = std::thread([&server = *servers[1]] {
        if (server.wait_for_requests(1, 5s)) server.set_behaviour(quor_sim::Behaviour{});
      });
    }
    const bool ok = driver.downloadData();
    if (healer.joinable()) healer.join();

    std::vector<RecordedError> expected = fault.errors;
    for (RecordedError& e : expected) {
      e.file = fun_file(e.fun);
      e.host = loopback_host(ports[1]);
    }
    EXPECT_EQ(recorded(driver.GetErrors()), expected);
    EXPECT_EQ(ok, expected.empty());

    for (int k : {0, 2}) expect_rows(driver.DetailDataDownload(kSerials[k]), k, kRows);
    const auto faulty = driver.DetailDataDownload(kSerials[1]);
    if (!fault.faulty_rows) {
      EXPECT_TRUE(!faulty || faulty->empty());
    } else {
      expect_rows(faulty, 1, static_cast<std::size_t>(*fault.faulty_rows));
    }
    driver.ClearActualGroup();
  }
  // The servers are gone too, so every descriptor of the run must be closed again.
  EXPECT_EQ(quor_test::open_fd_count(), fds_before);
}

const std::string kLade = "DoDownload::lade";
const std::string kLine = "HttpDownloadGroup::getNextLine";
const std::string kConnect = "Connection::connect";

// Bytes of the answer up to and including the status line, the header and `rows` data rows.
std::size_t answer_bytes(const quor_sim::LogFile& log, int rows) {
  quor_sim::LogFile head = log;
  head.rows.resize(static_cast<std::size_t>(rows));
  return head.text().size();
}

std::vector<RecordedError> times3(const std::vector<RecordedError>& one_pass) {
  std::vector<RecordedError> out;
  for (int pass = 0; pass < 3; ++pass) out.insert(out.end(), one_pass.begin(), one_pass.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFaultTest,
    testing::Values(
        DownloadFault{"Refused", nullptr, true, false,
                      // every pass tries again
                      times3({{"::connect() failed:", "", kConnect, "", 167}}), std::nullopt},
        DownloadFault{"ClosedMidLine",
                      [](quor_sim::WebServer& s, quor_sim::LogFile& log) {
                        s.set_behaviour(quor_sim::Behaviour::close_after(answer_bytes(log, 3) + 9));
                      },
                      false,
                      false,
                      // the cut line is no record, and the cut is reported; the repetition
                      // passes stop at the rows already held
                      {{"::lade(): answer incomplete", "", kLade, "", 0}},
                      3},
        DownloadFault{"ClosedInTheStatusLine",
                      [](quor_sim::WebServer& s, quor_sim::LogFile&) {
                        s.set_behaviour(quor_sim::Behaviour::close_after(12));
                      },
                      false, false,
                      // the cut status line gets the line end the reader adds
                      times3({{"Fehler im HTTP-header: HTTP/1.0 200\n", "", kLade, "", 457}}),
                      std::nullopt},
        // After an accepted status line the answer just ends: no rows, and every pass says so.
        DownloadFault{"ClosedBeforeTheHeaderEnds",
                      [](quor_sim::WebServer& s, quor_sim::LogFile&) {
                        s.set_behaviour(quor_sim::Behaviour::close_after(22));
                      },
                      false, false, times3({{"::lade(): answer incomplete", "", kLade, "", 0}}), 0},
        // A silent first pass is given up after about 6 timeouts and reported; the repetition
        // pass then fetches the whole file.
        DownloadFault{"SilentOnTheFirstRequest",
                      [](quor_sim::WebServer& s, quor_sim::LogFile&) {
                        s.set_behaviour(quor_sim::Behaviour::silent());
                      },
                      false,
                      false,
                      {{"::lade(): answer incomplete", "", kLade, "", 0}},
                      kRows,
                      true},
        DownloadFault{"OneByteAtATime",
                      [](quor_sim::WebServer& s, quor_sim::LogFile&) {
                        s.set_behaviour(quor_sim::Behaviour::slow(1, 1ms));
                      },
                      false,
                      false,
                      {},
                      kRows},
        DownloadFault{"OverLongLine",
                      [](quor_sim::WebServer&, quor_sim::LogFile& log) {
                        quor_sim::LogRow garbage;
                        garbage.raw = std::string(5000, '7');
                        log.rows.insert(log.rows.begin() + 2, garbage);
                      },
                      false,
                      false,
                      // a repetition pass stops at the rows it already holds
                      {{"getNextzeile(): line too short: ", "", kLine, "", 857}},
                      2},
        DownloadFault{"WrongStatus",
                      [](quor_sim::WebServer&, quor_sim::LogFile& log) {
                        log.status_line = "HTTP/1.0 500 Internal Server Error";
                      },
                      false, false,
                      times3({{"Fehler im HTTP-header: HTTP/1.0 500 Internal Server Error\r\n", "",
                               kLade, "", 457},
                              {"kein korrkter HTTP-Header: ", "", kLade, "", 464}}),
                      std::nullopt},
        DownloadFault{
            "WrongCredentials", nullptr, false, true,
            times3({{"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n", "", kLade, "", 457},
                    {"kein korrkter HTTP-Header: ", "", kLade, "", 464}}),
            std::nullopt},
        DownloadFault{"ResetMidData",
                      [](quor_sim::WebServer& s, quor_sim::LogFile& log) {
                        auto b = quor_sim::Behaviour::reset_after(answer_bytes(log, 4) + 5);
                        b.pause = 100ms;  // the data arrive before the reset
                        s.set_behaviour(b);
                      },
                      false,
                      false,
                      {{"::recv failed:", "", kLine, "", 975}},
                      4}),
    [](const testing::TestParamInfo<DownloadFault>& p) { return p.param.name; });

}  // namespace
}  // namespace quor_reliability
