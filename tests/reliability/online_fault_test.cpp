// Faults of one inverter's online protocol server against a group of three through the public
// interface: exactly the error entries of the failing exchanges, the other inverters' values
// unchanged, and no descriptor left open.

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
using quor_inverter_driver::Table;
using quor_sim::Fault;
using quor_test::RecordedError;

const char* const kSerials[3] = {"SN-A", "SN-B", "SN-C"};

struct OnlineFault {
  const char* name;
  int command;  // the exchange that misbehaves once (status 0x57, total 0x45, day 0x9D, set 0x43)
  quor_sim::Misbehaviour m;
  bool refused;  // nobody listens on the faulty inverter's online port
  std::vector<std::pair<std::string, std::int32_t>> errors;  // function and line, in order
  const char* message;  // of the first entry; the others are send failures
};

void PrintTo(const OnlineFault& f, std::ostream* os) {
  *os << f.name;
}

std::optional<Table> without_time(std::optional<Table> t) {
  if (t) t->erase("timestamp");
  return t;
}

class OnlineFaultTest : public testing::TestWithParam<OnlineFault> {};

TEST_P(OnlineFaultTest, OnlyTheFaultyInverterSuffers) {
  const OnlineFault& fault = GetParam();
  quor_test::ScopedTimeZone tz("UTC");
  driver_core::InitializeWinsock();
  const int fds_before = quor_test::open_fd_count();
  {
    std::vector<std::unique_ptr<quor_sim::OnlineServer>> servers;
    std::vector<std::uint16_t> ports;
    for (int k = 0; k < 3; ++k) {
      servers.push_back(std::make_unique<quor_sim::OnlineServer>());
      servers.back()->set_values(constant_values(k));
      ASSERT_TRUE(servers.back()->listening());
      ports.push_back(servers.back()->port());
    }
    if (fault.refused) {
      servers[1].reset();
      ports[1] = refused_port();
    }
    driver_core driver(false);
    driver.setTimeout(1);
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(driver.AddInverterToActualGroup(
          inverter(kSerials[k], static_cast<std::uint16_t>(k + 1), ports[k])));
    }

    // A healthy read first: the values every later read must reproduce.
    driver.ClearErrors();
    EXPECT_EQ(driver.ConnectOnline(), !fault.refused);
    EXPECT_TRUE(driver.downloadOnlineData() || fault.refused);
    std::vector<std::optional<Table>> reference;
    for (const char* sn : kSerials)
      reference.push_back(without_time(driver.getOnlineDetailData(sn)));
    ASSERT_TRUE(reference[0] && reference[2]);

    std::vector<RecordedError> expected;
    if (fault.refused) {
      // Only the connect of ConnectOnline: the next read holds off for 60 s without a new try.
      expected.push_back({"::connect() failed:", "connection", "Connection::connect",
                          loopback_host(ports[1]), 167});
    } else {
      driver.ClearErrors();
      servers[1]->misbehave(fault.command, fault.m, 1);
      driver.downloadOnlineData();
      for (const auto& [fun, line] : fault.errors) {
        expected.push_back({expected.empty() ? fault.message : "::send() failed: ", "connection",
                            fun, loopback_host(ports[1]), line});
      }
    }
    EXPECT_EQ(recorded(driver.GetErrors()), expected);
    for (int k : {0, 2}) {
      EXPECT_EQ(without_time(driver.getOnlineDetailData(kSerials[k])), reference[k]) << k;
    }
    driver.DisConnectOnline();
    driver.ClearActualGroup();
  }
  // Sockets of both sides are closed once the servers are gone.
  EXPECT_EQ(quor_test::open_fd_count(), fds_before);
}

constexpr const char* kWait = "MomentConnection::wait_for_answer_with_timeout";

INSTANTIATE_TEST_SUITE_P(
    Faults, OnlineFaultTest,
    testing::Values(OnlineFault{"Refused", 0, {}, true, {}, ""},
                    OnlineFault{"StatusTooShort",
                                0x57,
                                {Fault::kShort, 0ms, 0},
                                false,
                                {{"MomentConnection::getStatus", 461}},
                                "::recv failed: "},
                    OnlineFault{"TotalEnergyTooLong",
                                0x45,
                                {Fault::kLong, 0ms, 0},
                                false,
                                {{"MomentConnection::getGesamtenergie", 490}},
                                "::recv failed: "},
                    // The late answer is dropped before the next request, which then succeeds.
                    OnlineFault{"DayEnergyLate",
                                0x9D,
                                {Fault::kLate, 1500ms, 0},
                                false,
                                {{kWait, 361}},
                                "::select timeout: "},
                    OnlineFault{"ValueSetSplit",
                                0x43,
                                {Fault::kSplit, 300ms, 0},
                                false,
                                {{"MomentConnection::getSSL", 574}},
                                "::recv failed: "},
                    // After the reset every further request of the read fails to send.
                    OnlineFault{"StatusReset",
                                0x57,
                                {Fault::kReset, 0ms, 0},
                                false,
                                {{"MomentConnection::getStatus", 461},
                                 {"MomentConnection::getGesamtenergie", 479},
                                 {"MomentConnection::getTagesenergie", 506},
                                 {"MomentConnection::getSSL", 546}},
                                "::recv failed: "}),
    [](const testing::TestParamInfo<OnlineFault>& p) { return p.param.name; });

}  // namespace
}  // namespace quor_reliability
