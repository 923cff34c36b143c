// quor-inverter run as a process against simulated web servers of this process that misbehave:
// the plain error lines, and what a Ctrl-C does to a download's verdict.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <thread>

#include "sim/plant.h"
#include "sim/web_server.h"
#include "tests/tool/tool_process.h"
#include "tests/tool/tool_test_support.h"

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "test-password";
const std::vector<std::string> kEnv = {"PV_PASSWORD=" + kPassword, "TZ=UTC"};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A day of logs of one simulated inverter as its web server serves it now.
quor_sim::LogFile day_of_logs() {
  TimeZone tz("UTC");
  quor_sim::PlantInverterConfig config = quor_sim::plant_inverters(quor_sim::PlantOptions{})[0];
  return quor_sim::plant_log(config, std::time(nullptr), 1);
}

// Web servers of this process, each an inverter of the inventory it writes.
class Servers {
 public:
  quor_sim::WebServer& add(const std::string& serial, const std::string& password) {
    servers_.push_back(std::make_unique<quor_sim::WebServer>("pv", password));
    quor_sim::WebServer& s = *servers_.back();
    s.set_log(log_);
    EXPECT_TRUE(s.start());
    lines_ += line(serial, s.port());
    return s;
  }
  void add_unreachable(const std::string& serial, std::uint16_t port) {
    lines_ += line(serial, port);
  }
  std::string inventory(const TempFolder& dir) const {
    std::string path = dir.file("plant.txt");
    write_text(path, lines_);
    return path;
  }

 private:
  static std::string line(const std::string& serial, std::uint16_t port) {
    // The online port is never used by a download.
    return "127.0.0.1 " + std::to_string(port) + " " + std::to_string(port) + " 1 pv " + serial +
           " env:PV_PASSWORD\n";
  }

  quor_sim::LogFile log_ = day_of_logs();
  std::vector<std::unique_ptr<quor_sim::WebServer>> servers_;
  std::string lines_;
};

std::string where(std::uint16_t port) {
  return " (127.0.0.1:" + std::to_string(port) + "): ";
}

// One plain line per problem and inverter, however often the passes repeated the report; the
// library's entries only with --verbose.
TEST(ToolErrors, PlainLinePerProblemAndInverter) {
  TempFolder dir;
  Servers servers;
  servers.add("GOOD", kPassword);
  quor_sim::WebServer& wrong = servers.add("WRONGPW", "another-password");
  quor_sim::WebServer& cut = servers.add("CUT", kPassword);
  cut.set_behaviour(quor_sim::Behaviour::close_after(20));  // in the HTTP header
  quor_sim::WebServer& wide = servers.add("WIDE", kPassword);
  wide.set_answer("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x') + "\r\n");
  std::uint16_t dead = free_loopback_port();
  servers.add_unreachable("DEAD", dead);
  std::string inventory = servers.inventory(dir);

  for (bool verbose : {false, true}) {
    std::vector<std::string> args = {"download", "--inventory", inventory, "--timeout", "1"};
    if (verbose) args.push_back("--verbose");
    ToolRun r = run_tool(args, kEnv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string want[] = {
        "error: WRONGPW" + where(wrong.port()) + "wrong user or password (HTTP 401)\n",
        "error: CUT" + where(cut.port()) + "answer ended before the log data\n",
        "error: WIDE" + where(wide.port()) + "line longer than 4095 bytes\n",
        "error: DEAD" + where(dead) + "could not connect",
    };
    for (const std::string& line : want) EXPECT_EQ(count_of(r.err, line), 1u) << line << r.err;
    // The missing header after the refused status line is no problem of its own.
    EXPECT_EQ(count_of(r.err, "error: "), 4u) << r.err;
    EXPECT_EQ(count_of(r.err, "driver: Fehler im HTTP-header: HTTP/1.0 401 Unauthorized ["),
              verbose ? 1u : 0u)
        << r.err;
  }
}

// Inverters that all refuse the login did answer: each is named with what went wrong.
TEST(ToolErrors, EveryInverterRefusingTheLoginIsSaidSo) {
  TempFolder dir;
  Servers servers;
  quor_sim::WebServer& a = servers.add("FIRST", "another-password");
  quor_sim::WebServer& b = servers.add("SECOND", "yet-another-password");
  std::string inventory = servers.inventory(dir);
  ToolRun r = run_tool({"download", "--inventory", inventory, "--timeout", "1"}, kEnv);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(
      count_of(r.err, "error: FIRST" + where(a.port()) + "wrong user or password (HTTP 401)\n"), 1u)
      << r.err;
  EXPECT_EQ(
      count_of(r.err, "error: SECOND" + where(b.port()) + "wrong user or password (HTTP 401)\n"),
      1u)
      << r.err;
  EXPECT_EQ(count_of(r.err, "refused the login: wrong user or password\n"), 1u) << r.err;
  EXPECT_FALSE(count_of(r.err, "answered")) << r.err;
  // Only the lines above: no internal entry of the library without --verbose.
  EXPECT_EQ(count_of(r.err, "error: "), 3u) << r.err;
}

// Complete means every answer was read to its end without an error: a Ctrl-C after the last line
// of the download's first pass changes nothing, one in the middle of an answer breaks it off.
TEST(ToolErrors, CtrlCBreaksOffOnlyWhatWasStillComing) {
  const quor_sim::Behaviour hold{{}, {}, std::nullopt, quor_sim::Behaviour::End::hold};
  struct Case {
    const char* what;
    quor_sim::Behaviour first;  // check pass and the download's first pass
    std::size_t signal_after;   // requests
    int exit_code;
  } cases[] = {
      // The first pass reads the whole answer; the repetition pass then waits on a server that
      // sends everything again but keeps the connection open, and the Ctrl-C comes there.
      {"after the last line", {}, 3, 0},
      {"in the middle", quor_sim::Behaviour::slow(256, 20ms), 2, 1},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    Servers servers;
    quor_sim::WebServer& s = servers.add("S1", kPassword);
    s.set_behaviour(c.first);
    ToolProcess p({"download", "--inventory", servers.inventory(dir), "--timeout", "1"}, kEnv);
    // The first request is the check pass, the second the download.
    ASSERT_TRUE(s.wait_for_requests(2, 10s)) << c.what;
    if (c.signal_after > 2) s.set_behaviour(hold);
    ASSERT_TRUE(s.wait_for_requests(c.signal_after, 10s)) << c.what;
    std::this_thread::sleep_for(500ms);
    p.send(SIGINT);
    ASSERT_TRUE(p.wait(20s)) << c.what;
    EXPECT_EQ(p.exit_code(), c.exit_code) << c.what << "\n" << p.err();
    EXPECT_EQ(count_of(p.err(), "note: download broken off"), c.exit_code == 0 ? 0u : 1u)
        << c.what << "\n"
        << p.err();
    EXPECT_GT(count_of(p.out(), "\ndetail,S1,"), 0u) << c.what;
  }
}

}  // namespace
}  // namespace quor_tool_test
