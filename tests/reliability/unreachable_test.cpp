// Inverters that never complete a connection (switched off behind a router, a stale address) in a
// group with healthy ones, through the public interface: every operation waits one timeout for
// all of them together, the healthy inverters deliver what they deliver alone, only the connect
// reports of the unreachable ones are recorded, and no descriptor stays open.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/do_download.h"
#include "error_list/error_list.h"
#include "quor_inverter_driver/driver_core.h"
#include "sim/online_server.h"
#include "sim/unreachable_port.h"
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
const char* const kSerials[4] = {"SN-A", "SN-B", "SN-C", "SN-D"};
// Positions 1 and 3 never answer.
bool unreachable(int k) {
  return k % 2 == 1;
}
// Far below the two minutes of the system's SYN retries, far above one timeout of 1 s.
constexpr auto kBound = 8s;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<Table> without_time(std::optional<Table> t) {
  if (t) t->erase("timestamp");
  return t;
}

class UnreachableTest : public testing::Test {
 protected:
  void SetUp() override {
    driver_core::InitializeWinsock();
    fds_before_ = quor_test::open_fd_count();
    for (int k = 0; k < 4; ++k) {
      if (unreachable(k)) {
        auto& port = dead_.emplace_back(std::make_unique<quor_sim::UnreachablePort>());
        ASSERT_NE(port->port(), 0);
        web_ports_.push_back(port->port());
        online_ports_.push_back(port->port());
        continue;
      }
      web_.push_back(std::make_unique<quor_sim::WebServer>(kUser, kPassword));
      web_.back()->set_log(constant_log(kRows, k));
      ASSERT_TRUE(web_.back()->start());
      online_.push_back(std::make_unique<quor_sim::OnlineServer>());
      online_.back()->set_values(constant_values(k));
      ASSERT_TRUE(online_.back()->listening());
      web_ports_.push_back(web_.back()->port());
      online_ports_.push_back(online_.back()->port());
    }
  }
  void TearDown() override {
    web_.clear();
    online_.clear();
    dead_.clear();
    EXPECT_EQ(quor_test::open_fd_count(), fds_before_);
  }

  // The group: the healthy inverters only, or all four.
  void add_group(driver_core& driver, bool with_unreachable) {
    driver.setTimeout(1);
    for (int k = 0; k < 4; ++k) {
      if (unreachable(k) && !with_unreachable) continue;
      ASSERT_TRUE(driver.AddInverterToActualGroup(
          inverter(kSerials[k], web_ports_[static_cast<std::size_t>(k)],
                   online_ports_[static_cast<std::size_t>(k)])));
    }
    driver.ClearErrors();
  }

  // The connect report of each unreachable inverter, in group order, for the given ports.
  std::vector<RecordedError> connect_reports(const std::vector<std::uint16_t>& ports) const {
    std::vector<RecordedError> out;
    for (int k : {1, 3}) {
      out.push_back({"::connect() failed:", "connection", "Connection::connect",
                     loopback_host(ports[static_cast<std::size_t>(k)]), 167});
    }
    return out;
  }

  std::vector<std::unique_ptr<quor_sim::WebServer>> web_;
  std::vector<std::unique_ptr<quor_sim::OnlineServer>> online_;
  std::vector<std::unique_ptr<quor_sim::UnreachablePort>> dead_;
  std::vector<std::uint16_t> web_ports_;
  std::vector<std::uint16_t> online_ports_;
  int fds_before_ = 0;
};

TEST_F(UnreachableTest, DownloadWaitsOneTimeoutPerPass) {
  quor_test::ScopedTimeZone tz("UTC");
  driver_core driver(false);
  add_group(driver, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(driver.downloadData());
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(kBound).count());
  std::vector<RecordedError> expected;
  for (int pass = 0; pass < 3; ++pass) {
    for (const RecordedError& e : connect_reports(web_ports_)) expected.push_back(e);
  }
  EXPECT_EQ(recorded(driver.GetErrors()), expected);
  for (int k : {0, 2}) {
    const auto rows = driver.DetailDataDownload(kSerials[k]);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), std::size_t{kRows});
  }
  driver.ClearActualGroup();
}

// With the engine's clock fixed, the healthy inverters' rows are exactly those of a group without
// the unreachable ones.
TEST_F(UnreachableTest, HealthyRowsEqualAGroupWithoutTheUnreachable) {
  quor_test::ScopedTimeZone tz("UTC");
  driver_core::InitializeWinsock();
  auto download = [&](bool with_unreachable) {
    auto dl = std::make_unique<quor_inverter_driver::DoDownload>();
    dl->now = [] { return std::int64_t{1'780'000'000}; };
    for (int k = 0; k < 4; ++k) {
      if (unreachable(k) && !with_unreachable) continue;
      dl->addWR("127.0.0.1", web_ports_[static_cast<std::size_t>(k)], 0, 0, kSerials[k], kUser,
                kPassword, 1);
    }
    for (std::int32_t retry = 0; retry < 3; ++retry) dl->lade(0, 1, false, retry);
    dl->normalizeInterval();
    return dl;
  };
  const auto alone = download(false);
  const auto group = download(true);
  quor_inverter_driver::clear_errors();
  for (std::size_t k : {0u, 1u}) {
    const auto& a = alone->inverters[k];
    const auto& g = group->inverters[2 * k];
    ASSERT_EQ(a.raw_data.size(), std::size_t{kRows});
    std::vector<quor_inverter_driver::DATALINE> raw = g.raw_data.to_vector();
    for (auto& r : raw) r.ident = a.raw_data.front().ident;  // the position in the group
    EXPECT_EQ(raw, a.raw_data);
    EXPECT_EQ(g.normalized_data.size(), a.normalized_data.size());
    for (std::size_t n = 0; n < a.normalized_data.size() && n < g.normalized_data.size(); ++n) {
      auto row = g.normalized_data[n];
      row.ident = a.normalized_data[n].ident;
      EXPECT_EQ(row, a.normalized_data[n]) << n;
    }
  }
}

TEST_F(UnreachableTest, CheckPassWaitsOneTimeout) {
  driver_core driver(false);
  add_group(driver, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(driver.Connect());  // the healthy ones answered
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_EQ(recorded(driver.GetErrors()), connect_reports(web_ports_));
  driver.ClearActualGroup();
}

TEST_F(UnreachableTest, OnlineConnectWaitsOneTimeoutAndTheHealthyDeliver) {
  quor_test::ScopedTimeZone tz("UTC");
  std::vector<std::optional<Table>> reference;
  {
    driver_core alone(false);
    add_group(alone, false);
    ASSERT_TRUE(alone.ConnectOnline());
    ASSERT_TRUE(alone.downloadOnlineData());
    for (int k : {0, 2}) reference.push_back(without_time(alone.getOnlineDetailData(kSerials[k])));
    ASSERT_TRUE(reference[0] && reference[1]);
    alone.DisConnectOnline();
    alone.ClearActualGroup();
  }

  driver_core driver(false);
  add_group(driver, true);
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(driver.ConnectOnline());
  EXPECT_LT(seconds_since(start), 3.0);
  // The unreachable inverters are held off now: the read does not wait for them again.
  driver.downloadOnlineData();
  EXPECT_LT(seconds_since(start), 3.0);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(recorded(driver.GetErrors()), connect_reports(online_ports_));
  EXPECT_EQ(without_time(driver.getOnlineDetailData(kSerials[0])), reference[0]);
  EXPECT_EQ(without_time(driver.getOnlineDetailData(kSerials[2])), reference[1]);
  EXPECT_FALSE(driver.getOnlineDetailData(kSerials[1]).has_value());
  // The connect lines keep the group order.
  EXPECT_EQ(console.substr(0, console.find("Time:")),
            "Try to connect 127.0.0.1\nConnected 127.0.0.1\nTry to connect 127.0.0.1\n"
            "Try to connect 127.0.0.1\nConnected 127.0.0.1\nTry to connect 127.0.0.1\n");
  driver.DisConnectOnline();
  driver.ClearActualGroup();
}

TEST_F(UnreachableTest, OneShotReadWaitsOneTimeout) {
  driver_core driver(false);
  add_group(driver, true);
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(driver.getWRName(kSerials[1]).has_value());
  EXPECT_LT(seconds_since(start), 3.0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(recorded(driver.GetErrors()),
            (std::vector<RecordedError>{{"::connect() failed:", "connection", "Connection::connect",
                                         loopback_host(online_ports_[1]), 167}}));
  driver.ClearActualGroup();
}

TEST_F(UnreachableTest, BreakEndsTheConnectWaitAtOnce) {
  driver_core driver(false);
  add_group(driver, true);
  driver.setTimeout(30);
  std::thread breaker([&driver] {
    std::this_thread::sleep_for(300ms);
    driver.BreakDownload();
  });
  const auto start = std::chrono::steady_clock::now();
  driver.downloadData();
  const double took = seconds_since(start);
  breaker.join();
  EXPECT_LT(took, 2.0);
  // A pass broken off while it connects has nothing to report, and keeps the rows of the
  // inverters that answered meanwhile.
  EXPECT_TRUE(driver.GetErrors().empty());
  for (int k : {0, 2}) {
    const auto rows = driver.DetailDataDownload(kSerials[k]);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), std::size_t{kRows});
  }
  driver.setTimeout(1);
  driver.ClearActualGroup();
}

}  // namespace
}  // namespace quor_reliability
