// The password never leaves the library in a readable form: not in the error list, the debug log,
// a dump, or the output of the command-line tool, whatever goes wrong.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "connection/http_connection.h"
#include "download/do_download.h"
#include "error_list/error_list.h"
#include "quor_inverter_driver/driver_core.h"
#include "sim/web_server.h"
#include "sim_group.h"
#include "test_support.h"

namespace quor_reliability {
namespace {

using quor_inverter_driver::driver_core;

std::string base64(const std::string& text) {
  std::vector<char> out(4 * text.size() / 3 + 8);
  EXPECT_TRUE(quor_inverter_driver::encode(text.c_str(), out.data(), out.size()));
  return out.data();
}

// Every form in which the password could leak.
std::vector<std::string> secret_forms(const std::string& password) {
  return {password, base64(password), base64(std::string(kUser) + ":" + password)};
}

void expect_clean(const std::string& where, const std::string& text, const std::string& password) {
  for (const std::string& form : secret_forms(password)) {
    EXPECT_EQ(text.find(form), std::string::npos) << where << " holds \"" << form << "\":\n"
                                                  << text;
  }
}

struct Failure {
  const char* name;
  bool refused = false;
  std::optional<quor_sim::Behaviour> behaviour;
  std::string password = kPassword;  // the driver's; the server always expects kPassword
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

class SecretsTest : public testing::TestWithParam<Failure> {};

// Runs the tool against the inventory; its standard output and error together.
std::string run_tool(const std::string& args, const std::string& password) {
  ::setenv("QUOR_RELIABILITY_PASSWORD", password.c_str(), 1);
  std::string out;
  if (FILE* p = ::popen((std::string(QUOR_TOOL_PATH) + " " + args + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    // 0, 1 or 2 (complete, incomplete, nothing delivered), never a crash.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 2) << status << "\n" << out;
  }
  ::unsetenv("QUOR_RELIABILITY_PASSWORD");
  return out;
}

TEST_P(SecretsTest, PasswordStaysOutOfEveryOutput) {
  const Failure& f = GetParam();
  quor_test::ScopedTimeZone tz("UTC");
  quor_test::ScopedLogFolder log_folder;
  driver_core::InitializeWinsock();

  quor_sim::WebServer server(kUser, kPassword);
  server.set_log(constant_log(3, 0));
  if (f.behaviour) server.set_behaviour(*f.behaviour);
  ASSERT_TRUE(server.start());
  const std::uint16_t port = f.refused ? refused_port() : server.port();
  if (f.refused) server.stop();

  // The public interface in debug mode: check pass, download, errors, log file.
  {
    driver_core driver(true);
    driver.setTimeout(1);
    ASSERT_TRUE(driver.AddInverterToActualGroup(inverter("SN-A", port, 1, f.password)));
    driver.Connect();
    driver.downloadData();
    std::string errors;
    for (const auto& e : driver.GetErrors()) {
      errors += e.message + "|" + e.host + "|" + e.code_fun + "|" + e.codefile + "\n";
    }
    expect_clean("the error list", errors, f.password);
    std::ostringstream listed;
    quor_inverter_driver::show_errors(listed);
    expect_clean("the printed error list", listed.str(), f.password);
    driver.Disconnect();
    const std::string log = log_folder.read_log();
    EXPECT_NE(log, "");  // the log was written, so it was looked at
    expect_clean("the debug log", log, f.password);
    driver.ClearErrors();
  }

  // The engine's dump after the same download.
  {
    quor_inverter_driver::DoDownload dl;
    dl.addWR("127.0.0.1", port, 1, 1, "SN-A", kUser, f.password, 1);
    dl.lade(0, 1, false, 0);
    std::ostringstream dump;
    dl.show_all_info(dump);
    EXPECT_NE(dump.str().find("Passwort"), std::string::npos);
    expect_clean("the dump", dump.str(), f.password);
    quor_inverter_driver::clear_errors();
  }

#ifdef QUOR_TOOL_PATH
  // The tool takes the password from the environment and must not print it.
  quor_test::TempDir dir;
  const std::string inventory = dir.path() + "/inventory";
  {
    FILE* out = std::fopen(inventory.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fprintf(out, "127.0.0.1 %u 1 1 %s SN-A env:QUOR_RELIABILITY_PASSWORD\n", port, kUser);
    std::fclose(out);
  }
  const std::string out = run_tool("download --timeout 1 --inventory " + inventory, f.password);
  EXPECT_NE(out, "");
  if (std::getenv("QUOR_SHOW_TOOL_OUTPUT") != nullptr) std::cerr << out;
  expect_clean("the tool's download output", out, f.password);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SecretsTest,
    testing::Values(Failure{"Success", false, std::nullopt},  // nothing fails
                    Failure{"WrongCredentials", false, std::nullopt, "Falsch-0815x"},
                    // 39 bytes with user name and colon: does not fit the request
                    Failure{"OverLongCredentials", false, std::nullopt,
                            std::string(kPassword) + "-0123456789abcdefghij"},
                    Failure{"Refused", true, std::nullopt},
                    Failure{"ServerResets", false, quor_sim::Behaviour::reset_after(30)}),
    [](const testing::TestParamInfo<Failure>& p) { return p.param.name; });

}  // namespace
}  // namespace quor_reliability
