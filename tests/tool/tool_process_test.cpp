// quor-inverter run as a process against its own simulator on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "tests/tool/tool_process.h"
#include "tests/tool/tool_test_support.h"

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "test-password";
const std::vector<std::string> kEnv = {"QUOR_SIM_PASSWORD=" + kPassword, "TZ=UTC"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A loopback listener that tells whether anybody connected.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  std::uint16_t port() const { return port_; }
  bool contacted() const {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::int64_t count_rows(const std::string& db, const std::string& table) {
  sqlite3* h = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    std::string sql = "SELECT COUNT(*) FROM " + table;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return n;
}

void exec_sql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(h);
}

// The (record, serial, unix_time) keys of CSV output.
using RowKey = std::tuple<std::string, std::string, std::int64_t>;
std::set<RowKey> csv_keys(const std::string& csv) {
  std::set<RowKey> keys;
  std::vector<std::string> lines = lines_of(csv);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    for (int k = 0; k < 4; ++k) {
      std::size_t end = lines[i].find(',', pos);
      f.push_back(lines[i].substr(pos, end - pos));
      pos = end + 1;
    }
    keys.insert({f[0], f[1], std::stoll(f[3])});
  }
  return keys;
}

// One simulator with two inverters for the whole suite, started through the tool itself.
class ToolAgainstSimulator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempFolder>();
    inventory_ = dir_->file("plant.txt");
    sim_ = std::make_unique<ToolProcess>(
        std::vector<std::string>{"simulate", "--inverters", "2", "--days", "1", "--ports-file",
                                 inventory_},
        kEnv);
    for (int i = 0; i < 500 && !std::filesystem::exists(inventory_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  static void TearDownTestSuite() {
    sim_->send(SIGTERM);
    EXPECT_TRUE(sim_->wait(5s)) << "simulator did not stop";
    EXPECT_EQ(sim_->exit_code(), 0) << sim_->err();
    EXPECT_FALSE(std::filesystem::exists(inventory_)) << "ports file left behind";
    sim_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(inventory_)) << "simulator wrote no ports file";
  }

  static std::string file(const std::string& name) { return dir_->file(name); }
  // The simulator's inventory lines.
  static std::vector<std::string> inventory_lines() {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(read_text(inventory_))) {
      if (!l.empty() && l[0] != '#') out.push_back(l);
    }
    return out;
  }

  static std::unique_ptr<TempFolder> dir_;
  static std::string inventory_;
  static std::unique_ptr<ToolProcess> sim_;
};

std::unique_ptr<TempFolder> ToolAgainstSimulator::dir_;
std::string ToolAgainstSimulator::inventory_;
std::unique_ptr<ToolProcess> ToolAgainstSimulator::sim_;

TEST_F(ToolAgainstSimulator, SimulateWritesAnInventoryOfListeningServers) {
  std::vector<std::string> lines = inventory_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines) {
    EXPECT_EQ(l.rfind("127.0.0.1 ", 0), 0u) << l;
    EXPECT_TRUE(contains(l, " pv ")) << l;
    EXPECT_EQ(l.substr(l.size() - 22), " env:QUOR_SIM_PASSWORD") << l;
  }
}

TEST_F(ToolAgainstSimulator, DownloadsCsvAndJsonLines) {
  ToolRun csv = run_tool({"download", "--inventory", inventory_, "--timeout", "1"}, kEnv);
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  EXPECT_FALSE(contains(csv.err, "error:")) << csv.err;
  std::vector<std::string> lines = lines_of(csv.out);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0],
            "record,serialnumber,timestamp,unix_time,day_yield,power,dc1_voltage,dc1_current,"
            "dc1_power,dc2_voltage,dc2_current,dc2_power,dc3_voltage,dc3_current,dc3_power,"
            "ac1_voltage,ac1_current,ac1_power,ac2_voltage,ac2_current,ac2_power,ac3_voltage,"
            "ac3_current,ac3_power,analog1,analog2,analog3,analog4");
  std::map<std::string, int> per_serial;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string key = lines[i].substr(0, lines[i].find(',', lines[i].find(',') + 1));
    ++per_serial[key];
  }
  EXPECT_GT(per_serial["summary,group"], 0);
  EXPECT_GT(per_serial["detail,100123401"], 0);
  EXPECT_GT(per_serial["detail,100123402"], 0);
  EXPECT_EQ(per_serial.size(), 3u);  // every row names its inverter, gap rows included

  std::string jsonl = file("rows.jsonl");
  ToolRun json = run_tool(
      {"download", "--inventory", inventory_, "--format", "jsonl", "--output", jsonl}, kEnv);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "");  // rows went to the file only
  std::vector<std::string> objects = lines_of(read_text(jsonl));
  EXPECT_EQ(objects.size(), lines.size() - 1);
  for (const std::string& o : objects) {
    ASSERT_EQ(o.front(), '{');
    ASSERT_EQ(o.back(), '}');
    EXPECT_TRUE(contains(o, "\"unix_time\":1")) << o;
  }
  EXPECT_EQ(
      objects[0].rfind("{\"record\":\"summary\",\"serialnumber\":\"group\",\"timestamp\":", 0), 0u);
}

TEST_F(ToolAgainstSimulator, DatabaseUpsertsAndSurvivesAFailedWrite) {
  std::string db = file("rows.db");
  std::set<RowKey> keys;
  std::vector<std::set<RowKey>> runs;
  std::int64_t stored = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::string csv = file("pass" + std::to_string(pass) + ".csv");
    ToolRun r =
        run_tool({"download", "--inventory", inventory_, "--db", db, "--output", csv}, kEnv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    runs.push_back(csv_keys(read_text(csv)));
    keys.insert(runs.back().begin(), runs.back().end());
    stored = count_rows(db, "summary_rows") + count_rows(db, "detail_rows");
    // Neither duplicated nor lost: one stored row per distinct key ever downloaded.
    EXPECT_EQ(stored, static_cast<std::int64_t>(keys.size()));
  }
  // The same days again: the same rows, plus at most rows the simulated clock added at the end.
  EXPECT_GT(runs[0].size(), 100u);
  std::map<std::pair<std::string, std::string>, std::int64_t> newest;
  for (const auto& [record, serial, t] : runs[0]) {
    auto& n = newest[{record, serial}];
    n = std::max(n, t);
  }
  for (const RowKey& k : runs[1]) {
    const auto& [record, serial, t] = k;
    EXPECT_TRUE(runs[0].count(k) || t > newest[std::make_pair(record, serial)])
        << record << " " << serial << " " << t << " vanished or moved";
  }
  for (const RowKey& k : runs[0]) EXPECT_TRUE(runs[1].count(k)) << std::get<2>(k) << " lost";

  // A write that fails half-way leaves the rows of the earlier downloads as they were.
  exec_sql(db,
           "UPDATE detail_rows SET power = -7 WHERE rowid = 1;"
           "CREATE TRIGGER refuse BEFORE UPDATE ON detail_rows WHEN OLD.rowid > 5 "
           "BEGIN SELECT RAISE(ABORT, 'storage refused'); END;");
  ToolRun r = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "error: cannot write database " + db)) << r.err;
  EXPECT_TRUE(contains(r.err, "storage refused")) << r.err;
  EXPECT_EQ(count_rows(db, "summary_rows") + count_rows(db, "detail_rows"), stored);
  EXPECT_EQ(count_rows(db, "detail_rows WHERE power = -7"), 1) << "rolled back";
}

TEST_F(ToolAgainstSimulator, BadInputIsRefusedBeforeAnyConnection) {
  Listener web;
  Listener online;
  std::string good = "127.0.0.1 " + std::to_string(web.port()) + " " +
                     std::to_string(online.port()) + " 1 pv S1 env:QUOR_SIM_PASSWORD\n";
  std::string inv = file("bad.txt");
  struct Case {
    std::string inventory;  // empty: the good line alone
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {good + "127.0.0.1 80x 81 1 pv S2 env:P\n",
       {},
       kEnv,
       inv + ":2: field 'web_port': '80x' is no port 1..65535"},
      {"# roof\n\n" + good + "127.0.0.1 80 81 300 pv S2 env:P\n",
       {},
       kEnv,
       inv + ":4: field 'bus_address': '300' is no bus address 0..255"},
      {good + "127.0.0.1 80 81\n", {}, kEnv, inv + ":2: field 'bus_address': missing"},
      {good + "127.0.0.1 80 81 1 pv S1 env:P\n",
       {},
       kEnv,
       inv + ":2: field 'serial': 'S1' appears twice"},
      {"",
       {},
       {"TZ=UTC", "QUOR_SIM_PASSWORD"},  // the variable unset
       inv + ":1: field 'password_source': environment variable QUOR_SIM_PASSWORD is not set"},
      {"", {"--since", "2026-02-30 10:00"}, kEnv, "--since '2026-02-30 10:00' is no time"},
      {"", {"--since", "yesterday"}, kEnv, "--since 'yesterday' is no time"},
      {"", {"--timeout", "0"}, kEnv, "--timeout must be whole seconds"},
      {"", {"--format", "xml"}, kEnv, "--format must be csv, jsonl or influx"},
      {"",
       {"--db", file("no/such/folder/x.db")},
       kEnv,
       "cannot open database " + file("no/such/folder/x.db")},
      {"",
       {"--output", file("no/such/folder/x.csv")},
       kEnv,
       "cannot write " + file("no/such/folder/x.csv")},
      {"", {"--colour"}, kEnv, "unknown option --colour"},
  };
  for (const Case& c : cases) {
    write_text(inv, c.inventory.empty() ? good : c.inventory);
    std::vector<std::string> args = {"download", "--inventory", inv};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ToolProcess p(args, c.env);
    ASSERT_TRUE(p.wait(10s));
    EXPECT_EQ(p.exit_code(), 2) << c.message;
    EXPECT_TRUE(contains(p.err(), c.message)) << "want: " << c.message << "\ngot: " << p.err();
    EXPECT_EQ(p.out(), "");
  }
  EXPECT_FALSE(web.contacted()) << "a bad input reached the network";
  EXPECT_FALSE(online.contacted());
  ToolRun missing = run_tool({"download", "--inventory", file("absent.txt")}, kEnv);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_TRUE(contains(missing.err, file("absent.txt") + ": cannot read: No such file"))
      << missing.err;
}

TEST_F(ToolAgainstSimulator, UnreachableInverterIsReportedAndTheRestDelivered) {
  std::uint16_t port = closed_port();
  std::string dead = "127.0.0.1 " + std::to_string(port) + " " + std::to_string(port) +
                     " 9 pv DEAD env:QUOR_SIM_PASSWORD\n";
  std::string host = "[127.0.0.1 - " + std::to_string(port) + "]";
  struct Case {
    bool with_simulator;
    int exit_code;
  } cases[] = {
      {false, 2},  // nothing answered: nothing done
      {true, 1},   // the simulated inverters answered: incomplete, with rows
  };
  for (const Case& c : cases) {
    std::string inv = file("mixed.txt");
    std::string text = dead;
    if (c.with_simulator) text += read_text(inventory_);
    write_text(inv, text);
    ToolRun r = run_tool({"download", "--inventory", inv, "--timeout", "1"}, kEnv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(contains(
        r.err, "error: ::connect() failed: " + host + " (connection:167, Connection::connect)"))
        << r.err;
    EXPECT_EQ(contains(r.out, "detail,100123401,"), c.with_simulator);
    EXPECT_FALSE(contains(r.out, "DEAD"));
  }
}

TEST_F(ToolAgainstSimulator, OnlinePollsAndStopsCleanly) {
  ToolRun r = run_tool(
      {"online", "--inventory", inventory_, "--count", "2", "--interval", "0.2", "--timeout", "1"},
      kEnv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;  // header, two polls of two inverters
  EXPECT_EQ(lines[0].rfind("record,poll,serialnumber,timestamp,unix_time,event_type,status,", 0),
            0u);
  EXPECT_EQ(lines[1].rfind("online,1,100123401,", 0), 0u);
  EXPECT_EQ(lines[4].rfind("online,2,100123402,", 0), 0u);
  EXPECT_TRUE(contains(lines[1], ",INFO,")) << lines[1];
  // The library's console lines go to standard error, never into the data.
  EXPECT_TRUE(contains(r.err, "Connected 127.0.0.1")) << r.err;
  EXPECT_FALSE(contains(r.out, "Connected"));

  ToolProcess p({"online", "--inventory", inventory_, "--interval", "0.2", "--format", "jsonl"},
                kEnv);
  ASSERT_TRUE(p.wait_for_lines(2, 10s)) << p.err();
  p.send(SIGINT);
  ASSERT_TRUE(p.wait(5s));
  EXPECT_EQ(p.exit_code(), 0) << p.err();
  EXPECT_TRUE(contains(p.err(), "Disconnected 127.0.0.1")) << p.err();
  EXPECT_EQ(p.out().rfind("{\"record\":\"online\",\"poll\":1,\"serialnumber\":\"100123401\"", 0),
            0u);
}

// A zone whose clocks went back yesterday at 03:00, so that the last days hold a repeated hour.
std::string zone_that_fell_back_yesterday() {
  std::time_t yesterday = std::time(nullptr) - 86400;
  std::tm tm{};
  gmtime_r(&yesterday, &tm);
  int year = tm.tm_year + 1900;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // Jn counts days 1..365 and never Feb 29.
  int end = tm.tm_yday + 1 - (leap && tm.tm_yday >= 59 ? 1 : 0);
  int start = (end + 265 - 1) % 365 + 1;
  return "XST-1XDT,J" + std::to_string(start) + "/2,J" + std::to_string(end) + "/3";
}

TEST(Tool, RepeatedHourKeepsEveryRowApart) {
  TempFolder dir;
  std::string inventory = dir.file("plant.txt");
  std::string db = dir.file("rows.db");
  const std::vector<std::string> env = {"QUOR_SIM_PASSWORD=pw",
                                        "TZ=" + zone_that_fell_back_yesterday()};
  ToolProcess sim({"simulate", "--inverters", "2", "--days", "2", "--ports-file", inventory}, env);
  for (int i = 0; i < 500 && !std::filesystem::exists(inventory); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ToolRun r = run_tool({"download", "--inventory", inventory, "--db", db}, env);
  sim.send(SIGTERM);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::pair<std::string, std::string>, std::int64_t> last;
  std::map<std::string, std::set<std::int64_t>> summary_instants;  // by local time text
  std::vector<std::string> lines = lines_of(r.out);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    for (int k = 0; k < 4; ++k) {
      std::size_t end = lines[i].find(',', pos);
      f.push_back(lines[i].substr(pos, end - pos));
      pos = end + 1;
    }
    std::int64_t t = std::stoll(f[3]);
    auto key = std::make_pair(f[0], f[1]);
    if (last.count(key)) {
      EXPECT_GT(t, last[key]) << lines[i];  // instants only go forward
    }
    last[key] = t;
    if (f[0] == "summary") summary_instants[f[2]].insert(t);
  }
  int repeated = 0;
  for (const auto& [text, instants] : summary_instants) repeated += instants.size() == 2 ? 1 : 0;
  EXPECT_EQ(repeated, 6) << "the hour after the change is written twice, every 10 minutes";
  EXPECT_EQ(count_rows(db, "summary_rows") + count_rows(db, "detail_rows"),
            static_cast<std::int64_t>(lines.size() - 1));
  EXPECT_TRUE(sim.wait(5s));
}

// --- without the simulator ---------------------------------------------------------------------

TEST(Tool, DemoRunsAndDrawsItsChart) {
  TempFolder dir;
  std::string svg = dir.file("demo.svg");
  ToolRun r = run_tool({"demo", "--svg", svg}, {"TZ=Europe/Berlin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* part : {"Group sums per day", "Inverters", "Online values",
                           "Errors recorded by the driver", "HTTP/1.0 401 Unauthorized"}) {
    EXPECT_TRUE(contains(r.out, part)) << part;
  }
  EXPECT_FALSE(contains(r.out, "Try to connect"));
  EXPECT_EQ(read_text(svg).rfind("<svg xmlns=", 0), 0u);
}

TEST(Tool, EveryCommandHasHelpAndDescribePrintsBothTables) {
  for (const char* command : {"demo", "download", "online", "simulate", "describe"}) {
    ToolRun r = run_tool({command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("usage: quor-inverter ") + command, 0), 0u) << r.out;
  }
  ToolRun none = run_tool({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(contains(none.err, "usage: quor-inverter COMMAND"));

  ToolRun d = run_tool({"describe"});
  ASSERT_EQ(d.exit_code, 0);
  EXPECT_TRUE(contains(d.out, "Summary rows (8 columns)"));
  EXPECT_TRUE(contains(d.out, "Detail rows (26 columns)"));
  EXPECT_TRUE(contains(d.out, "plus_radiation  J     W/m²"));
  EXPECT_TRUE(contains(d.out, "day_yield       R     kWh      4      0.001"));
}

}  // namespace
}  // namespace quor_tool_test
