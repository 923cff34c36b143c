#ifndef QUOR_TESTS_ONLINE_FIXTURE_H_
#define QUOR_TESTS_ONLINE_FIXTURE_H_

// Shared set-up of the online tests: socket layer started, error list cleared, simulated
// inverters on loopback, and a check that no test leaves a descriptor open.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error_list/error_list.h"
#include "quor_inverter_driver/driver_core.h"
#include "sim/online_server.h"
#include "test_support.h"

namespace quor_test {

inline constexpr std::chrono::milliseconds kWait{1000};

inline std::string loopback(std::uint16_t port) {
  return "127.0.0.1 - " + std::to_string(port);
}

class OnlineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quor_inverter_driver::driver_core::InitializeWinsock());
    quor_inverter_driver::clear_errors();
    fds_before_ = open_fd_count();
  }
  void TearDown() override {
    Release();
    sims_.clear();
    refusing_.clear();
    quor_inverter_driver::clear_errors();
    EXPECT_EQ(open_fd_count(), fds_before_) << "a socket was left open";
  }
  // Drops whatever client objects the test fixture holds, before the descriptors are counted.
  virtual void Release() {}

  quor_sim::OnlineServer& add_sim() {
    sims_.push_back(std::make_unique<quor_sim::OnlineServer>());
    EXPECT_TRUE(sims_.back()->listening());
    return *sims_.back();
  }
  quor_sim::OnlineServer& sim(std::size_t i = 0) { return *sims_.at(i); }
  // Adds an inverter with this online port to `core`, with a web port of its own so that the
  // group takes it.
  void add_inverter(quor_inverter_driver::driver_core& core, std::uint16_t online_port,
                    const std::string& serial) {
    quor_inverter_driver::InverterData d;
    d.host = "127.0.0.1";
    d.http_port = static_cast<std::uint16_t>(8000 + next_http_port_++);
    d.online_port = online_port;
    d.addr = 1;
    d.serialnumber = serial;
    ASSERT_TRUE(core.AddInverterToActualGroup(d));
  }
  // A loopback port on which nobody listens: connecting to it is refused at once. The port stays
  // bound until the end of the test, so no simulator (of this or a parallel test) can take it.
  std::uint16_t refused_port() { return refusing_.emplace_back().port(); }

 private:
  int fds_before_ = 0;
  int next_http_port_ = 0;
  std::vector<std::unique_ptr<quor_sim::OnlineServer>> sims_;
  std::vector<RefusingPort> refusing_;
};

}  // namespace quor_test

#endif  // QUOR_TESTS_ONLINE_FIXTURE_H_
