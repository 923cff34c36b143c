// The online read of a group runs the inverters side by side: slow answers cost the group the
// time of one inverter, silent inverters one timeout per exchange together, and the reports and
// console lines come in group order as from inverters read one after the other.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor_inverter_driver/driver_core.h"
#include "sim/online_server.h"
#include "sim_group.h"
#include "test_support.h"

namespace quor_reliability {
namespace {

using namespace std::chrono_literals;
using quor_inverter_driver::driver_core;
using quor_test::RecordedError;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class OnlineGroupTest : public testing::Test {
 protected:
  void SetUp() override {
    driver_core::InitializeWinsock();
    fds_before_ = quor_test::open_fd_count();
  }
  void TearDown() override {
    servers_.clear();
    EXPECT_EQ(quor_test::open_fd_count(), fds_before_);
  }
  // Four inverters, each answering after `delay`; `silent` of them (the first ones) not at all.
  void start(driver_core& driver, std::chrono::milliseconds delay, int silent) {
    for (int k = 0; k < 4; ++k) {
      servers_.push_back(std::make_unique<quor_sim::OnlineServer>());
      servers_.back()->set_values(constant_values(k));
      if (k < silent) {
        servers_.back()->misbehave(quor_sim::kAnyCommand, {quor_sim::Fault::kSilent});
      } else if (delay.count() > 0) {
        servers_.back()->misbehave(quor_sim::kAnyCommand, {quor_sim::Fault::kLate, delay});
      }
      ASSERT_TRUE(servers_.back()->listening());
      ASSERT_TRUE(driver.AddInverterToActualGroup(inverter(
          "SN-" + std::to_string(k), static_cast<std::uint16_t>(k + 1), servers_.back()->port())));
    }
    driver.setTimeout(1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(driver.ConnectOnline());
    testing::internal::GetCapturedStdout();
    driver.ClearErrors();
  }

  std::vector<std::unique_ptr<quor_sim::OnlineServer>> servers_;
  int fds_before_ = 0;
};

TEST_F(OnlineGroupTest, SlowAnswersCostTheGroupTheTimeOfOneInverter) {
  driver_core driver(false);
  start(driver, 0ms, 0);
  auto tables = [&driver] {
    std::vector<std::optional<quor_inverter_driver::Table>> out;
    for (int k = 0; k < 4; ++k) {
      auto t = driver.getOnlineDetailData("SN-" + std::to_string(k));
      if (t) t->erase("timestamp");
      out.push_back(std::move(t));
    }
    return out;
  };
  ASSERT_TRUE(driver.downloadOnlineData());
  const auto reference = tables();
  for (auto& s : servers_) s->misbehave(quor_sim::kAnyCommand, {quor_sim::Fault::kLate, 250ms});
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(driver.downloadOnlineData());
  // One after the other: 4 inverters x 4 exchanges x 250 ms = 4 s.
  EXPECT_LT(seconds_since(begin), 2.5);
  EXPECT_EQ(tables(), reference);
  EXPECT_TRUE(driver.GetErrors().empty());
  driver.DisConnectOnline();
}

TEST_F(OnlineGroupTest, SilentInvertersCostOneTimeoutPerExchangeTogether) {
  driver_core driver(false);
  start(driver, 0ms, 3);
  const auto begin = std::chrono::steady_clock::now();
  driver.downloadOnlineData();
  // One after the other: 3 silent inverters x 4 exchanges x 1 s = 12 s.
  EXPECT_LT(seconds_since(begin), 7.0);
  // The four timeouts of each silent inverter, inverter by inverter in group order.
  std::vector<RecordedError> expected;
  for (int k = 0; k < 3; ++k) {
    for (int exchange = 0; exchange < 4; ++exchange) {
      expected.push_back({"::select timeout: ", "connection",
                          "MomentConnection::wait_for_answer_with_timeout",
                          loopback_host(servers_[static_cast<std::size_t>(k)]->port()), 361});
    }
  }
  EXPECT_EQ(recorded(driver.GetErrors()), expected);
  EXPECT_TRUE(driver.getOnlineDetailData("SN-3").has_value());
  driver.DisConnectOnline();
}

}  // namespace
}  // namespace quor_reliability
