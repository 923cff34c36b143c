// quor-inverter serve run as a process against simulated inverters in this process, on loopback:
// its JSON API and metrics against the library's own tables, its database against download --db,
// its access rules, its answers to bad requests, and its dashboard in a headless browser.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <tuple>
#include <sstream>
#include <quor_inverter_driver/driver_core.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/log_file.h"
#include "sim/online_server.h"
#include "sim/web_server.h"
#include "tests/tool/postgres_server.h"
#include "tests/tool/serve_api_shape.h"
#include "tests/tool/tool_process.h"
#include "tests/tool/tool_test_support.h"

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace qid = quor_inverter_driver;

const std::string kPassword = "serve-test-password";
const std::string kToken = "tok-3f9a1c77e2d04b58";  // searched for in every output
// TZ=UTC makes the tool's local days the same days that utc_date() computes in this process. The
// password variable is the one that inventory_line() names, and its value is the one the simulated
// web servers are built with.
const std::vector<std::string> kEnv = {"QUOR_SIM_PASSWORD=" + kPassword, "TZ=UTC"};
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPromtool = "/usr/bin/promtool";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Checks the condition before the deadline, so one that already holds passes with any timeout. The
// deadline is looked at only between checks: a condition that makes a slow request can run past it
// by the length of that request. The steady clock keeps changes of the wall clock out of the wait.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Online values that tell the inverters apart; the second one reports a fault.
quor_sim::OnlineValues fixed_values(int base) {
  quor_sim::OnlineValues v;
  v.name = "Roof <" + std::to_string(base) + "> \"&\"";  // markup in a name must stay text
  v.status = static_cast<std::int8_t>(20 + base);
  v.fault_flag = base == 2 ? 1 : 0;
  v.fault_code = static_cast<std::int16_t>(base == 2 ? 17 : 0);
  v.total_energy = 40000 + base;
  v.day_energy = 12345 + 1000 * base;
  std::array<double, 18> physical{};
  for (int input = 0; input < 3; ++input) {
    // Each input fills three slots from 0 on and each phase three slots from 9 on, with voltage,
    // current and power in turn. For base 2 and input 1 that gives 321 V, 5.5 A and 901 W on the
    // DC side, and 233 V, 4.25 A and 541 W on the AC side. Figures that differ by slot make a
    // mixed-up input, phase or quantity show in the comparisons.
    physical[3 * input] = 300 + 10 * base + input;  // DC V
    physical[3 * input + 1] = 2.5 + base + input;   // DC A
    physical[3 * input + 2] = 700 + 100 * base + input;
    physical[9 + 3 * input] = 230 + base + input;  // AC V
    physical[9 + 3 * input + 1] = 3.25 + input;    // AC A
    physical[9 + 3 * input + 2] = 500 + 20 * base + input;
  }
  v.raw = quor_sim::raw_values(physical);
  return v;
}

// A log of rows every 600 s, day and night, from three days before today's midnight (UTC) to
// now, all with the same values. Row times come from the inverter's clock and the time of the
// download, so they move with every download by the seconds since the log was made. The
// normalization splits each row between two grid times by those seconds and rounds each part;
// powers that are multiples of 600 W split into whole watts for any split, so the normalized rows
// stay the same, but for the very first one, which lacks a row before it. With `nights`, there are
// rows only from 06:00 to 18:00.
quor_sim::LogFile constant_log(int base, std::int64_t now, bool nights = false) {
  constexpr std::int32_t kClock = 50'000'000;
  quor_sim::LogFile log;
  log.inverter_number = base;
  log.current_time = kClock;
  // Takes the last UTC midnight, goes back three days and adds 300 s, so rows lie at 00:05, 00:15
  // and so on, 144 to a whole day. With nights set, the first row of a day is therefore at 06:05
  // and the last one at 17:55.
  std::int64_t first = now - now % 86400 - 3 * 86400 + 300;
  for (std::int64_t t = first; t <= now; t += 600) {
    if (nights && (t % 86400 < 6 * 3600 || t % 86400 > 18 * 3600)) continue;
    quor_sim::LogRow r;
    // Row times count on the inverter's own clock, which stands at kClock when the wall clock
    // shows now. A row that is 600 s old gets 50,000,000 - 600 = 49,999,400, and the reader turns
    // it back into wall time from the clock's current value.
    r.time = static_cast<std::int32_t>(kClock - (now - t));
    for (int k = 0; k < 3; ++k) {
      r.dc[k] = {360.0, 1500.0 + 100 * base, 600 * (base + k), 38, 1};
      r.ac[k] = {240.0, 1800.0 + 100 * base, 600 * base, 41};
    }
    r.ac_f = 50;
    r.ac_s = 28;
    r.total_e = 10000 * base;
    log.rows.push_back(r);
  }
  return log;
}

// Builds one inventory line for a simulated inverter on loopback. The last field names an
// environment variable instead of holding the password, so a process that reads this inventory
// needs QUOR_SIM_PASSWORD in its environment, as kEnv provides it.
std::string inventory_line(std::uint16_t web, std::uint16_t online, int address,
                           const std::string& serial) {
  return "127.0.0.1 " + std::to_string(web) + " " + std::to_string(online) + " " +
         std::to_string(address) + " pv " + serial + " env:QUOR_SIM_PASSWORD\n";
}

// A running `serve` and the port it listens on.
struct Service {
  std::unique_ptr<ToolProcess> process;
  int port = 0;
};

Service start_serve(const std::vector<std::string>& args,
                    const std::vector<std::string>& env = kEnv) {
  Service s;
  // Port 0 lets the system choose, so services started by several tests do not collide. The chosen
  // port is learnt from the first line of output. When no line comes within 20 s, or a different
  // one, port stays 0; the process is kept in either case so that the caller can show its error
  // output. Callers must therefore check the port before they send a request.
  std::vector<std::string> all = {"serve", "--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  s.process = std::make_unique<ToolProcess>(all, env);
  if (!s.process->wait_for_lines(1, 20s)) return s;
  const std::string prefix = "listening on http://127.0.0.1:";
  const std::string& out = s.process->out();
  if (out.rfind(prefix, 0) == 0) s.port = std::stoi(out.substr(prefix.size()));
  return s;
}

httplib::Result get(int port, const std::string& path, const httplib::Headers& headers = {}) {
  // Each call makes a client and so a connection of its own, which keeps requests independent of
  // what an earlier one left behind. The result is empty when no answer came at all, so it has to
  // be tested before its status is read.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  return client.Get(path.c_str(), headers);
}

json get_json(int port, const std::string& path) {
  auto r = get(port, path);
  // An answer other than 200, or none, gives a null value. A body that is not JSON gives a
  // discarded value rather than an exception, since parsing runs with exceptions off. Neither is
  // an object, so is_object() tells a usable answer from both.
  if (!r || r->status != 200) return json();
  return json::parse(r->body, nullptr, false);
}

// A blocking socket connected to 127.0.0.1:port, or -1.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server ends the connection within `wait_ms` (what it sends before is dropped).
bool closed_after_poll(int fd, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so that the deadline is checked often. Data that arrives is read
    // and dropped, because unread bytes would keep poll returning at once and hide the end of the
    // stream behind them.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // A read of 0 bytes is an orderly end, and an error such as a reset also means that the
    // connection is gone. EAGAIN and EINTR say nothing about the peer, so the wait goes on.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// Reads one answer (its head and the body its Content-Length announces) from a connection;
// `rest` keeps what came after it. What was read when the connection ended or `wait` ran out.
std::string read_answer(int fd, std::string& rest, std::chrono::milliseconds wait = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // What is buffered is examined before the socket is, because an earlier read may already have
    // brought this whole answer along. With the head ending at byte 100 and a Content-Length of
    // 50, the answer is complete at 100 + 4 + 50 = 154 bytes; bytes beyond that stay in rest for
    // the next call. Without a Content-Length the answer ends with its head.
    const std::size_t head_end = rest.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      std::istringstream head(rest.substr(0, head_end));
      for (std::string line; std::getline(head, line);) {
        // The lines still carry the carriage return that getline leaves. stoul skips the blank
        // after the colon and stops at the first character that is no digit, so neither needs
        // trimming.
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
          length = std::stoul(line.substr(15));
      }
      if (rest.size() >= head_end + 4 + length) {
        std::string answer = rest.substr(0, head_end + 4 + length);
        rest.erase(0, answer.size());
        return answer;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  // Hands over whatever came and empties the buffer, so that a partial answer is not taken for the
  // start of the next one. When nothing came, the result is empty and status_of() turns it into 0.
  return std::exchange(rest, std::string());
}

// Sends raw bytes and returns the whole answer (empty when none came).
std::string raw_answer(int port, const std::string& request) {
  const int fd = connect_to(port);
  std::string rest;
  if (fd < 0) return rest;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of a large request, hence the loop. MSG_NOSIGNAL matters because the
    // server closes some of these connections early: without it, writing to a closed connection
    // would raise SIGPIPE and end the whole test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may stop reading an oversized request
    sent += static_cast<std::size_t>(n);
  }
  std::string answer = read_answer(fd, rest);
  close(fd);
  return answer;
}

int status_of(const std::string& answer) {
  // The status code follows the nine characters of "HTTP/1.1 ", so it occupies positions 9 to 11
  // and the text must be at least 12 long. Anything else, an empty answer included, counts as
  // status 0.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Sends raw bytes and returns the answer's status code (0 when none came).
int raw_status(int port, const std::string& request) {
  return status_of(raw_answer(port, request));
}

// The figures of one local day of one serial number, as a reader of the database gets them.
struct DayFigures {
  int rows = 0;
  double peak_w = 0;
  std::int64_t peak_time = 0;
  double day_yield = 0;
  bool operator==(const DayFigures&) const = default;
};
using DayKey = std::pair<std::string, std::string>;  // serial number, date

std::string utc_date(std::int64_t t) {
  std::time_t v = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&v, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Straight from the tables of a database that download --db wrote (TZ=UTC: days are UTC days).
std::map<DayKey, DayFigures> stored_days(const std::string& db) {
  std::map<DayKey, DayFigures> days;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Both tables have the columns read here, so one loop fills the map from both. The order by
    // serial number and time is what the loop body relies on: it makes the first row met the
    // earliest and the last one the newest of its day.
    for (const char* table : {"summary_rows", "detail_rows"}) {
      std::string sql = std::string("SELECT serialnumber, unix_time, power, day_yield FROM ") +
                        table + " ORDER BY serialnumber, unix_time";
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) break;
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string serial = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        std::int64_t t = sqlite3_column_int64(s, 1);
        DayFigures& d = days[{serial, utc_date(t)}];
        double power = sqlite3_column_double(s, 2);
        // The first row of a day is taken whatever its power, so a day of zeros still gets a peak
        // time. After that only a greater power replaces the peak, which leaves the earliest of
        // several equal ones. With the constant powers of constant_log() that choice decides the
        // peak time, so the service has to make the same one.
        if (d.rows++ == 0 || power > d.peak_w) {
          d.peak_w = power;
          d.peak_time = t;
        }
        // Overwritten by each row rather than added up: day_yield already counts from the start of
        // the day, so the newest row holds the day's figure.
        d.day_yield = sqlite3_column_double(s, 3);
      }
      sqlite3_finalize(s);
    }
  }
  // SQLite usually hands out a handle even when opening fails, and that handle has to be closed as
  // well; closing a null one does nothing.
  sqlite3_close(h);
  return days;
}

std::map<DayKey, DayFigures> api_days(const json& answer) {
  std::map<DayKey, DayFigures> days;
  // A failed request arrives here as something that is no object. An empty map then makes the
  // caller's comparison fail with a readable message, where indexing the value would throw.
  if (!answer.is_object()) return days;
  for (const json& d : answer["days"]) {
    days[{d["serial"], d["date"]}] =
        DayFigures{d["rows"], d["peak_w"], d["peak_time"], d["day_yield_kwh"]};
  }
  return days;
}

// "name{labels}" -> value of every sample of an exposition text.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last blank of the line. Searching from the left would cut inside a
    // label, since a label value may hold blanks itself, as in name="Roof <1> ...". What stands
    // before that blank, labels included, becomes the key, so lookups must spell the labels in the
    // order the service writes them.
    std::size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return out;
}

// A JSON number as the page writes it (JavaScript's shortest form; whole numbers without ".0").
std::string number_text(const json& v) {
  // An integer 500 and a floating 500.0 both give 500, while 41.5 stays 41.5. The JSON library
  // writes whole floating numbers with .0 and JavaScript does not, so without the cut the searches
  // in the page would miss them.
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  std::string s = v.dump();
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

class ServeAgainstSimulator : public ::testing::Test {
 protected:
  // The whole suite shares two simulated inverters and one service, started once. Counters such as
  // the number of downloads therefore carry over from test to test, and a test that needs a fresh
  // event has to wait for a count beyond the present one. The simulators are set up before the
  // service because the inventory needs their ports.
  static void SetUpTestSuite() {
    zone_ = std::make_unique<TimeZone>("UTC");
    dir_ = std::make_unique<TempFolder>();
    std::string text;
    std::int64_t now = std::time(nullptr);
    for (int k = 1; k <= 2; ++k) {
      web_.push_back(std::make_unique<quor_sim::WebServer>("pv", kPassword));
      web_.back()->set_log(constant_log(k, now));
      ASSERT_TRUE(web_.back()->start());
      online_.push_back(std::make_unique<quor_sim::OnlineServer>());
      online_.back()->set_values(fixed_values(k));
      serials_.push_back("1002003" + std::to_string(k));
      text += inventory_line(web_.back()->port(), online_.back()->port(), k, serials_.back());
    }
    inventory_ = dir_->file("plant.txt");
    write_text(inventory_, text);
    // Short intervals, a poll each 0.2 s and a download each second, so that tests which wait for
    // the next one finish quickly.
    service_ = start_serve({"--inventory", inventory_, "--db", dir_->file("serve.sqlite"),
                            "--online-interval", "0.2", "--download-interval", "1", "--timeout",
                            "2", "--verbose"});
  }
  static void TearDownTestSuite() {
    // The service is stopped while the simulators still run, so that it has connections to end
    // properly; its messages about that are checked along with the exit code. Only then do the
    // simulators go, and after them the folder that holds its database and inventory.
    if (service_.process) {
      service_.process->send(SIGTERM);
      EXPECT_TRUE(service_.process->wait(10s)) << "serve did not stop";
      EXPECT_EQ(service_.process->exit_code(), 0) << service_.process->err();
      EXPECT_TRUE(contains(service_.process->err(), "Disconnected 127.0.0.1"));
      EXPECT_TRUE(contains(service_.process->err(), "stopped\n"));
    }
    service_ = Service{};
    online_.clear();
    web_.clear();
    dir_.reset();
    zone_.reset();
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running, so a service that did not start
    // gives one clear message per test, with its error output, instead of a row of failed
    // requests.
    ASSERT_NE(service_.port, 0) << "serve did not listen: " << service_.process->err();
    // Every inverter read once before anything is compared.
    ASSERT_TRUE(wait_until(
        [] {
          json o = get_json(service_.port, "/api/online");
          if (!o.is_object()) return false;
          for (const json& i : o["inverters"]) {
            if (!i["up"].get<bool>() || i["name"].get<std::string>().empty()) return false;
          }
          return true;
        },
        20s));
  }
  static int port() { return service_.port; }

  static std::unique_ptr<TimeZone> zone_;
  static std::unique_ptr<TempFolder> dir_;
  static std::vector<std::unique_ptr<quor_sim::WebServer>> web_;
  static std::vector<std::unique_ptr<quor_sim::OnlineServer>> online_;
  static std::vector<std::string> serials_;
  static std::string inventory_;
  static Service service_;
};

std::unique_ptr<TimeZone> ServeAgainstSimulator::zone_;
std::unique_ptr<TempFolder> ServeAgainstSimulator::dir_;
std::vector<std::unique_ptr<quor_sim::WebServer>> ServeAgainstSimulator::web_;
std::vector<std::unique_ptr<quor_sim::OnlineServer>> ServeAgainstSimulator::online_;
std::vector<std::string> ServeAgainstSimulator::serials_;
std::string ServeAgainstSimulator::inventory_;
Service ServeAgainstSimulator::service_;

qid::Table without_time(qid::Table t) {
  t.erase("timestamp");
  return t;
}

// Converts an object whose values are all strings into the map type the library's tables are
// compared as. A value of another type makes get throw, so a number that slipped in among the
// texts fails the test.
std::map<std::string, std::string> texts(const json& object) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object.items()) out[key] = value.get<std::string>();
  return out;
}

TEST_F(ServeAgainstSimulator, OnlineApiAndMetricsCarryTheLibrarysOnlineTables) {
  // The library's own reading of the same inverters. Their values do not change, so every poll
  // gives the same tables but for the time of the poll.
  qid::driver_core::InitializeWinsock();
  qid::driver_core driver(false);
  // Describes the same inverters as the inventory does: the address i + 1 is the k of
  // SetUpTestSuite(), and the ports come from the same simulators. A difference here would compare
  // the service with a reading of something else.
  for (std::size_t i = 0; i < serials_.size(); ++i) {
    qid::InverterData d;
    d.host = "127.0.0.1";
    d.http_port = web_[i]->port();
    d.online_port = online_[i]->port();
    d.addr = static_cast<std::uint8_t>(i + 1);
    d.serialnumber = serials_[i];
    ASSERT_TRUE(driver.AddInverterToActualGroup(d));
  }
  ASSERT_TRUE(driver.ConnectOnline());
  ASSERT_TRUE(driver.downloadOnlineData());

  json online = get_json(port(), "/api/online");
  ASSERT_TRUE(online.is_object());
  ASSERT_EQ(online["inverters"].size(), serials_.size());
  auto metrics = get(port(), "/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> sample = samples(metrics->body);
  for (std::size_t i = 0; i < serials_.size(); ++i) {
    const json& inv = online["inverters"][i];
    SCOPED_TRACE(serials_[i]);
    EXPECT_EQ(inv["serial"], serials_[i]);
    auto table = driver.getOnlineDetailData(serials_[i]);
    auto event = driver.getOnlineStatus(serials_[i]);
    ASSERT_TRUE(table && event);
    std::map<std::string, std::string> served = texts(inv["values"]);
    EXPECT_EQ(without_time(served), without_time(*table));
    // The time itself cannot be compared, as the two readings were made at different moments. Its
    // length can: a date and time down to the second, such as 2026-06-21 12:40:00, has 19
    // characters.
    EXPECT_EQ(served["timestamp"].size(), 19u);
    EXPECT_EQ(inv["event_type"], event->m_szEventType);
    EXPECT_EQ(inv["status"], event->m_szEvent);
    EXPECT_EQ(inv["error_code"], event->m_szStoercode);
    EXPECT_EQ(inv["total_energy"], driver.getGesamtenergie(serials_[i]));
    EXPECT_EQ(inv["name"], fixed_values(static_cast<int>(i) + 1).name);

    std::string labels = "{serial=\"" + serials_[i] + "\"";
    // Pairs a metric with the entry of the online table that it must equal. The table's entry is
    // text, so it goes through stod, and the comparison is exact: the metric may not be rounded
    // differently from the text. Inputs and phases with different numbers are picked so that a
    // swap of labels would show.
    struct Metric {
      std::string series;
      std::string key;
    } checks[] = {
        {"quor_inverter_power_watts" + labels + "}", "power"},
        {"quor_inverter_day_yield_kwh" + labels + "}", "day_yield"},
        {"quor_inverter_dc_voltage_volts" + labels + ",input=\"1\"}", "dc1_voltage"},
        {"quor_inverter_dc_current_amperes" + labels + ",input=\"3\"}", "dc3_current"},
        {"quor_inverter_ac_power_watts" + labels + ",phase=\"1\"}", "ac1_power"},
        {"quor_inverter_ac_voltage_volts" + labels + ",phase=\"2\"}", "ac2_voltage"},
        {"quor_inverter_status" + labels + "}", "status"},
        {"quor_inverter_fault_code" + labels + "}", "error_code"},
    };
    for (const Metric& m : checks) {
      // Checked before the value because operator[] on a map inserts a zero for a missing key. A
      // missing series would otherwise look like one that reports 0, which is a valid figure for
      // some of them.
      ASSERT_TRUE(sample.count(m.series)) << m.series << "\n" << metrics->body;
      EXPECT_EQ(sample[m.series], std::stod(served[m.key])) << m.series;
    }
    EXPECT_EQ(sample["quor_inverter_up" + labels + "}"], 1);
    // Quotes within a label value are escaped with a backslash in the exposition format, while
    // angle brackets and the ampersand stay as they are. For the first inverter the label reads
    // name="Roof <1> \"&\"".
    EXPECT_EQ(sample["quor_inverter_inverter_info" + labels + ",name=\"Roof <" +
                     std::to_string(i + 1) + "> \\\"&\\\"\",model=\"\"}"],
              1);
    EXPECT_EQ(sample["quor_inverter_energy_kwh_total" + labels + "}"],
              driver.getGesamtenergie(serials_[i]));
    EXPECT_EQ(sample["quor_inverter_poll_failures_total" + labels + "}"], 0);
  }
  auto group = driver.getOnlineSummaryData();
  ASSERT_TRUE(group);
  EXPECT_EQ(without_time(texts(online["group"])), without_time(*group));
  EXPECT_EQ(sample["quor_inverter_group_power_watts"], std::stod((*group)["power"]));
  EXPECT_GE(sample["quor_inverter_polls_total"], 1);
  EXPECT_GT(sample["quor_inverter_poll_duration_seconds"], 0);
  EXPECT_GT(sample["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(sample["process_open_fds"], 3);
  driver.DisConnectOnline();

  // The exposition as Prometheus' own checker sees it.
  ASSERT_TRUE(std::filesystem::exists(kPromtool))
      << kPromtool << " is missing: scripts/install-deps installs it (Debian package prometheus)";
  std::string file = dir_->file("metrics.txt");
  write_text(file, metrics->body);
  // promtool reads the metrics from its standard input, so a shell is used for the redirection.
  ToolProcess check("/bin/sh", {"-c", std::string(kPromtool) + " check metrics < " + file}, {});
  ASSERT_TRUE(check.wait(30s));
  EXPECT_EQ(check.exit_code(), 0) << check.out() << check.err();
}

TEST_F(ServeAgainstSimulator, ApiV1AnswersHaveTheirDocumentedShapeAndTheSameFigures) {
  // The series cases below expect points, and these exist only after a first download has stored
  // rows. Depending on the order in which the suite's tests run, this may be the first one to need
  // them.
  ASSERT_TRUE(wait_until(
      [] { return get_json(port(), "/api/v1/online")["download"]["count"].get<int>() >= 1; }, 30s));
  auto shapes = documented_shapes(std::string(QUOR_SOURCE_DIR) + "/docs/api.md");
  // Asked from the service instead of computed here, so that the date in the request is the day
  // the service itself regards as today.
  const std::string today = get_json(port(), "/api/v1/online")["today"];
  // One request, the heading in docs/api.md whose table describes the answer, and the expected
  // status. All errors share one heading, so a single table has to fit whichever parameter is at
  // fault, and also the case where none is.
  struct Case {
    std::string path;
    std::string section;
    int status;
    std::string parameter;  // of an error body
  } cases[] = {
      {"/api/v1/online", "GET /api/v1/online", 200, ""},
      {"/api/v1/errors", "GET /api/v1/errors", 200, ""},
      {"/api/v1/health", "GET /api/v1/health", 200, ""},
      {"/api/v1/days", "GET /api/v1/days?from=YYYY-MM-DD&to=YYYY-MM-DD", 200, ""},
      {"/api/v1/series?date=" + today, "GET /api/v1/series?date=YYYY-MM-DD", 200, ""},
      {"/api/v1/series?serial=" + serials_[1], "GET /api/v1/series?serial=SERIAL&date=YYYY-MM-DD",
       200, ""},
      {"/api/v1/days?from=2026-02-30", "Errors", 400, "from"},
      {"/api/v1/days?from=2026-01-10&to=2026-01-01", "Errors", 400, "from"},
      {"/api/v1/days?to=2020-01-01&to=2020-01-02", "Errors", 400, "to"},
      {"/api/v1/online?verbose=1", "Errors", 400, "verbose"},
      {"/api/v1/series?serial=nobody", "Errors", 404, "serial"},
      {"/api/v1/nothing", "Errors", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(port(), c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    json answer = json::parse(r->body, nullptr, false);
    // A heading that does not exist in the document gives an empty shape through operator[], and
    // shape_errors() reports that as "no documented shape". Renaming a heading therefore fails
    // here rather than passing with nothing compared. Printing the list of differences shows all
    // of them in one run.
    EXPECT_EQ(shape_errors(answer, shapes[c.section]), std::vector<std::string>{}) << r->body;
    if (c.status != 200) {
      // An error that concerns no parameter must still carry the field, with null as its value; an
      // empty parameter in the table above stands for that.
      EXPECT_EQ(answer["parameter"], c.parameter.empty() ? json() : json(c.parameter));
    }
    if (c.path.find("series") != std::string::npos && c.status == 200) {
      EXPECT_FALSE(answer["points"].empty()) << "today has stored rows";
    }
  }
  // The typed figures are the numbers the library's tables write.
  json old = get_json(port(), "/api/online");
  json now = get_json(port(), "/api/v1/online");
  // The older route gives the library's texts and /api/v1 gives numbers. Both are fetched one
  // after the other, possibly from different polls, which does no harm because the simulated
  // values stand still.
  for (std::size_t i = 0; i < serials_.size(); ++i) {
    SCOPED_TRACE(serials_[i]);
    const json& typed = now["inverters"][i];
    const json& texts = old["inverters"][i]["values"];
    EXPECT_EQ(typed["power_w"].get<double>(), std::stod(texts["power"].get<std::string>()));
    EXPECT_EQ(typed["dc"][2]["current_a"].get<double>(),
              std::stod(texts["dc3_current"].get<std::string>()));
    EXPECT_EQ(typed["status_code"].get<int>(), std::stoi(texts["status"].get<std::string>()));
    // Index 1 is the inverter built with fixed_values(2), the one with a fault. The totals are
    // 40000 plus the base, so index 0 has 40001 and index 1 has 40002.
    EXPECT_EQ(typed["event"], i == 1 ? "FAIL" : "INFO");
    EXPECT_EQ(typed["total_energy_kwh"], 40001 + static_cast<int>(i));
  }
}

TEST_F(ServeAgainstSimulator, ScheduledDownloadsStoreWhatDownloadDbStores) {
  // The service's downloads after the first begin at local midnight of the newest stored day.
  ASSERT_TRUE(wait_until(
      [] { return get_json(port(), "/api/online")["download"]["count"].get<int>() >= 2; }, 30s));
  json online = get_json(port(), "/api/online");
  ASSERT_TRUE(online["download"]["last_from"].is_number());
  // With TZ=UTC a local midnight is a multiple of 86400 seconds, so the remainder shows whether
  // the download began on a day's boundary.
  EXPECT_EQ(online["download"]["last_from"].get<std::int64_t>() % 86400, 0) << online.dump();
  EXPECT_GT(online["download"]["rows_total"].get<int>(), 100);

  // The same logs through download --db, after one more download of the service.
  std::string db = dir_->file("download.sqlite");
  ToolRun r = run_tool({"download", "--inventory", inventory_, "--db", db, "--output", "/dev/null",
                        "--timeout", "2"},
                       kEnv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int done = get_json(port(), "/api/online")["download"]["count"];
  ASSERT_TRUE(wait_until(
      [&] { return get_json(port(), "/api/online")["download"]["count"].get<int>() > done; }, 20s));
  std::map<DayKey, DayFigures> want = stored_days(db);
  ASSERT_FALSE(want.empty());
  // The map is sorted by serial number and then by date, so its first key has the earliest day of
  // the first series. The latest day has to be searched through all keys; comparing the dates as
  // text is enough, as YYYY-MM-DD sorts in the order of time.
  std::string from = want.begin()->first.second;
  std::string to = from;
  for (const auto& [key, figures] : want) to = std::max(to, key.second);
  std::map<DayKey, DayFigures> got =
      api_days(get_json(port(), "/api/days?from=" + from + "&to=" + to));
  // The log's first day begins with a row that depends on the time of the download.
  std::erase_if(want, [&](const auto& d) { return d.first.second == from; });
  std::erase_if(got, [&](const auto& d) { return d.first.second == from; });
  // The log reaches from three days ago to today, and the first of these dates was just dropped.
  // Three dates for two inverters and for the plant as a whole make 3 * (2 + 1) = 9 entries at
  // least.
  EXPECT_GE(want.size(), 3 * (serials_.size() + 1)) << "three whole days, and today";
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [key, figures] : want) {
    SCOPED_TRACE(key.first + " " + key.second);
    // Looked up before the figures are read, since operator[] would insert an empty entry and four
    // misleading differences would follow. Together with the equal sizes above, this shows that
    // both maps have the same keys.
    ASSERT_TRUE(got.count(key));
    EXPECT_EQ(got[key].rows, figures.rows);
    EXPECT_EQ(got[key].peak_w, figures.peak_w);
    EXPECT_EQ(got[key].peak_time, figures.peak_time);
    EXPECT_EQ(got[key].day_yield, figures.day_yield);
  }
  for (const std::string& serial : serials_) {
    EXPECT_TRUE(std::any_of(want.begin(), want.end(),
                            [&](const auto& d) { return d.first.first == serial; }));
  }

  auto metrics = samples(get(port(), "/metrics")->body);
  EXPECT_GE(metrics["quor_inverter_downloads_total"], 2);
  EXPECT_GT(metrics["quor_inverter_download_rows_total"], 100);
  EXPECT_GT(metrics["quor_inverter_last_download_timestamp_seconds"],
            static_cast<double>(std::time(nullptr) - 60));
}

TEST_F(ServeAgainstSimulator, BadRequestsGetAShortClientErrorAndTheServiceGoesOn) {
  const std::string host = "Host: 127.0.0.1\r\n";
  // Requests are written out byte by byte because an HTTP client library would refuse to send many
  // of them or would repair them. Status 0 stands for a connection closed without an answer. The
  // span of days counts both ends: from 2025-01-01 to 2026-02-04 it is 365 + 31 + 4 = 400 and
  // allowed, and one day more is refused. Cases marked as control show that the neighbouring valid
  // request still passes.
  struct Case {
    std::string request;
    int status;
    std::string text;  // part of the body; empty: not checked
  } cases[] = {
      {"NONSENSE\r\n\r\n", 0, ""},  // no request line at all: closed without an answer
      {"GET /\r\n\r\n", 400, ""},   // no version
      {"GET /api/days?from=2026-02-30 HTTP/1.1\r\n" + host + "\r\n", 400,
       "from must be a date YYYY-MM-DD"},
      {"GET /api/days?from=2026-01-10&to=2026-01-01 HTTP/1.1\r\n" + host + "\r\n", 400,
       "from must not be after to"},
      {"GET /api/days?from=2020-01-01&to=2026-01-01 HTTP/1.1\r\n" + host + "\r\n", 400,
       "at most 400 days at a time"},
      {"GET /api/days?from=2025-01-01&to=2026-02-05 HTTP/1.1\r\n" + host + "\r\n", 400,
       "at most 400 days at a time"},  // 401 days
      {"GET /api/days?from=2025-01-01&to=2026-02-04 HTTP/1.1\r\n" + host + "\r\n", 200,
       "\"days\":["},  // control: 400 days
      {"GET /api/days?to=yesterday HTTP/1.1\r\n" + host + "\r\n", 400, "to must be a date"},
      {"GET /api/days?from=2026-01-01&from=2026-01-02 HTTP/1.1\r\n" + host + "\r\n", 400,
       "given twice"},
      {"GET /api/online?verbose=1 HTTP/1.1\r\n" + host + "\r\n", 400, "unknown parameter"},
      {"GET /api/series?date=2026-1-1 HTTP/1.1\r\n" + host + "\r\n", 400, "date must be a date"},
      {"GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404, "404 Not Found"},
      // A name that a foreign page rebound to loopback.
      {"GET /api/online HTTP/1.1\r\nHost: rebound.example:8080\r\n\r\n", 403, ""},
      {"GET /api/online HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 200, ""},  // control
      {"GET /api/online HTTP/1.0\r\n\r\n", 400, ""},                          // no Host
      {"GET /api/online HTTP/1.1\r\nHost:\r\n\r\n", 400, ""},                 // an empty one
      {"GET /api/online HTTP/1.1\r\n" + host + "Host: rebound.example\r\n\r\n", 400, ""},
      {"OPTIONS /api/online HTTP/1.1\r\n" + host + "\r\n", 405, ""},
      {"DELETE /api/online HTTP/1.1\r\n" + host + "\r\n", 405, ""},
      {"TRACE / HTTP/1.1\r\n" + host + "\r\n", 405, ""},
      // Ranges are not served: every answer is whole and small, never cut into many parts.
      {"GET /dashboard.js HTTP/1.1\r\n" + host + "Range: bytes=0-,0-,0-\r\n\r\n", 200, ""},
      {"GET /dashboard.js HTTP/1.1\r\n" + host + "Range: bytes=0-9\r\n\r\n", 200, ""},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, ""},
      {"POST /api/online HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" +
           std::string(100000, 'x'),
       405, ""},  // refused before its body is read
      {"GET /api/online HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" +
           std::string(100000, 'x'),
       413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(raw_status(port(), c.request), c.status);
    if (c.text.empty()) continue;
    // Cuts the path out of the request line: it starts after the four characters of "GET " and
    // ends before " HTTP/". The cases that name a text are all GET requests, so this holds where
    // it is used. The second request, made through the client library, is there to read the body.
    std::string path = c.request.substr(4, c.request.find(" HTTP/") - 4);
    auto r = get(port(), path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(contains(r->body, c.text)) << r->body;
    EXPECT_LT(r->body.size(), 200u);
  }
  // A chunked body that never ends is refused at its head and the connection closed: the
  // sender's writes fail long before the 64 MiB it offers are sent.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head =
        "POST /api/online HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    std::size_t sent = 0;
    // Offers 1024 chunks of 0x10000 = 65536 bytes, 64 MiB together, and stops at the first sign
    // that the server takes no more. The poll with its limit of 2 s also ends the loop when the
    // peer neither reads nor closes, where a blocking send would hang.
    for (int i = 0; i < 1024; ++i) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Some bytes count as sent although the server did not read them, because the kernel's socket
    // buffers on both sides accept them. The bound of 16 MiB leaves room for that and is still a
    // quarter of what was offered.
    EXPECT_LT(sent, 16u << 20) << "the server read the body";
    close(fd);
  }
  // A header line longer than the server reads.
  int long_header =
      raw_status(port(), "GET /api/online HTTP/1.1\r\nX-Pad: " + std::string(20000, 'b') + "\r\n" +
                             host + "\r\n");
  EXPECT_EQ(long_header, 400);
  // A few connections that send nothing do not hold up the others.
  std::vector<int> idle;
  // These connections are opened and left silent, so a service that dealt with one connection
  // after another would be stuck on them. The request that follows must be answered within 2 s
  // while they are still open.
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port()));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    idle.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  auto r = get(port(), "/api/online");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Closed ahead of the assertions, because a failed ASSERT leaves the test at once and would
  // leave the sockets open for the tests after it.
  for (int fd : idle) close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(json::parse(r->body, nullptr, false).is_object());
}

// The value of a header in an answer's head, or "" (the name without regard to case).
std::string answer_header(const std::string& answer, const std::string& name) {
  std::istringstream head(answer.substr(0, answer.find("\r\n\r\n")));
  for (std::string line; std::getline(head, line);) {
    // The colon must follow the name directly, so asking for Content-Type does not find a longer
    // name that begins the same way. Testing the length first keeps the index within the line.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      const std::size_t v = line.find_first_not_of(' ', name.size() + 1);
      // Cuts off the carriage return that getline leaves. In "Connection: close" the value begins
      // at position 12 and its last letter is at 16, so 17 - 12 = 5 characters are taken.
      return v == std::string::npos ? "" : line.substr(v, line.find_last_not_of("\r") + 1 - v);
    }
  }
  return "";
}

TEST_F(ServeAgainstSimulator, RefusalsOfTheFrontAreShortJsonObjects) {
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /api/days?from=2026-02-30 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /api/online HTTP/1.0\r\n\r\n", 400},  // no Host
      {"GET /api/online HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403},
      {"DELETE /api/online HTTP/1.1\r\n" + host + "\r\n", 405},
      {"GET /api/online HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n", 413},
      {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const std::string answer = raw_answer(port(), c.request);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(answer_header(answer, "Content-Type"), "application/json");
    const std::string body = answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4));
    const json j = json::parse(body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << body;
    // The only member is error, with a text that is not empty. This differs from the errors of
    // /api/v1, which are checked against the documented table and carry the parameter as well.
    EXPECT_EQ(j.size(), 1u) << body;
    EXPECT_TRUE(j.contains("error") && j["error"].is_string() &&
                !j["error"].get<std::string>().empty())
        << body;
    EXPECT_LT(body.size(), 200u);
  }
}

TEST_F(ServeAgainstSimulator, ARequestDrippedByteByByteIsCutOffAtItsDeadline) {
  // Each sends a byte a second, well within the idle timeout: one its head, one the body it
  // announced. Both are cut off once the request is 10 s old, and the service answers others.
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string starts[] = {
      "GET /metrics HTTP/1.1\r\n" + host + "X-Slow: ",
      "GET /metrics HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n",
  };
  std::vector<int> fds;
  // Seconds from the start until each connection was found closed; 0 means that it is still open.
  // The loop ends when no zero is left, or after 16 s, and a connection still held then fails the
  // lower bound below with its 0.
  std::vector<double> cut_after;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& s : starts) {
    fds.push_back(connect_to(port()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(send(fds.back(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    cut_after.push_back(0);
  }
  while (std::chrono::steady_clock::now() - start < 16s &&
         std::count(cut_after.begin(), cut_after.end(), 0.0) > 0) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (cut_after[i] > 0) continue;
      // Waiting up to a second for the close also sets the pace of the bytes, so no separate sleep
      // is needed. A send that fails counts as closed too, since the server may have ended the
      // connection while the other one was being watched.
      if (send(fds[i], "s", 1, MSG_NOSIGNAL) != 1 || closed_after_poll(fds[i], 1000)) {
        cut_after[i] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    // Asked in each round, while the slow requests are pending, to show that they do not keep
    // others from being served.
    auto r = get(port(), "/metrics");
    EXPECT_TRUE(r && r->status == 200);
  }
  for (int fd : fds) close(fd);
  for (double t : cut_after) {
    // The deadline is 10 s. A close is noticed only when the connection has its turn, and each
    // turn can last a second, so the measured time may lie somewhat above it; hence the wider
    // margin on the upper side.
    EXPECT_GT(t, 9.0) << "cut off before its deadline";
    EXPECT_LT(t, 12.5) << "held after its deadline";
  }
}

TEST_F(ServeAgainstSimulator, AKeptAliveConnectionServesAHundredRequestsThenCloses) {
  const int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/errors HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string rest;
  for (int i = 1; i <= 100; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The same buffer is passed each time, so bytes read beyond one answer are kept for the next.
    // Were they dropped, the following answer would seem to start in its middle.
    const std::string answer = read_answer(fd, rest);
    ASSERT_EQ(status_of(answer), 200);
    // HTTP/1.1 keeps a connection open unless told otherwise, so the first 99 answers have no
    // Connection header at all. The hundredth announces the close, which lets a client know not to
    // send another request on it.
    EXPECT_EQ(answer_header(answer, "Connection"), i == 100 ? "close" : "");
  }
  EXPECT_TRUE(closed_after_poll(fd, 2000)) << "the connection stayed open";
  close(fd);
}

// Headless Chromium as the existing tests start it; --enable-logging puts the page's console
// on standard error, where the tests look for it.
class Browser {
 public:
  // The profile is a temporary folder of this object, so no state of another run gets in and
  // successive pages of one test share it. The virtual time budget makes Chromium run the page's
  // timers ahead, up to 5000 ms of page time, before it writes the DOM or the picture; scripts
  // that fetch data get to finish that way.
  Browser() {
    flags_ = {"--headless",
              "--disable-gpu",
              "--disable-quic",
              "--no-first-run",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--disable-dev-shm-usage",
              "--hide-scrollbars",
              "--enable-logging=stderr",
              "--v=0",
              "--user-data-dir=" + profile_.path(),
              "--virtual-time-budget=5000"};
    if (geteuid() == 0) flags_.push_back("--no-sandbox");  // the sandbox refuses to run as root
  }
  // Runs Chromium on `url` with `extra` flags to its end.
  std::unique_ptr<ToolProcess> run(const std::string& url, std::vector<std::string> extra) {
    std::vector<std::string> args = flags_;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    // The address goes last, after the common flags and those of the call. Failures are reported
    // with EXPECT because ASSERT cannot be used in a function that returns a value; the process is
    // returned either way, so the caller still sees what was printed.
    auto p = std::make_unique<ToolProcess>(kChromium, args, kEnv);
    EXPECT_TRUE(p->wait(90s)) << "chromium did not finish";
    EXPECT_EQ(p->exit_code(), 0) << p->err();
    return p;
  }
  std::string dom(const std::string& url, int width, int height,
                  std::vector<std::string> extra = {}) {
    // The size decides which layout the page takes, so it is given with each call and is not among
    // the common flags.
    extra.push_back("--window-size=" + std::to_string(width) + "," + std::to_string(height));
    extra.push_back("--dump-dom");
    auto p = run(url, extra);
    // Every console message of the page is a fault: the page writes none of its own.
    EXPECT_FALSE(contains(p->err(), ":CONSOLE")) << p->err();
    return p->out();
  }
  void screenshot(const std::string& url, int width, int height, const std::string& png) {
    run(url, {"--window-size=" + std::to_string(width) + "," + std::to_string(height),
              "--screenshot=" + png});
    std::string bytes = read_text(png);
    ASSERT_GT(bytes.size(), 24u) << png;
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // Reads four bytes as a big-endian number. The casts to unsigned char matter: a plain char of
    // 0x80 or more could be negative and would spoil the higher bytes. In a PNG file the 8 bytes
    // of signature, 4 of chunk length and 4 of chunk type come before the width, hence offset 16;
    // more than 24 bytes were asked for above, so the reads stay within the file.
    auto be32 = [&](std::size_t at) {
      return (static_cast<unsigned char>(bytes[at]) << 24) |
             (static_cast<unsigned char>(bytes[at + 1]) << 16) |
             (static_cast<unsigned char>(bytes[at + 2]) << 8) |
             static_cast<unsigned char>(bytes[at + 3]);
    };
    EXPECT_EQ(be32(16), width);  // the IHDR width
  }

 private:
  TempFolder profile_;
  std::vector<std::string> flags_;
};

// The page's own check of itself, on its root element: what went wrong and what it asked of
// another origin.
void expect_clean_page(const std::string& page, const std::string& view) {
  // The quotes are part of what is searched for: an attribute that is present but empty passes,
  // while one with text in it or a missing one fails. The view must match whole for the same
  // reason. Only the first 600 characters are printed, as the root element stands at the
  // beginning.
  EXPECT_TRUE(contains(page, "data-problems=\"\"")) << page.substr(0, 600);
  EXPECT_TRUE(contains(page, "data-foreign=\"\"")) << page.substr(0, 600);
  EXPECT_TRUE(contains(page, "data-ready=\"" + view + "\"")) << page.substr(0, 600);
}

TEST_F(ServeAgainstSimulator, DashboardShowsEveryInverterInABrowser) {
  ASSERT_TRUE(std::filesystem::exists(kChromium))
      << kChromium << " is missing: scripts/install-deps installs it (Debian package chromium)";
  json online = get_json(port(), "/api/v1/online");
  ASSERT_TRUE(online.is_object());
  Browser browser;
  const std::string page =
      browser.dom("http://127.0.0.1:" + std::to_string(port()) + "/", 1280, 900);
  expect_clean_page(page, "overview today");
  for (const json& inv : online["inverters"]) {
    std::string serial = inv["serial"];
    std::string power = number_text(inv["power_w"]);
    SCOPED_TRACE(serial);
    std::size_t row = page.find("<tr class=\"up\" data-serial=\"" + serial + "\">");
    ASSERT_NE(row, std::string::npos) << page;
    // Limits the search to this inverter's row. In the whole page a figure of the other inverter,
    // or of the plant, could satisfy the checks.
    std::string cells = page.substr(row, page.find("</tr>", row) - row);
    EXPECT_TRUE(contains(cells, "<span class=\"serial\">" + serial + "</span>")) << cells;
    EXPECT_TRUE(
        contains(cells, "data-field=\"power_w\" data-value=\"" + power + "\">" + power + " W</td>"))
        << cells;
    // The name's markup characters arrive as text.
    EXPECT_TRUE(contains(cells, "&lt;")) << cells;
    // The simulated name of the first inverter contains <1>. Finding that unescaped would mean the
    // name had been inserted as markup and not as text.
    EXPECT_FALSE(contains(cells, "<1>")) << cells;
  }
  EXPECT_TRUE(contains(page, "data-field=\"event\" data-value=\"FAIL\">FAIL</td>"));
  EXPECT_TRUE(contains(page, "data-field=\"error_code\" data-value=\"17\">17</td>"));
  // Today's charts were drawn from the API once today has rows.
  json today = get_json(port(), "/api/v1/series");
  // The line and the points must be present together or absent together, so the check holds as
  // well when no download has stored rows for today yet.
  EXPECT_EQ(contains(page, "class=\"line power\""), !today["points"].empty()) << today.dump();
}

// Every match of `pattern` in `text`, its first group (or the whole match).
std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  // The expression needs a name of its own because the iterators keep a pointer to it; a temporary
  // would be gone before the loop begins.
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it).size() > 1 ? (*it)[1].str() : (*it)[0].str());
  }
  return out;
}

// The element with this id and the text it holds.
std::string text_of(const std::string& page, const std::string& id) {
  // Finds the attribute, goes to the end of that tag and takes the text up to the next tag. An
  // element with children thus gives only the text before its first child. Character references
  // such as &lt; are returned as they stand in the page.
  const std::size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const std::size_t begin = page.find('>', at) + 1;
  return page.substr(begin, page.find('<', begin) - begin);
}

// The part of a page from the element with this id to the end of its list.
std::string section_of(const std::string& page, const std::string& id) {
  // Ends at the first closing ul after the id, so the element must not contain a nested list. A
  // missing id gives an empty text, in which the callers then find nothing.
  const std::size_t at = page.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</ul>", at) - at);
}

// A finding as the page marks its line and as the API has it.
std::string finding_key(const json& f) {
  // Joins the serial number, kind, input and both days with blanks. A finding without an input
  // keeps an empty place, so two blanks follow its kind. shown_findings() builds the same text
  // from the attributes of the page, so a change to one of the two must be made in the other.
  return f["serial"].get<std::string>() + " " + f["kind"].get<std::string>() + " " +
         (f["input"].is_null() ? "" : std::to_string(f["input"].get<int>())) + " " +
         f["first_day"].get<std::string>() + " " + f["last_day"].get<std::string>();
}
std::set<std::string> shown_findings(const std::string& list) {
  std::set<std::string> out;
  // Expects the attributes in exactly this order. A line of the page written differently is not
  // matched, and it then shows up as a missing finding when the sets are compared.
  const std::regex re(
      "<li class=\"finding\" data-serial=\"([^\"]*)\" data-kind=\"([^\"]*)\" "
      "data-input=\"([^\"]*)\" data-first=\"([^\"]*)\" data-last=\"([^\"]*)\">");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str() +
               " " + (*it)[5].str());
  }
  return out;
}

// Falls back to the serial number both for an inverter without a name and for a serial number that
// the list does not have.
std::string name_of(const json& online, const json& serial) {
  for (const json& i : online["inverters"]) {
    if (i["serial"] == serial)
      return i["name"].is_null() ? serial.get<std::string>() : i["name"].get<std::string>();
  }
  return serial;
}

// The health panel shows /api/v1/health: every finding as a line naming the inverter, the kind in
// words, the days and the evidence, and one heatmap cell per inverter and day with its share.
void expect_health_shown(const std::string& page, const json& health, const json& online) {
  const std::string list = section_of(page, "findings");
  std::set<std::string> want;
  for (const json& f : health["findings"]) {
    want.insert(finding_key(f));
    const std::string days =
        f["first_day"] == f["last_day"]
            ? f["first_day"].get<std::string>()
            : f["first_day"].get<std::string>() + " to " + f["last_day"].get<std::string>();
    const std::string who =
        f["serial"] == "group" ? std::string("the plant") : name_of(online, f["serial"]);
    EXPECT_TRUE(contains(list, ">" + who)) << who << "\n" << list;
    EXPECT_TRUE(contains(list, ", <span class=\"days\">" + days +
                                   "</span> · <span class=\"evidence\">" +
                                   f["evidence"].get<std::string>() + " ("))
        << f.dump() << "\n"
        << list;
  }
  // The loop above shows that each finding has its texts in the list. Comparing the sets adds the
  // other direction: a line for which the API has no finding fails as well.
  EXPECT_EQ(shown_findings(list), want) << list;
  // The simulated fault itself: inverter 2's input 2, from five days back (a day either side).
  bool dead = false;
  // The fault starts five days before 2026-06-21, which is 2026-06-16, so a first day from the
  // 15th to the 17th is accepted. The dates are compared as text, which works for this format. At
  // least one finding has to meet all the conditions at once.
  for (const json& f : health["findings"]) {
    dead = dead ||
           (f["serial"] == online["inverters"][1]["serial"] && f["kind"] == "dead_input" &&
            f["input"] == 2 && f["first_day"] >= "2026-06-15" && f["first_day"] <= "2026-06-17");
  }
  EXPECT_TRUE(dead) << health.dump();
  std::map<std::string, std::string> cells;
  // The groups are the shade, the optional mark of a finding, the serial number, the date and the
  // share. The shade is one of hm0 to hm4, or hmnone for a cell without a figure, and the check in
  // the loop ties hmnone to an empty value in both directions.
  const std::regex re(
      "<rect [^>]*class=\"cell (hm[0-4]|hmnone)( found)?\" data-serial=\"([^\"]+)\" "
      "data-date=\"([^\"]+)\" data-value=\"([^\"]*)\"");
  std::set<std::string> framed;  // the cells of a finding's days
  for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator();
       ++it) {
    const std::string key = (*it)[3].str() + " " + (*it)[4].str();
    cells[key] = (*it)[5].str();
    if ((*it)[2].matched) framed.insert(key);
    EXPECT_EQ((*it)[1] == "hmnone", (*it)[5].str().empty());
  }
  std::map<std::string, std::string> api;
  std::set<std::string> found;
  // Works out from the API alone which cells must exist, what value each has and which must be
  // framed. A day without a figure becomes an empty text, as in the page. A cell is framed when
  // its day lies within a finding of the same serial number, first and last day included; several
  // findings on one day still give one entry, as found is a set.
  for (const json& row : health["heatmap"]) {
    for (const json& d : row["days"]) {
      const std::string key = row["serial"].get<std::string>() + " " + d["date"].get<std::string>();
      api[key] = d["relative_yield"].is_null() ? "" : number_text(d["relative_yield"]);
      for (const json& f : health["findings"]) {
        if (f["serial"] == row["serial"] && f["first_day"] <= d["date"] &&
            d["date"] <= f["last_day"])
          found.insert(key);
      }
    }
  }
  EXPECT_EQ(cells, api);
  EXPECT_EQ(framed, found);
  EXPECT_FALSE(found.empty());
  // Three inverters with 30 days each make 90 cells. Checking the number keeps the comparison
  // above from passing with a heatmap cut short on both sides.
  EXPECT_EQ(api.size(), 3u * 30u);
  EXPECT_TRUE(contains(page, "<span class=\"item\"><i class=\"hm0\"></i>under 50 %</span>"));
}

// A plant of three simulated inverters whose clocks stand still at 2026-06-21 12:40 in Berlin,
// the third unreachable, served by a `serve` whose clock stands still at the same instant; the
// dashboard at a desktop's and a phone's width in a headless browser.
TEST(ServeDashboard, ShowsTheApisFiguresAtDesktopAndPhoneWidth) {
  ASSERT_TRUE(std::filesystem::exists(kChromium))
      << kChromium << " is missing: scripts/install-deps installs it (Debian package chromium)";
  TimeZone zone("Europe/Berlin");
  TempFolder dir;
  // In seconds since 1970, 1,782,000,000 is midnight UTC of 2026-06-21, and the remaining 38,400 s
  // are 10 h 40 min, which is 12:40 in Berlin's summer time. It must stay equal to the --clock
  // given to the simulator, or the service would place the logs at other times than the ones
  // expected below.
  constexpr std::int64_t kNow = 1'782'038'400;  // 2026-06-21 12:40:00 +02:00
  const std::vector<std::string> env = {"QUOR_SIM_PASSWORD=" + kPassword, "TZ=Europe/Berlin"};
  const std::string ports = dir.file("ports.txt");
  // West's second DC input dead for the last five days: a finding for the health panel.
  ToolProcess sim({"simulate", "--inverters", "3", "--days", "40", "--clock", "2026-06-21 12:40:00",
                   "--unreachable", "1", "--fault", "2:dead-input=2@-5", "--ports-file", ports},
                  env);
  ASSERT_TRUE(sim.wait_for_lines(4, 20s)) << sim.err();
  // Waits until the file lists all three inverters, since it may exist before its last line is
  // written. The line break in the pattern makes each address count only at the start of a line.
  ASSERT_TRUE(wait_until(
      [&] {
        return std::filesystem::exists(ports) && all_matches(read_text(ports), "\n127").size() == 3;
      },
      5s));
  // The inventory's own names and what each inverter has.
  const char* fields[] = {" name=East model=QX-5000 dc_inputs=2 kwp=6.2", " name=West ac_phases=1",
                          " name=Garage"};
  std::istringstream lines(read_text(ports));
  std::string inventory;
  int k = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A line of the ports file already has the form of an inventory line, so the names and
    // properties are simply added at its end. They are given out by position: the first inverter
    // becomes East, the second West and the third Garage, which later checks rely on.
    inventory += line + fields[k++] + "\n";
  }
  ASSERT_EQ(k, 3);
  const std::string inv = dir.file("plant.txt");
  write_text(inv, inventory);
  std::vector<std::string> serve_env = env;
  // The preloaded library holds this process at the instant passed in QUOR_FIXED_CLOCK. With the
  // time standing still, the page can be compared with dates written out in full, and the API's
  // answers fetched once stay valid for all the pages loaded afterwards.
  serve_env.push_back(std::string("LD_PRELOAD=") + QUOR_FIXED_CLOCK_PATH);
  serve_env.push_back("QUOR_FIXED_CLOCK=" + std::to_string(kNow));
  serve_env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  Service service = start_serve({"--inventory", inv, "--db", dir.file("plant.sqlite"), "--plant",
                                 "Sunny Acres", "--timeout", "1"},
                                serve_env);
  ASSERT_NE(service.port, 0) << service.process->err();
  // All of this has to be ready before the answers are taken: one finished download, the two
  // reachable inverters up and a health check made. The pages are loaded later than the answers,
  // so anything still missing here could appear in one and not in the other.
  ASSERT_TRUE(wait_until(
      [&] {
        json o = get_json(service.port, "/api/v1/online");
        return o.is_object() && o["download"]["count"].get<int>() >= 1 &&
               o["group"]["inverters_up"].get<int>() == 2 &&
               !get_json(service.port, "/api/v1/health")["checked"].is_null();
      },
      60s))
      << service.process->err();
  const json online = get_json(service.port, "/api/v1/online");
  const json health = get_json(service.port, "/api/v1/health");
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port) + "/";
  Browser browser;

  for (auto [width, height, layout] : {std::tuple{1280, 900, "desktop"}, {390, 844, "phone"}}) {
    SCOPED_TRACE(layout);
    const std::string page = browser.dom(url, width, height);
    expect_clean_page(page, "overview today");
    EXPECT_TRUE(contains(page, std::string("data-layout=\"") + layout + "\""));
    EXPECT_TRUE(contains(page, "data-overflow=\"false\"")) << "the page is wider than the screen";
    const auto smallest = all_matches(page, "data-smallest-text=\"([0-9.]+)\"");
    ASSERT_EQ(smallest.size(), 1u);
    EXPECT_GE(std::stod(smallest[0]), 11) << "text below 11 px";
    EXPECT_TRUE(contains(page, "<title>Sunny Acres – quor-inverter</title>"));
    EXPECT_EQ(text_of(page, "plant"), "Sunny Acres");
    // The prefix "updated " has 8 characters and the time with its offset 26, together the 34 that
    // are compared. Anything the page adds after that is left open.
    EXPECT_EQ(text_of(page, "updated").substr(0, 34), "updated 2026-06-21 12:40:00 +02:00");

    // The plant's figures and each inverter's, as /api/v1/online has them, with their units.
    const json& g = online["group"];
    char kw[32];
    // The plant's power is shown in kilowatts with two decimals, so 4321 W reads 4.32 kW. The
    // data-value attribute keeps the exact watts, which the check after next looks for.
    std::snprintf(kw, sizeof kw, "%.2f kW", g["power_w"].get<double>() / 1000);
    EXPECT_EQ(text_of(page, "group-power"), kw);
    EXPECT_TRUE(contains(page, "data-value=\"" + number_text(g["power_w"]) + "\">" + kw));
    EXPECT_EQ(text_of(page, "group-yield"), number_text(g["day_yield_kwh"]) + " kWh");
    EXPECT_EQ(text_of(page, "group-up"), "2 of 3");
    for (const json& i : online["inverters"]) {
      const std::string serial = i["serial"];
      SCOPED_TRACE(serial);
      // The phone's card and the desktop's row; the other one is hidden by the style sheet.
      const std::string tag = std::string(layout) == "phone" ? "<li" : "<tr";
      const std::size_t at = page.find(tag + " class=\"" + (i["up"] ? "up" : "down") +
                                       "\" data-serial=\"" + serial + "\">");
      ASSERT_NE(at, std::string::npos) << page;
      const std::string item =
          page.substr(at, page.find(tag == "<li" ? "</li>" : "</tr>", at) - at);
      EXPECT_TRUE(contains(item, ">" + i["name"].get<std::string>() + "</a>")) << item;
      // An inverter that is down shows a dash, and its data-value is empty. A zero would be wrong
      // there, as it would look like a measured figure.
      const std::string power = i["up"] ? number_text(i["power_w"]) + " W" : std::string("–");
      EXPECT_TRUE(contains(item, "data-field=\"power_w\" data-value=\"" +
                                     (i["up"] ? number_text(i["power_w"]) : "") + "\">" + power +
                                     "<"))
          << item;
      if (i["up"]) {
        EXPECT_TRUE(contains(item, number_text(i["day_yield_kwh"]) + " kWh")) << item;
      }
    }
    // Units on every figure, and one time format, with its offset, everywhere.
    for (const auto& [field, suffix] :
         {std::pair{"power_w", " W"}, {"day_yield_kwh", " kWh"}, {"total_energy_kwh", " kWh"}}) {
      for (const std::string& shown : all_matches(
               page, std::string("data-field=\"") + field + "\" data-value=\"[^\"]*\">([^<]*)<")) {
        const std::size_t n = std::strlen(suffix);
        // A figure must be longer than its unit, so that a unit with no number before it does not
        // pass. The dash is the one text allowed without a unit.
        EXPECT_TRUE(shown == "–" ||
                    (shown.size() > n && shown.compare(shown.size() - n, n, suffix) == 0))
            << field << ": " << shown;
      }
    }
    // The pattern finds a date and time that is not followed by an offset: 2026-06-21 12:40:00
    // +02:00 does not match, the same without +02:00 does. The next line looks for dates with
    // slashes and for AM or PM, which a browser's own formatting could bring in.
    EXPECT_EQ(all_matches(page, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?! [+-]\d\d:\d\d))").size(), 0u);
    EXPECT_EQ(all_matches(page, R"(\d\d?/\d\d?/\d{4}|\d:\d\d:\d\d [AP]M)").size(), 0u);
    // The unreachable inverter's errors as plain lines naming it, with their time.
    EXPECT_FALSE(
        all_matches(page, R"(<li>2026-06-21 \d\d:\d\d:\d\d \+02:00 · Garage \(100123403\): [^<(]+)")
            .empty())
        << page;
    EXPECT_TRUE(contains(page, "class=\"line power\""));
    EXPECT_TRUE(contains(page, "class=\"line yield\""));
    expect_health_shown(page, health, online);
  }

  // The same pages seen over the DevTools protocol: what the page logged and asked for, and the
  // crosshair's tooltip in the middle of the power chart.
  for (auto [width, height] : {std::pair{1280, 900}, {390, 844}}) {
    SCOPED_TRACE(width);
    ToolProcess probe("/usr/bin/python3",
                      {std::string(QUOR_SOURCE_DIR) + "/tests/tool/dashboard_probe.py", kChromium,
                       url, std::to_string(width), std::to_string(height)},
                      env);
    ASSERT_TRUE(probe.wait(60s));
    ASSERT_EQ(probe.exit_code(), 0) << probe.err();
    const json seen = json::parse(probe.out(), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << probe.out();
    // Four lists from the probe's report, each of which has to be empty. An entry is printed with
    // its list's name, so the kind of trouble shows in the message.
    for (const char* none : {"console", "exceptions", "log", "failed"}) {
      EXPECT_TRUE(seen[none].empty()) << none << ": " << seen[none].dump();
    }
    EXPECT_GE(seen["requests"].size(), 5u);
    for (const json& r : seen["requests"]) {
      // The address must be a prefix of each request. It ends in a slash, so a different port
      // whose digits merely begin the same way would not pass.
      EXPECT_EQ(r.get<std::string>().rfind(url, 0), 0u) << "a request to another origin: " << r;
    }
    EXPECT_EQ(seen["crosshair"], "visible");
    // The heatmap's tooltip names the inverter and the day, with the share as a percentage.
    ASSERT_TRUE(seen["heat_cell"].is_array()) << probe.out();
    // The probe reports the cell it pointed at as serial number, date and share. The expected
    // tooltip is put together from these, with the share as a whole percentage: 0.873 becomes 87
    // %.
    const std::string shown_name = name_of(online, seen["heat_cell"][0]);
    char share[64];
    std::snprintf(share, sizeof share, "%.0f %%",
                  std::stod(seen["heat_cell"][2].get<std::string>()) * 100);
    // The newest cell is the last inverter's today: Garage, down.
    EXPECT_EQ(seen["heat_tip"], shown_name + " · " + seen["heat_cell"][1].get<std::string>() +
                                    "\nshare of its usual yield: " + share + "\ndown");
    EXPECT_TRUE(
        std::regex_match(seen["tip"].get<std::string>(),
                         std::regex(R"(2026-06-21 \d\d:\d\d \+02:00\nplant power: [0-9.]+ kW)")))
        << seen["tip"];
  }

  // The month's day yields and the year's month yields, as bars of the stored days.
  const json days = get_json(service.port, "/api/v1/days?from=2026-01-01&to=2026-12-31");
  std::map<std::string, double> june;
  std::map<std::string, double> months;
  for (const json& d : days["days"]) {
    // Only the plant's own rows are used. Adding those of the single inverters would count their
    // energy twice.
    if (d["serial"] != "group") continue;
    const std::string date = d["date"];
    if (date.compare(0, 7, "2026-06") == 0) june["2026-06-" + date.substr(8)] = d["day_yield_kwh"];
    months[date.substr(5, 2)] += d["day_yield_kwh"].get<double>();
  }
  // The log's 40 days end on 21 June and so reach back into May. That leaves up to 21 days for
  // June, and exactly two months for the year.
  ASSERT_GE(june.size(), 20u);
  ASSERT_EQ(months.size(), 2u) << "May and June";
  // Reads label and value of each bar. The values come from the data attribute and not from the
  // drawn height, so they can be compared with the API without knowing the chart's scale.
  auto bars = [](const std::string& page) {
    std::map<std::string, double> out;
    const std::regex re("<rect [^>]*class=\"bar\" data-label=\"([^\"]+)\" data-value=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator();
         ++it) {
      out[(*it)[1]] = std::stod((*it)[2]);
    }
    return out;
  };
  for (auto [width, height] : {std::pair{1280, 900}, {390, 844}}) {
    SCOPED_TRACE(width);
    const std::string month = browser.dom(url + "#/month/2026-06", width, height);
    expect_clean_page(month, "overview month");
    EXPECT_EQ(text_of(month, "bars-title"), "Day yields, Jun 2026");
    EXPECT_EQ(bars(month), june);
    const std::string year = browser.dom(url + "#/year/2026", width, height);
    expect_clean_page(year, "overview year");
    const auto shown = bars(year);
    ASSERT_EQ(shown.size(), 2u);
    // The bars of a month are single stored values and were compared exactly. Those of a year are
    // sums of many days, formed in the page and here separately, so a small difference from
    // rounding is allowed.
    EXPECT_NEAR(shown.at("May 2026"), months["05"], 0.0005);
    EXPECT_NEAR(shown.at("Jun 2026"), months["06"], 0.0005);
  }

  // A dark page where the system asks for one.
  EXPECT_TRUE(contains(browser.dom(url, 1280, 900), "data-background=\"rgb(243, 245, 248)\""));
  EXPECT_TRUE(contains(browser.dom(url, 390, 844, {"--force-dark-mode"}),
                       "data-background=\"rgb(18, 22, 28)\""));

  // The first inverter's page: its two inputs and three phases, now and over the day.
  const json& east = online["inverters"][0];
  for (auto [width, height] : {std::pair{1280, 900}, {390, 844}}) {
    SCOPED_TRACE(width);
    const std::string page =
        browser.dom(url + "#/inverter/" + east["serial"].get<std::string>(), width, height);
    expect_clean_page(page, "inverter");
    EXPECT_TRUE(contains(page, "data-overflow=\"false\""));
    EXPECT_EQ(text_of(page, "inv-name"), "East");
    EXPECT_TRUE(contains(text_of(page, "inv-ident"), "QX-5000 · 6.2 kWp"));
    EXPECT_EQ(all_matches(page, "<th>DC input \\d</th>").size(), 2u);
    EXPECT_EQ(all_matches(page, "<th>AC phase \\d</th>").size(), 3u);
    EXPECT_TRUE(contains(page, "data-value=\"" + number_text(east["dc"][1]["power_w"]) + "\">" +
                                   number_text(east["dc"][1]["power_w"]) + " W<"));
    // The counts follow from two lines for each input and each phase. East has two inputs and
    // three phases, so the second style is used by input 2 and phase 2, 2 + 2 = 4 lines, and the
    // third style by phase 3 alone, 2 lines.
    EXPECT_EQ(all_matches(page, "class=\"line s2\"").size(), 4u) << "input 2 and phase 2";
    EXPECT_EQ(all_matches(page, "class=\"line s3\"").size(), 2u) << "phase 3 only";
    EXPECT_GE(all_matches(page, "class=\"bar\"").size(), 20u) << "the last 30 days";
    ASSERT_FALSE(east["events"].empty());
    EXPECT_TRUE(contains(page, "<li class=\"event\">2026-06-21 12:40:00 +02:00 · " +
                                   east["events"].back()["status"].get<std::string>() + "</li>"))
        << page;
  }
  const std::string west_serial = online["inverters"][1]["serial"];
  const std::string west = browser.dom(url + "#/inverter/" + west_serial, 1280, 900);
  // The inventory gives West one AC phase and says nothing of its inputs, so the page has to show
  // three inputs and a single phase, the reverse of East's two and three.
  EXPECT_EQ(all_matches(west, "<th>DC input \\d</th>").size(), 3u);
  EXPECT_EQ(all_matches(west, "<th>AC phase \\d</th>").size(), 1u);
  // Its page lists its own findings, the dead input among them.
  std::set<std::string> west_findings;
  for (const json& f : health["findings"]) {
    if (f["serial"] == west_serial) west_findings.insert(finding_key(f));
  }
  // The same comparison as for the overview, with the API's findings reduced to this serial
  // number. A finding of another inverter on this page would make the sets differ.
  EXPECT_EQ(shown_findings(section_of(west, "inv-findings")), west_findings) << west;
  EXPECT_TRUE(
      contains(section_of(west, "inv-findings"), "<span class=\"kind\">dead DC input 2</span>"))
      << west;

  // Screenshots, kept where QUOR_SCREENSHOT_DIR says (the README's come from here).
  const char* keep = std::getenv("QUOR_SCREENSHOT_DIR");
  const std::string to = keep ? keep : dir.path();
  browser.screenshot(url, 1280, 900, to + "/serve-dashboard.png");
  browser.screenshot(url, 390, 844, to + "/serve-dashboard-phone.png");
  browser.screenshot(url + "#/inverter/" + east["serial"].get<std::string>(), 1280, 900,
                     to + "/serve-inverter.png");
  browser.screenshot(url + "#health", 1280, 900, to + "/serve-health.png");
  service.process->send(SIGTERM);
  EXPECT_TRUE(service.process->wait(10s));
  sim.send(SIGTERM);
  EXPECT_TRUE(sim.wait(10s));
}

// --- services of their own ---------------------------------------------------------------------

TEST(Serve, RefusesRemoteListenWithoutTokenAndBadOptionsAtStart) {
  TempFolder dir;
  std::string inv = dir.file("plant.txt");
  // Nothing needs to answer on these ports. The refused runs end at their options, and the one
  // service started further down listens even though its inverter cannot be reached.
  write_text(inv, inventory_line(free_loopback_port(), free_loopback_port(), 1, "S1"));
  std::vector<std::string> base = {"serve", "--inventory", inv, "--db", dir.file("x.sqlite")};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, kEnv, "is not a loopback address; add --allow-remote"},
      {{"--listen", "0.0.0.0:0", "--allow-remote"}, kEnv, "needs --token-source"},
      {{"--listen", "[::]:0", "--allow-remote"}, kEnv, "needs --token-source"},
      {{"--listen", "0.0.0.0:0", "--allow-remote", "--token-source", "env:QUOR_SERVE_TOKEN"},
       kEnv,  // the variable is not set
       "environment variable QUOR_SERVE_TOKEN is not set"},
      {{"--token-source", "plain-token"}, kEnv, "--token-source must be env:NAME or file:PATH"},
      {{"--token-source", "file:" + dir.file("absent")}, kEnv, "cannot read"},
      {{"--token-source", "env:QUOR_SERVE_TOKEN"},
       {"TZ=UTC", "QUOR_SIM_PASSWORD=x", "QUOR_SERVE_TOKEN="},
       "is empty"},
      {{"--token-source", "env:QUOR_SERVE_TOKEN"},
       {"TZ=UTC", "QUOR_SIM_PASSWORD=x", "QUOR_SERVE_TOKEN=abc"},
       "a token of 3 bytes; it needs at least 16"},
      {{"--listen", "example.org:80"}, kEnv, "--listen must be HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, kEnv, "--listen must be HOST:PORT"},
      {{"--online-interval", "0"}, kEnv, "--online-interval must be seconds"},
      {{"--download-interval", "soon"}, kEnv, "--download-interval must be seconds"},
      {{"--timeout", "0"}, kEnv, "--timeout must be whole seconds"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args, c.env);
    // Exit code 2 marks a usage error here. The address is the first thing serve prints on
    // standard output, so an empty output shows that the run was refused before it listened, which
    // matters most for the cases with a remote address.
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(contains(r.err, c.message)) << "want: " << c.message << "\ngot: " << r.err;
    EXPECT_EQ(r.out, "") << "it listened";
  }
  // A second service on the address of a running one.
  Service first = start_serve(std::vector<std::string>(base.begin() + 1, base.end()));
  ASSERT_NE(first.port, 0) << first.process->err();
  std::vector<std::string> again = base;
  again.insert(again.end(), {"--listen", "127.0.0.1:" + std::to_string(first.port)});
  ToolRun second = run_tool(again, kEnv);
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_TRUE(contains(second.err, "address in use")) << second.err;
  first.process->send(SIGTERM);
  EXPECT_TRUE(first.process->wait(10s));

  ToolRun help = run_tool({"serve", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: quor-inverter serve", 0), 0u) << help.out;
  ToolRun no_db = run_tool({"serve", "--inventory", inv}, kEnv);
  EXPECT_EQ(no_db.exit_code, 2);
  EXPECT_TRUE(contains(no_db.err, "--db FILE is required")) << no_db.err;
}

// An inverter that answers online requests only, an inventory of it and a file with kToken.
struct TokenPlant {
  TempFolder dir;
  quor_sim::OnlineServer online;
  // These initializers call dir.file(), so dir has to stay declared above them: members are set up
  // in the order of their declaration.
  std::string inv = dir.file("plant.txt");
  std::string token_file = dir.file("token");
  std::string db = dir.file("x.sqlite");

  TokenPlant() {
    online.set_values(fixed_values(1));
    // The web port is a free one with no server behind it, so downloads fail while online values
    // can be read. The tests that use this plant need no stored rows.
    write_text(inv, inventory_line(free_loopback_port(), online.port(), 1, "S1"));
    // The file ends with a line break, as a file written by an editor would. Requests send the
    // token without it and are accepted, so the break must not count as part of the token.
    write_text(token_file, kToken + "\n");
  }
};

TEST(Serve, WithATokenEveryDataRouteWantsIt) {
  TokenPlant plant;
  struct Source {
    std::string source;
    std::vector<std::string> env;
  } sources[] = {
      {"env:QUOR_SERVE_TOKEN", {"TZ=UTC", "QUOR_SIM_PASSWORD=x", "QUOR_SERVE_TOKEN=" + kToken}},
      {"file:" + plant.token_file, kEnv},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.source);
    Service service = start_serve(
        {"--inventory", plant.inv, "--db", plant.db, "--token-source", s.source, "--timeout", "1"},
        s.env);
    ASSERT_NE(service.port, 0) << service.process->err();
    // The refused tokens are one with a byte too many, one cut after five bytes and the right one
    // under another scheme. Together they show that the whole token is compared and that the
    // scheme counts. Routes that hold no data answer without it.
    struct Request {
      std::string path;
      httplib::Headers headers;
      int status;
    } requests[] = {
        {"/api/online", {}, 401},
        {"/metrics", {}, 401},
        {"/api/days", {}, 401},
        {"/api/errors", {{"Authorization", "Bearer " + kToken + "x"}}, 401},
        {"/api/errors", {{"Authorization", "Bearer " + kToken.substr(0, 5)}}, 401},
        {"/api/online", {{"Authorization", "Basic " + kToken}}, 401},
        {"/api/online", {{"Authorization", "Bearer " + kToken}}, 200},
        {"/metrics", {{"Authorization", "Bearer " + kToken}}, 200},
        {"/", {}, 200},  // the page itself holds no data; its script sends the token
        {"/dashboard.js", {}, 200},
        {"/favicon.svg", {}, 200},
        {"/api/v1/online", {}, 401},
        {"/api/v1/series?serial=S1", {}, 401},
        {"/api/v1/errors", {{"Authorization", "Bearer " + kToken}}, 200},
    };
    for (const Request& r : requests) {
      auto answer = get(service.port, r.path, r.headers);
      ASSERT_TRUE(answer) << r.path;
      EXPECT_EQ(answer->status, r.status) << r.path;
      if (r.status == 401) {
        EXPECT_EQ(answer->get_header_value("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
        EXPECT_TRUE(json::parse(answer->body, nullptr, false).contains("error")) << answer->body;
      }
    }
    service.process->send(SIGINT);
    ASSERT_TRUE(service.process->wait(10s));
    EXPECT_EQ(service.process->exit_code(), 0);
    // Checked after the process has ended, so that messages printed while stopping are searched as
    // well.
    EXPECT_FALSE(contains(service.process->out() + service.process->err(), kToken));
  }
}

// A socket connected to 127.0.0.1:port from the loopback address 127.0.0.`source`, so that
// clients can be told apart by address; -1 when the connect failed or took over a second.
int connect_from(int source, int port) {
  // The socket starts out non-blocking so that poll can limit the connect to a second; a blocking
  // connect to a crowded server could wait much longer. EINPROGRESS is therefore the normal result
  // and not a failure.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(source) - 1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected =
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  // poll reports a socket as writable when the connect has failed too, so the outcome has to be
  // read from SO_ERROR. Zero there means that the connection stands.
  connected = connected && poll(&p, 1, 1000) == 1 &&
              getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  if (!connected) {
    close(fd);
    return -1;
  }
  // Clears the non-blocking flag again, so that callers get an ordinary blocking socket.
  fcntl(fd, F_SETFL, 0);
  return fd;
}

// Whether the server closed a connection (an answer before the close counts as closed too).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Asks without waiting: nothing to read means that the connection is still open and quiet. When
  // there is something, a read of 0 is the end, a byte belongs to an answer and an error other
  // than EAGAIN is a reset; all three count as closed.
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) >= 0 || errno != EAGAIN;
}

// The child of this process whose command line holds `arg`, or 0.
pid_t child_with_arg(const std::string& arg) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain blanks or parentheses, so
    // reading starts after the last closing one. In "123 (a b) S 45" that leaves the state S and
    // the parent 45.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // The arguments in cmdline are separated by zero bytes, which a std::string holds without
    // trouble, so a plain search finds an argument. Callers pass a path in their own temporary
    // folder, which tells this child from others.
    if (contains(args, arg)) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// VmRSS of a process in bytes, 0 when unknown.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The figure is given in kB: a line with 2048 kB gives 2048 * 1024 = 2,097,152 bytes. stoul
    // skips the blanks before the number and stops ahead of the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Serve, SlowClientsAndHeaderFloodsLeaveMetricsAnswering) {
  TokenPlant plant;
  Service service = start_serve({"--inventory", plant.inv, "--db", plant.db, "--token-source",
                                 "file:" + plant.token_file, "--timeout", "1"});
  ASSERT_NE(service.port, 0) << service.process->err();
  const int port = service.port;
  const pid_t pid = child_with_arg(plant.token_file);
  ASSERT_NE(pid, 0);
  const httplib::Headers auth = {{"Authorization", "Bearer " + kToken}};
  // Some ordinary requests first, so that memory the service takes for its first answers is
  // counted as idle and not as an effect of the flood.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get(port, "/metrics", auth)->status, 200);
  const std::size_t idle_rss = resident_bytes(pid);
  ASSERT_GT(idle_rss, 0u);

  // 200 clients that send one byte of their head a second, from 8 addresses.
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_from(2 + i % 8, port);
    if (fd < 0) continue;  // not even accepted
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // 8 clients that send header lines of 8 KB without end, and connect again when cut off.
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::vector<std::thread> floods;
  for (int i = 0; i < 8; ++i) {
    floods.emplace_back([&] {
      const std::string line = "X-Flood: " + std::string(8192, 'f') + "\r\n";
      while (!stop) {
        int fd = connect_from(10, port);
        if (fd < 0) continue;
        const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (open && !stop) {
          pollfd p{fd, POLLOUT, 0};
          if (poll(&p, 1, 100) <= 0) continue;
          // A full socket buffer gives EAGAIN and leaves the connection counted as open; another
          // error means that the server has cut it. Neither the poll nor the send blocks for long,
          // so the thread notices stop soon.
          open = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 ||
                 errno == EAGAIN;
        }
        // Counted only when the server ended the connection. One that is still open when the test
        // stops is closed by this side and says nothing about the server.
        if (!open) ++cut;
        close(fd);
      }
    });
  }
  std::chrono::steady_clock::duration slowest{};
  std::size_t peak_rss = idle_rss;
  int answered = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  // A round takes 100 ms plus the time of its request, so each tenth round comes about once a
  // second, and then the slow clients send their next byte. The time is taken around the request
  // alone, without the pause.
  for (int tick = 0; std::chrono::steady_clock::now() < end; ++tick) {
    if (tick % 10 == 0) {
      for (int fd : slow) send(fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = get(port, "/metrics", auth);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    answered += r && r->status == 200 ? 1 : 0;
    peak_rss = std::max(peak_rss, resident_bytes(pid));
    std::this_thread::sleep_for(100ms);
  }
  int slow_open = 0;
  // Counted while the floods still run and before this side closes anything. Only about 3 s have
  // passed, well under the 10 s that a request may take, so a slow client found closed here was
  // cut off too early.
  for (int fd : slow) slow_open += closed_by_server(fd) ? 0 : 1;
  // Set before the joins, as the threads would otherwise not end.
  stop = true;
  for (std::thread& t : floods) t.join();
  for (int fd : slow) close(fd);
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  std::cout << "slowest /metrics " << slowest_ms << " ms of " << answered << ", RSS "
            << idle_rss / 1024 << " KiB idle, " << peak_rss / 1024 << " KiB at most, " << cut.load()
            << " floods cut, " << slow_open << " slow clients held\n";
  EXPECT_GE(answered, 20);
  EXPECT_LT(slowest, 1s);  // a bound for a shared machine; the target is far below
  // Under AddressSanitizer freed memory stays in its quarantine, so the bound says nothing there.
  if (!kAddressSanitizer) {
    EXPECT_LT(peak_rss, idle_rss + (50u << 20));
  }
  EXPECT_GE(cut.load(), 8) << "a head without end was read on";
  EXPECT_EQ(slow_open, 200) << "slow clients were refused or cut off rather than held";

  // More connections from one address than it may hold: the extra ones are closed at once.
  std::vector<int> crowd;
  for (int i = 0; i < 40; ++i) crowd.push_back(connect_from(11, port));
  std::this_thread::sleep_for(300ms);
  int refused = 0;
  // A connect that failed outright counts as refused as well, since the server may close a
  // connection before connect_from() has finished with it.
  for (int fd : crowd) refused += fd < 0 || closed_by_server(fd) ? 1 : 0;
  for (int fd : crowd) close(fd);
  EXPECT_EQ(refused, 8);

  // The floods over, the service goes on as before.
  auto after = get(port, "/metrics", auth);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  service.process->send(SIGTERM);
  ASSERT_TRUE(service.process->wait(10s));
  EXPECT_EQ(service.process->exit_code(), 0);
}

// The newest stored row of an inverter and its day yield.
std::optional<std::pair<std::int64_t, double>> newest_row(const std::string& db,
                                                          const std::string& serial) {
  std::optional<std::pair<std::int64_t, double>> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    std::string sql = "SELECT unix_time, day_yield FROM detail_rows WHERE serialnumber = '" +
                      serial + "' ORDER BY unix_time DESC LIMIT 1";
    // Without a matching row, or when the database cannot be read, the result stays empty, which
    // the caller tests before using it. Finalizing a null statement does nothing, so the cleanup
    // below needs no case of its own.
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      out = std::make_pair(sqlite3_column_int64(s, 0), sqlite3_column_double(s, 1));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return out;
}

TEST(Serve, LaterDownloadsProcessTheNewestDayWhole) {
  // After a night without rows the normalization places the morning's first rows only after a
  // row before them, so a download that began at the newest day's midnight, or at its newest
  // row, would store a smaller day yield for that row than a full download.
  TimeZone zone("UTC");
  TempFolder dir;
  quor_sim::WebServer web("pv", kPassword);
  web.set_log(constant_log(3, std::time(nullptr), true));
  ASSERT_TRUE(web.start());
  quor_sim::OnlineServer online;
  online.set_values(fixed_values(1));
  std::string inv = dir.file("plant.txt");
  write_text(inv, inventory_line(web.port(), online.port(), 3, "S3"));
  std::string db = dir.file("serve.sqlite");
  Service service = start_serve({"--inventory", inv, "--db", db, "--download-interval", "1"});
  ASSERT_NE(service.port, 0) << service.process->err();
  // The first download reads the whole log. Only later ones begin at a stored day, and those are
  // what this test is about, so it waits for the third.
  ASSERT_TRUE(wait_until(
      [&] { return get_json(service.port, "/api/online")["download"]["count"].get<int>() >= 3; },
      30s));
  std::string full = dir.file("download.sqlite");
  ToolRun r =
      run_tool({"download", "--inventory", inv, "--db", full, "--output", "/dev/null"}, kEnv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto served = newest_row(db, "S3");
  auto downloaded = newest_row(full, "S3");
  ASSERT_TRUE(served && downloaded);
  EXPECT_EQ(served->first, downloaded->first);
  // Both read the same rows, a few seconds apart, which moves the row times by those seconds:
  // that changes the day yield by watt-hours, a lost row of the morning by 900 Wh.
  EXPECT_NEAR(served->second, downloaded->second, 0.05);
  EXPECT_GT(downloaded->second, 3.0);  // a day of rows up to 18:00, or today's since 06:00
  service.process->send(SIGTERM);
  EXPECT_TRUE(service.process->wait(10s));
}

TEST(Serve, StopDuringADownloadKeepsWhatWasRead) {
  TimeZone zone("UTC");
  TempFolder dir;
  // One inverter whose log trickles in, so that the stop falls into the download.
  constexpr int kRows = 150;
  constexpr std::int32_t kClockNow = 5'000'000;
  quor_sim::LogFile log;
  log.current_time = kClockNow;
  for (int k = 0; k < kRows; ++k) {
    quor_sim::LogRow row;
    // The last row, k = 149, lies at the inverter's present time and the first one 149 * 600 =
    // 89,400 s earlier, so the log covers a little more than a day.
    row.time = kClockNow - 600 * (kRows - 1 - k);
    row.ac[0] = {230.0, 4000, 900 + k, 40};
    row.dc[0] = {320.0, 3000, 950 + k, 40, 1};
    log.rows.push_back(row);
  }
  quor_sim::WebServer web("pv", kPassword);
  web.set_log(log);
  web.set_behaviour(quor_sim::Behaviour::slow(300, 15ms));
  ASSERT_TRUE(web.start());
  quor_sim::OnlineServer online;
  online.set_values(fixed_values(1));
  std::string inv = dir.file("plant.txt");
  write_text(inv, inventory_line(web.port(), online.port(), 1, "S1"));
  std::string db = dir.file("x.sqlite");
  Service service = start_serve({"--inventory", inv, "--db", db, "--timeout", "2"});
  ASSERT_NE(service.port, 0) << service.process->err();
  ASSERT_TRUE(wait_until(
      [&] {
        json o = get_json(service.port, "/api/online");
        return o.is_object() && o["download"]["running"].get<bool>();
      },
      30s));
  // Gives the download time to receive some rows but not all 150. Both bounds at the end of the
  // test depend on this: a stop too early would store nothing, and one too late would find the log
  // complete.
  std::this_thread::sleep_for(400ms);
  service.process->send(SIGTERM);
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.process->wait(10s)) << "serve did not stop";
  // Sooner than the slowed log could be expected to end by itself, so a service that waited for
  // the rest of it would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s) << "the download was not broken off";
  EXPECT_EQ(service.process->exit_code(), 0) << service.process->err();
  EXPECT_TRUE(contains(service.process->err(), "broken off")) << service.process->err();
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM detail_rows WHERE serialnumber = 'S1'", -1,
                               &s, nullptr),
            SQLITE_OK);
  // Counting needs the service to have ended, so that its last write is in the file.
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  std::int64_t stored = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(h);
  EXPECT_GT(stored, 0) << "what was read is stored";
  EXPECT_LT(stored, kRows) << "the download ran to its end";
}

// Every row of a table of an SQLite store, as text, sorted.
std::vector<std::string> table_rows(const std::string& db, const std::string& table) {
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, ("SELECT * FROM " + table).c_str(), -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          // SQLite returns a null pointer for a NULL column, which must not be added to a string,
          // so the word NULL stands in for it. The bar after each column keeps neighbouring values
          // from running together.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
          row += (text ? text : "NULL") + std::string("|");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  // The two databases may have been filled in a different order, which the comparison should not
  // see.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(Serve, FirstDownloadStoresWhatDownloadDbStores) {
  // Both processes' wall clocks stand still at the same instant, so both read the same rows.
  TimeZone zone("UTC");
  TempFolder dir;
  // Rounds the time down to ten minutes and adds 123 s: 1,000,000 becomes 999,600 + 123 = 999,723.
  // Row times thus have the same distance from the grid in each run, whatever the moment the test
  // starts.
  const std::int64_t now = std::time(nullptr) / 600 * 600 + 123;
  std::vector<std::unique_ptr<quor_sim::WebServer>> web;
  std::vector<std::unique_ptr<quor_sim::OnlineServer>> online;
  std::string text;
  for (int k = 1; k <= 2; ++k) {
    web.push_back(std::make_unique<quor_sim::WebServer>("pv", kPassword));
    // The second inverter has rows only by day and the first one round the clock, so both kinds of
    // log go through the comparison.
    web.back()->set_log(constant_log(k, now, k == 2));
    ASSERT_TRUE(web.back()->start());
    online.push_back(std::make_unique<quor_sim::OnlineServer>());
    online.back()->set_values(fixed_values(k));
    text += inventory_line(web.back()->port(), online.back()->port(), k, "S" + std::to_string(k));
  }
  std::string inv = dir.file("plant.txt");
  write_text(inv, text);
  std::vector<std::string> env = kEnv;
  env.push_back(std::string("LD_PRELOAD=") + QUOR_FIXED_CLOCK_PATH);
  env.push_back("QUOR_FIXED_CLOCK=" + std::to_string(now));
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");  // the preload comes before the runtime
  std::string served = dir.file("serve.sqlite");
  Service service = start_serve({"--inventory", inv, "--db", served}, env);
  ASSERT_NE(service.port, 0) << service.process->err();
  ASSERT_TRUE(wait_until(
      [&] { return get_json(service.port, "/api/online")["download"]["count"].get<int>() >= 1; },
      30s));
  // The service is ended before its tables are read, so that nothing changes them any more. The
  // tool's run gets the same environment and with it the same fixed clock.
  service.process->send(SIGTERM);
  ASSERT_TRUE(service.process->wait(10s));
  std::string downloaded = dir.file("download.sqlite");
  ToolRun r =
      run_tool({"download", "--inventory", inv, "--db", downloaded, "--output", "/dev/null"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* table : {"summary_rows", "detail_rows", "stored_days", "inverters"}) {
    SCOPED_TRACE(table);
    std::vector<std::string> want = table_rows(downloaded, table);
    // Two empty tables would be equal as well, so there has to be something to compare.
    EXPECT_GT(want.size(), 0u);
    EXPECT_EQ(table_rows(served, table), want);
  }
}

// Stored days of one inverter before today (UTC).
std::int64_t past_days(const std::string& db, const std::string& serial) {
  // Today is left out because its rows still grow from one download to the next, while the days
  // before it are finished. Only dates strictly before today's are counted, again compared as
  // text.
  std::int64_t today = std::time(nullptr);
  today -= today % 86400;
  std::int64_t n = 0;
  for (const auto& [key, figures] : stored_days(db)) {
    if (key.first == serial && key.second < utc_date(today)) ++n;
  }
  return n;
}

TEST(Serve, AnInverterThatMissedDownloadsIsFilledFromItsOwnLog) {
  TimeZone zone("UTC");
  TempFolder dir;
  const std::int64_t now = std::time(nullptr);
  std::vector<std::unique_ptr<quor_sim::WebServer>> web;
  std::vector<std::unique_ptr<quor_sim::OnlineServer>> online;
  std::string text;
  for (int k = 1; k <= 2; ++k) {
    web.push_back(std::make_unique<quor_sim::WebServer>("pv", kPassword));
    web.back()->set_log(constant_log(k, now));
    ASSERT_TRUE(web.back()->start());
    online.push_back(std::make_unique<quor_sim::OnlineServer>());
    online.back()->set_values(fixed_values(k));
    text += inventory_line(web.back()->port(), online.back()->port(), k, "S" + std::to_string(k));
  }
  web[1]->set_behaviour(quor_sim::Behaviour::reset_after(0));  // unreachable at first
  std::string inv = dir.file("plant.txt");
  write_text(inv, text);
  std::string db = dir.file("serve.sqlite");
  Service service =
      start_serve({"--inventory", inv, "--db", db, "--download-interval", "1", "--timeout", "1"});
  ASSERT_NE(service.port, 0) << service.process->err();
  auto downloads = [&] { return get_json(service.port, "/api/online")["download"]["count"]; };
  ASSERT_TRUE(wait_until([&] { return downloads().get<int>() >= 1; }, 30s));
  // The starting point has to be certain: the first inverter has its past days and the second
  // none. Otherwise the equality at the end would not show that the gap was filled later.
  ASSERT_GE(past_days(db, "S1"), 3);
  ASSERT_EQ(past_days(db, "S2"), 0);

  // A default behaviour makes the web server answer normally again.
  web[1]->set_behaviour(quor_sim::Behaviour{});
  const int done = downloads().get<int>();
  // Waits for two more downloads, because the next one counted may have begun while the inverter
  // was still unreachable. The second one certainly began after the change.
  ASSERT_TRUE(wait_until([&] { return downloads().get<int>() >= done + 2; }, 30s));
  EXPECT_EQ(past_days(db, "S2"), past_days(db, "S1")) << service.process->err();
  service.process->send(SIGTERM);
  EXPECT_TRUE(service.process->wait(10s));
}

TEST(Serve, APostgresServerThatRestartsIsReconnected) {
  TimeZone zone("UTC");
  PostgresServer pg;
  ASSERT_TRUE(pg.ok()) << pg.error();
  std::string error;
  const std::string uri = pg.create_database(error);
  ASSERT_FALSE(uri.empty()) << error;
  const std::int64_t now = std::time(nullptr);
  quor_sim::WebServer web("pv", kPassword);
  web.set_log(constant_log(1, now));
  ASSERT_TRUE(web.start());
  quor_sim::OnlineServer online;
  online.set_values(fixed_values(1));
  TempFolder dir;
  std::string inv = dir.file("plant.txt");
  write_text(inv, inventory_line(web.port(), online.port(), 1, "S1"));
  Service service =
      start_serve({"--inventory", inv, "--db", uri, "--download-interval", "1", "--timeout", "1"});
  ASSERT_NE(service.port, 0) << service.process->err();
  auto download = [&] { return get_json(service.port, "/api/online")["download"]; };
  ASSERT_TRUE(wait_until([&] { return download()["count"].get<int>() >= 1; }, 30s));
  auto days = [&] { return get(service.port, "/api/days"); };
  ASSERT_EQ(days()->status, 200);

  // A checkpoint first: the test server does not wait for its log, which an immediate stop loses.
  ASSERT_TRUE(pg.exec(uri, "CHECKPOINT", error)) << error;
  ASSERT_TRUE(pg.stop_immediately()) << pg.error();
  // The failures are kept by reason, and a reason that has not occurred has no entry; value() then
  // gives 0 instead of throwing.
  ASSERT_TRUE(wait_until([&] { return download()["failures"].value("store", 0) >= 1; }, 30s))
      << download().dump();
  // While the database is away, a request for the history gets 503 and the service itself goes on
  // answering. The download figures in the lines around this come from the same process.
  EXPECT_EQ(days()->status, 503);
  ASSERT_TRUE(pg.start_again()) << pg.error();

  // The next download stores its rows, and the history answers again after its pause.
  const std::int64_t stored = download()["rows_total"];
  ASSERT_TRUE(wait_until(
      [&] {
        json d = download();
        return d["last_result"] == "complete" && d["rows_total"].get<std::int64_t>() > stored;
      },
      30s))
      << download().dump();
  EXPECT_TRUE(wait_until([&] { return days()->status == 200; }, 10s));
  auto metrics = samples(get(service.port, "/metrics")->body);
  // The failure has to remain visible in the metrics after the recovery, since these are counters
  // that only grow. The second one counts reads of the history that failed, such as the request
  // answered with 503 above.
  EXPECT_GE(metrics["quor_inverter_download_failures_total{reason=\"store\"}"], 1);
  EXPECT_GE(metrics["quor_inverter_store_read_failures_total"], 1);
  service.process->send(SIGTERM);
  EXPECT_TRUE(service.process->wait(10s));
}

}  // namespace
}  // namespace quor_tool_test
