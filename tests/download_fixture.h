#ifndef QUOR_TESTS_DOWNLOAD_FIXTURE_H_
#define QUOR_TESTS_DOWNLOAD_FIXTURE_H_

// Shared pieces of the download tests: simulated web servers on loopback and a descriptor check.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "error_list/error_list.h"
#include "sim/log_file.h"
#include "sim/sim_socket.h"
#include "sim/web_server.h"
#include "test_support.h"

namespace quor_inverter_driver::download_test {

using quor_test::loopback_host;
using quor_test::open_fd_count;
using quor_test::recorded_errors;
using quor_test::RecordedError;

// Number of lines of `log` that contain `what`.
inline int count_lines(const std::string& log, const std::string& what) {
  int n = 0;
  for (std::size_t pos = log.find(what); pos != std::string::npos; pos = log.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Connection::WinsockStartup());
    clear_errors();
    fds_before_ = open_fd_count();
  }
  void TearDown() override {
    servers_.clear();
    refusing_.clear();
    clear_errors();
    // Every socket of the client is closed once the servers are gone.
    EXPECT_EQ(open_fd_count(), fds_before_);
  }

  quor_sim::WebServer& add_server(const std::string& user = "user",
                                  const std::string& password = "secret") {
    servers_.push_back(std::make_unique<quor_sim::WebServer>(user, password));
    EXPECT_TRUE(servers_.back()->start());
    return *servers_.back();
  }

  // A loopback port on which nobody listens, reserved until the end of the test.
  std::uint16_t closed_port() { return refusing_.emplace_back().port(); }

  std::vector<std::unique_ptr<quor_sim::WebServer>> servers_;
  std::vector<quor_test::RefusingPort> refusing_;
  int fds_before_ = 0;
};

}  // namespace quor_inverter_driver::download_test

#endif  // QUOR_TESTS_DOWNLOAD_FIXTURE_H_
