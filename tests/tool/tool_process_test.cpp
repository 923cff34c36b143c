// quor-inverter run as a process against its own simulator on loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "sim/unreachable_port.h"
#include "sim/web_server.h"
#include "tests/tool/postgres_server.h"
#include "tests/tool/tool_process.h"
#include "tests/tool/tool_test_support.h"

namespace quor_tool_test {
namespace {

using namespace std::chrono_literals;

// Hours east of UTC of the zone the tests against the simulator run in: one where it is early
// afternoon now, so that the simulated plant has produced today whenever the tests run.
int zone_hours() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  int hours = 14 - tm.tm_hour;
  if (hours > 12) hours -= 24;
  if (hours < -11) hours += 24;
  return hours;
}
const int kZoneHours = zone_hours();
const std::int64_t kZoneOffset = kZoneHours * 3600;

const std::string kPassword = "test-password";
const std::vector<std::string> kEnv = {"QUOR_SIM_PASSWORD=" + kPassword,
                                       "TZ=TST" + std::to_string(-kZoneHours)};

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

// A listening socket on a free loopback port.
int listen_on_loopback(int flags, std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback listener that tells whether anybody connected.
class Listener {
 public:
  Listener() { fd_ = listen_on_loopback(SOCK_NONBLOCK, port_); }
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

// A loopback proxy in front of a server that goes silent, as a server behind a partition does,
// on the first connection whose client sends `trigger`: from that chunk on nothing more is
// passed either way, and the connection stays open.
class SilencingProxy {
 public:
  SilencingProxy(std::uint16_t server_port, std::string trigger)
      : server_port_(server_port), trigger_(std::move(trigger)) {
    listener_ = listen_on_loopback(0, port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~SilencingProxy() {
    stop_ = true;
    thread_.join();
    for (const Pair& p : pairs_) {
      close(p.client);
      close(p.server);
    }
    close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Pair {
    int client;
    int server;
    std::string seen;  // the client's last bytes, for a trigger across two chunks
    bool silent = false;
    bool open = true;
  };

  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        const short events = p.open && !p.silent ? POLLIN : 0;
        fds.push_back({p.client, events, 0});
        fds.push_back({p.server, events, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        if (fds[1 + 2 * i].revents) pass(p, p.client, p.server, true);
        if (fds[2 + 2 * i].revents) pass(p, p.server, p.client, false);
      }
      if (fds[0].revents & POLLIN) accept_one();
    }
  }
  void accept_one() {
    const int c = accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server_port_);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      close(s);
      return;
    }
    pairs_.push_back({c, s, {}});
  }
  void pass(Pair& p, int from, int to, bool from_client) {
    char buf[65536];
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) {
      p.open = false;
      shutdown(to, SHUT_WR);
      return;
    }
    if (from_client && !silenced_) {
      p.seen.append(buf, static_cast<std::size_t>(n));
      if (p.seen.find(trigger_) != std::string::npos) {
        p.silent = silenced_ = true;
        return;
      }
      if (p.seen.size() > trigger_.size()) p.seen.erase(0, p.seen.size() - trigger_.size());
    }
    send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  }

  std::uint16_t server_port_;
  std::string trigger_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Pair> pairs_;
  bool silenced_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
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

// CSV output as rows of column to value (the tool's own output quotes no field here).
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& csv) {
  std::vector<std::map<std::string, std::string>> rows;
  std::vector<std::string> lines = lines_of(csv);
  if (lines.empty()) return rows;
  auto split = [](const std::string& line) {
    std::vector<std::string> f;
    std::size_t pos = 0;
    while (true) {
      std::size_t end = line.find(',', pos);
      f.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      if (end == std::string::npos) return f;
      pos = end + 1;
    }
  };
  std::vector<std::string> header = split(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = split(lines[i]);
    std::map<std::string, std::string> row;
    for (std::size_t k = 0; k < header.size() && k < f.size(); ++k) row[header[k]] = f[k];
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first column of the first result row of a query, empty when there is none.
std::string query_value(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return out;
}

// "YYYY-MM-DD" of yesterday in the zone of the tests against the simulator.
std::string yesterday_local() {
  std::time_t t = std::time(nullptr) + kZoneOffset - 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Local midnight of today in the zone of the tests against the simulator.
std::int64_t today_begin_local() {
  std::int64_t t = static_cast<std::int64_t>(std::time(nullptr)) + kZoneOffset;
  return t - t % 86400 - kZoneOffset;
}

// The whole file, to tell that nothing was written to it.
std::string file_bytes(const std::string& path) {
  return read_text(path);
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

// Nothing new is no failure: the header alone, exit code 0 and a note.
TEST_F(ToolAgainstSimulator, SinceInTheFutureIsCompleteWithoutRows) {
  std::string db = file("future.db");
  ToolRun r = run_tool(
      {"download", "--inventory", inventory_, "--since", "2037-12-31 00:00", "--db", db}, kEnv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.out.rfind("record,serialnumber,timestamp,unix_time,", 0), 0u) << r.out;
  EXPECT_TRUE(contains(r.err, "note: no new rows\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "error:")) << r.err;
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

  // A write that fails half-way leaves the rows of the earlier downloads as they were: today's
  // rows of the first inverter are replaced before the second one's fail.
  const std::string today = std::to_string(today_begin_local());
  exec_sql(db,
           "UPDATE detail_rows SET power = -7 WHERE rowid = (SELECT MAX(rowid) FROM detail_rows "
           "WHERE serialnumber = '100123401' AND unix_time >= " +
               today +
               ");"
               "CREATE TRIGGER refuse BEFORE INSERT ON detail_rows WHEN NEW.serialnumber = "
               "'100123402' BEGIN SELECT RAISE(ABORT, 'storage refused'); END;");
  ToolRun r = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "error: cannot write database " + db)) << r.err;
  EXPECT_TRUE(contains(r.err, "storage refused")) << r.err;
  EXPECT_EQ(count_rows(db, "summary_rows") + count_rows(db, "detail_rows"), stored);
  EXPECT_EQ(count_rows(db, "detail_rows WHERE power = -7"), 1) << "rolled back";
}

// Past the file size limit a write fails like any other: exit code 2 with the message, the
// earlier rows untouched, instead of the process ending on SIGXFSZ without a word.
TEST_F(ToolAgainstSimulator, FileSizeLimitIsAWriteFailure) {
  std::string db = file("limited.db");
  ToolRun first = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::int64_t stored = count_rows(db, "summary_rows") + count_rows(db, "detail_rows");
  ASSERT_GT(stored, 100);
  // Every day again, so that the journal grows past the limit.
  exec_sql(db, "DELETE FROM stored_days");
  std::string command = "ulimit -f 1; exec '" QUOR_TOOL_PATH "' download --inventory '" +
                        inventory_ + "' --db '" + db + "'";
  ToolProcess p("/bin/sh", {"-c", command}, kEnv);
  ASSERT_TRUE(p.wait(30s));
  EXPECT_EQ(p.exit_code(), 2) << p.err();
  EXPECT_TRUE(contains(p.err(), "error: cannot write database " + db)) << p.err();
  EXPECT_EQ(count_rows(db, "summary_rows") + count_rows(db, "detail_rows"), stored);
  EXPECT_EQ(query_value(db, "PRAGMA integrity_check"), "ok");
  ToolRun again = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  EXPECT_EQ(again.exit_code, 0) << again.err;

  // An --output file past the limit: no half file in its place.
  std::string csv = file("limited.csv");
  ToolProcess out("/bin/sh",
                  {"-c", "ulimit -f 1; exec '" QUOR_TOOL_PATH "' download --inventory '" +
                             inventory_ + "' --output '" + csv + "'"},
                  kEnv);
  ASSERT_TRUE(out.wait(30s));
  EXPECT_EQ(out.exit_code(), 2) << out.err();
  EXPECT_TRUE(contains(out.err(), "error: cannot write " + csv)) << out.err();
  EXPECT_FALSE(std::filesystem::exists(csv));
}

TEST_F(ToolAgainstSimulator, SinceKeepsTheDayYieldsOfWholeDays) {
  std::string db = file("since.db");
  std::string full_csv = file("full.csv");
  ToolRun full =
      run_tool({"download", "--inventory", inventory_, "--db", db, "--output", full_csv}, kEnv);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  const std::string since = yesterday_local() + " 12:00";
  std::string since_csv = file("since.csv");
  ToolRun part = run_tool(
      {"download", "--inventory", inventory_, "--db", db, "--since", since, "--output", since_csv},
      kEnv);
  ASSERT_EQ(part.exit_code, 0) << part.err;

  std::tm tm{};
  ASSERT_TRUE(strptime((since + ":00").c_str(), "%Y-%m-%d %H:%M:%S", &tm));
  const std::int64_t since_t = timegm(&tm) - kZoneOffset;
  std::map<std::pair<std::string, std::int64_t>, double> full_yield;
  for (auto& r : csv_rows(read_text(full_csv))) {
    full_yield[{r["serialnumber"], std::stoll(r["unix_time"])}] = std::stod(r["day_yield"]);
  }
  auto rows = csv_rows(read_text(since_csv));
  ASSERT_GT(rows.size(), 10u);
  for (auto& r : rows) {
    std::int64_t t = std::stoll(r["unix_time"]);
    EXPECT_GE(t, since_t) << "a row before --since: " << r["timestamp"];
  }
  // The group's day yield at 12:00 and 15:00 yesterday: as in the full download, in the output and
  // in the database (a download from 12:00 on would count the day from 0 at 12:00).
  for (std::int64_t t : {since_t, since_t + 3 * 3600}) {
    ASSERT_TRUE(full_yield.count({"group", t})) << t;
    double want = full_yield[{"group", t}];
    EXPECT_GT(want, 1.0) << "the simulated day has produced by noon";
    auto it = std::find_if(rows.begin(), rows.end(), [&](auto& r) {
      return r["serialnumber"] == "group" && std::stoll(r["unix_time"]) == t;
    });
    ASSERT_NE(it, rows.end()) << t;
    EXPECT_NEAR(std::stod((*it)["day_yield"]), want, 0.05) << (*it)["timestamp"];
    std::string stored = query_value(
        db, "SELECT day_yield FROM summary_rows WHERE unix_time = " + std::to_string(t));
    ASSERT_FALSE(stored.empty()) << t;
    EXPECT_NEAR(std::stod(stored), want, 0.05) << t;
  }
}

TEST_F(ToolAgainstSimulator, IncrementalReadsFromTheOldestNewestDayOfTheInverters) {
  std::string db = file("incremental.db");
  // Without a stored day an incremental download reads every log whole.
  std::string first_csv = file("incremental-first.csv");
  ToolRun first = run_tool(
      {"download", "--inventory", inventory_, "--db", db, "--incremental", "--output", first_csv},
      kEnv);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::int64_t today = today_begin_local();
  auto full_rows = csv_rows(read_text(first_csv));
  ASSERT_TRUE(std::any_of(full_rows.begin(), full_rows.end(),
                          [&](auto& r) { return std::stoll(r["unix_time"]) < today; }));

  // The oldest row of an incremental download now.
  auto oldest_row = [&] {
    std::string csv = file("incremental-next.csv");
    ToolRun next = run_tool(
        {"download", "--inventory", inventory_, "--db", db, "--incremental", "--output", csv},
        kEnv);
    EXPECT_EQ(next.exit_code, 0) << next.err;
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (auto& r : csv_rows(read_text(csv))) {
      oldest = std::min<std::int64_t>(oldest, std::stoll(r["unix_time"]));
    }
    return oldest;
  };
  EXPECT_GE(oldest_row(), today) << "every inverter has today: only today is kept";
  // One inverter's day of today is lost: the group continues from its newest day, yesterday.
  exec_sql(db, "DELETE FROM stored_days WHERE serialnumber = '100123402' AND day_begin >= " +
                   std::to_string(today));
  const std::int64_t oldest = oldest_row();
  EXPECT_GE(oldest, today - 86400 - 3600) << "read before the day the inverter missed";
  EXPECT_LT(oldest, today) << "the day the inverter missed was not read";

  ToolRun refused = run_tool({"download", "--inventory", inventory_, "--incremental"}, kEnv);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(contains(refused.err, "--incremental needs --db")) << refused.err;
}

TEST_F(ToolAgainstSimulator, StoredCompleteDaysAreNeverRewritten) {
  std::string db = file("stable.db");
  ToolRun first = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string today = std::to_string(today_begin_local());
  const std::string yesterday = yesterday_local();
  EXPECT_EQ(query_value(db,
                        "SELECT group_concat(serialnumber || ':' || complete, ' ') FROM "
                        "(SELECT * FROM stored_days WHERE day = '" +
                            yesterday + "' ORDER BY record DESC, serialnumber)"),
            "group:1 100123401:1 100123402:1");
  EXPECT_EQ(query_value(db, "SELECT SUM(complete) FROM stored_days WHERE day_begin = " + today),
            "0")
      << "the current day is not over";
  EXPECT_EQ(query_value(db, "SELECT COUNT(*) FROM plants WHERE name = 'plant'"), "1");

  // Mark one row of each day; a later download must keep yesterday's and replace today's.
  exec_sql(db,
           "UPDATE detail_rows SET power = -7 WHERE rowid IN ((SELECT MAX(rowid) FROM "
           "detail_rows WHERE unix_time < " +
               today +
               "), (SELECT MAX(rowid) FROM "
               "detail_rows WHERE unix_time >= " +
               today +
               "));"
               "UPDATE summary_rows SET day_yield = -1 WHERE unix_time < " +
               today + ";");
  std::int64_t before = count_rows(db, "detail_rows");
  ToolRun again = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "stored days kept as they were")) << again.err;
  EXPECT_EQ(count_rows(db, "detail_rows WHERE power = -7 AND unix_time < " + today), 1)
      << "a complete day was rewritten";
  EXPECT_EQ(count_rows(db, "summary_rows WHERE day_yield <> -1 AND unix_time < " + today), 0);
  EXPECT_EQ(count_rows(db, "detail_rows WHERE power = -7 AND unix_time >= " + today), 0)
      << "the current day was not replaced";
  EXPECT_GE(count_rows(db, "detail_rows"), before);
}

TEST_F(ToolAgainstSimulator, ForeignDatabaseIsRefusedUntouched) {
  struct Case {
    std::string sql;
    std::string message;
  } cases[] = {
      {"CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes VALUES (1, 'x');",
       "it holds tables of another application (notes)"},
      {"CREATE TABLE summary_rows (id INTEGER, name TEXT); CREATE TABLE detail_rows (id INTEGER);",
       "it holds tables of another application (detail_rows, summary_rows)"},
      {"PRAGMA application_id = 1234; CREATE TABLE t (x);",
       "it belongs to another application (application_id 1234)"},
      {"PRAGMA application_id = 1364545362; PRAGMA user_version = 9; CREATE TABLE t (x);",
       "written by a newer quor-inverter (schema 9"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string db = file("foreign" + std::to_string(n++) + ".db");
    exec_sql(db, c.sql);
    std::string bytes = file_bytes(db);
    ToolRun r = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_TRUE(contains(r.err, "error: refusing database " + db + ": " + c.message))
        << "want: " << c.message << "\ngot: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_bytes(db), bytes) << c.message;
  }
}

TEST_F(ToolAgainstSimulator, DatabaseOfTheEarlierLayoutIsTakenOver) {
  std::string db = file("earlier.db");
  exec_sql(db,
           "CREATE TABLE summary_rows (serialnumber TEXT NOT NULL, unix_time INTEGER NOT NULL, "
           "timestamp TEXT NOT NULL, \"day_yield\" REAL, \"power\" REAL, PRIMARY KEY "
           "(serialnumber, unix_time));"
           "CREATE TABLE detail_rows (serialnumber TEXT NOT NULL, unix_time INTEGER NOT NULL, "
           "timestamp TEXT NOT NULL, \"day_yield\" REAL, \"power\" INTEGER, PRIMARY KEY "
           "(serialnumber, unix_time));"
           "INSERT INTO summary_rows VALUES ('group', 1000000200, '2001-09-09 01:50:00', 2.5, 900);"
           "INSERT INTO detail_rows VALUES ('100123401', 1000000200, '2001-09-09 01:50:00', 1.5, "
           "500);");
  ToolRun r = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(query_value(db, "PRAGMA application_id"), "1364545362");
  EXPECT_EQ(query_value(db, "SELECT version FROM schema_version"), "2");
  EXPECT_EQ(query_value(db,
                        "SELECT p.name || ' ' || d.power || ' ' || d.day_yield FROM "
                        "detail_rows d JOIN plants p USING (plant_id) WHERE unix_time = "
                        "1000000200"),
            "plant 500 1.5");
  EXPECT_EQ(query_value(db,
                        "SELECT complete || ' ' || row_count FROM stored_days WHERE day_begin <= "
                        "1000000200 AND day_end > 1000000200 AND record = 'summary'"),
            "0 1");
  EXPECT_GT(count_rows(db, "detail_rows"), 50);
}

TEST_F(ToolAgainstSimulator, LockedDatabaseIsWaitedForAndTheOutputsStillWritten) {
  std::string db = file("locked.db");
  ToolRun first = run_tool({"download", "--inventory", inventory_, "--db", db}, kEnv);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  for (bool released : {true, false}) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([&] {
      if (released) std::this_thread::sleep_for(1s);
    });
    std::string csv = file("locked.csv");
    auto started = std::chrono::steady_clock::now();
    ToolProcess p({"download", "--inventory", inventory_, "--db", db, "--output", csv}, kEnv);
    release.join();
    if (released) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    ASSERT_TRUE(p.wait(30s));
    auto took = std::chrono::steady_clock::now() - started;
    if (!released) sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_GT(csv_rows(read_text(csv)).size(), 100u) << "the rows still go to --output";
    if (released) {
      EXPECT_EQ(p.exit_code(), 0) << p.err();
    } else {
      EXPECT_EQ(p.exit_code(), 2) << p.err();
      EXPECT_TRUE(contains(p.err(), "database is locked")) << p.err();
      EXPECT_TRUE(contains(p.err(), "held it for 5 s")) << p.err();
      EXPECT_GE(took, 5s);
    }
  }
}

TEST_F(ToolAgainstSimulator, DownloadsIntoPostgresPerPlant) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::string error;
  std::string uri = server.create_database(error);
  ASSERT_FALSE(uri.empty()) << error;
  std::string csv = file("pg.csv");
  for (const char* plant : {"east", "west", "east"}) {
    ToolRun r = run_tool(
        {"download", "--inventory", inventory_, "--db", uri, "--plant", plant, "--output", csv},
        kEnv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::size_t rows = csv_rows(read_text(csv)).size();
  for (const char* plant : {"east", "west"}) {
    std::string n = server.query(
        uri, std::string("SELECT (SELECT COUNT(*) FROM summary_rows s JOIN plants p USING "
                         "(plant_id) WHERE p.name = '") +
                 plant +
                 "') + (SELECT COUNT(*) FROM detail_rows d JOIN plants p USING (plant_id) WHERE "
                 "p.name = '" +
                 plant + "')");
    EXPECT_EQ(n, std::to_string(rows)) << plant;
  }
  EXPECT_EQ(server.query(uri, "SELECT COUNT(*) FROM inverters"), "4");  // two per plant
  EXPECT_EQ(server.query(uri, "SELECT application || ' ' || version FROM schema_version"),
            "quor-inverter 2");

  Listener web;
  std::string inv = file("pg-plant.txt");
  write_text(inv, "127.0.0.1 " + std::to_string(web.port()) + " " + std::to_string(web.port()) +
                      " 1 pv S1 env:QUOR_SIM_PASSWORD\n");
  std::string with_password =
      "postgresql://postgres:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/postgres";
  ToolRun refused = run_tool({"download", "--inventory", inv, "--db", with_password}, kEnv);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_TRUE(contains(refused.err, "holds a password")) << refused.err;
  EXPECT_FALSE(contains(refused.err, "hunter2")) << refused.err;
  EXPECT_FALSE(web.contacted());
}

// A PostgreSQL server that is down is like a locked file: the rows still go to --output.
TEST_F(ToolAgainstSimulator, UnreachablePostgresStillWritesTheOutputs) {
  const std::string uri =
      "postgresql://postgres@127.0.0.1:" + std::to_string(free_loopback_port()) + "/postgres";
  std::string csv = file("pg-down.csv");
  ToolRun r = run_tool({"download", "--inventory", inventory_, "--db", uri, "--output", csv}, kEnv);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "note: cannot open database ")) << r.err;
  EXPECT_TRUE(contains(r.err, "(the rows went to the other outputs only)")) << r.err;
  EXPECT_GT(csv_rows(read_text(csv)).size(), 100u) << "the rows still go to --output";
}

TEST_F(ToolAgainstSimulator, BadInputIsRefusedBeforeAnyConnection) {
  Listener web;
  Listener online;
  auto line_with = [&](const std::string& serial, const std::string& source) {
    return "127.0.0.1 " + std::to_string(web.port()) + " " + std::to_string(online.port()) +
           " 1 pv " + serial + " " + source + "\n";
  };
  std::string good = line_with("S1", "env:QUOR_SIM_PASSWORD");
  std::string inv = file("bad.txt");
  // Password sources that must be refused at once, without reading them.
  std::string fifo = file("pw-fifo");
  std::string empty = file("pw-empty");
  std::string folder = file("pw-folder");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  write_text(empty, "\n");
  std::filesystem::create_directory(folder);
  const std::string source_error = inv + ":1: field 'password_source': cannot read ";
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
      {good + line_with("S2", "env:QUOR_SIM_PASSWORD"),
       {},
       kEnv,
       "error: S2 (127.0.0.1:" + std::to_string(web.port()) + "): duplicate address"},
      {line_with("S1", "file:" + fifo), {}, kEnv, source_error + fifo + ": a FIFO, not a"},
      {line_with("S1", "file:/dev/zero"), {}, kEnv, source_error + "/dev/zero: a device, not a"},
      {line_with("S1", "file:" + folder), {}, kEnv, source_error + folder + ": a directory"},
      {line_with("S1", "file:" + empty), {}, kEnv, "the first line is empty"},
      {line_with("S1", "env:QUOR_SIM_PASSWORD"),
       {},
       {"TZ=UTC", "QUOR_SIM_PASSWORD="},
       "environment variable QUOR_SIM_PASSWORD is empty"},
      {line_with(std::string(1000000, '7'), "env:QUOR_SIM_PASSWORD"),
       {},
       kEnv,
       inv + ":1: line longer than 4096 bytes"},
      {line_with("1001234010000", "env:QUOR_SIM_PASSWORD") +
           line_with("10012340100001", "env:QUOR_SIM_PASSWORD"),
       {},
       kEnv,
       inv + ":2: field 'serial': longer than 13 bytes"},
  };
  for (const Case& c : cases) {
    write_text(inv, c.inventory.empty() ? good : c.inventory);
    std::vector<std::string> args = {"download", "--inventory", inv};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ToolProcess p(args, c.env);
    ASSERT_TRUE(p.wait(5s)) << c.message;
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
  std::uint16_t port = free_loopback_port();
  std::string dead = "127.0.0.1 " + std::to_string(port) + " " + std::to_string(port) +
                     " 9 pv DEAD env:QUOR_SIM_PASSWORD\n";
  std::string host = "[127.0.0.1 - " + std::to_string(port) + "]";
  std::string plain = "error: DEAD (127.0.0.1:" + std::to_string(port) + "): could not connect";
  std::string entry = "::connect() failed: " + host + " (connection:167, Connection::connect)";
  struct Case {
    bool with_simulator;
    bool verbose;
    int exit_code;
  } cases[] = {
      {false, false, 2},  // nothing answered: nothing done
      {true, true, 1},    // the simulated inverters answered: incomplete, with rows
  };
  for (const Case& c : cases) {
    std::string inv = file("mixed.txt");
    std::string text = dead;
    if (c.with_simulator) text += read_text(inventory_);
    write_text(inv, text);
    std::vector<std::string> args = {"download", "--inventory", inv, "--timeout", "1"};
    if (c.verbose) args.push_back("--verbose");
    ToolRun r = run_tool(args, kEnv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, plain)) << r.err;
    // The library's own entry only with --verbose, and then as it is.
    EXPECT_EQ(contains(r.err, "driver: " + entry), c.verbose) << r.err;
    EXPECT_FALSE(contains(r.err, "error: " + entry)) << r.err;
    EXPECT_EQ(contains(r.out, "detail,100123401,"), c.with_simulator);
    EXPECT_FALSE(contains(r.out, "DEAD"));
  }
}

// A log of 40 rows 300 s apart and a behaviour that sends its header and three rows at once, then
// one row every 600 ms: a peer that keeps every wait just inside the timeout.
struct TricklingLog {
  quor_sim::LogFile log;
  quor_sim::Behaviour behaviour;

  TricklingLog() {
    log.current_time = 90'000'000;
    for (int k = 0; k < 40; ++k) {
      quor_sim::LogRow r;
      r.time = log.current_time - 40 * 300 + 300 * k;
      r.ac[0] = {230.0, 1000.0 + k, 230 + k, 40.0};
      log.rows.push_back(r);
    }
    auto bytes_with = [this](std::size_t rows) {
      quor_sim::LogFile head = log;
      head.rows.resize(rows);
      return head.text().size();
    };
    behaviour.chunks.push_back(bytes_with(3));
    for (std::size_t rows = 4; rows <= log.rows.size(); ++rows) {
      behaviour.chunks.push_back(bytes_with(rows) - bytes_with(rows - 1));
    }
    behaviour.pause = 600ms;
  }
};

std::string inventory_line(std::uint16_t web, std::uint16_t online, const std::string& serial) {
  return "127.0.0.1 " + std::to_string(web) + " " + std::to_string(online) + " 1 pv " + serial +
         " env:QUOR_SIM_PASSWORD\n";
}

// A peer that keeps every wait just inside the timeout would hold the download for ever; --max-time
// ends it and what was read is written.
// A PostgreSQL server that goes silent holds the run no longer than --max-time: silent at the
// look before the download, it is tried again afterwards; silent at the write, the run ends with
// the rows in the other outputs and says that the write's outcome is not known.
TEST_F(ToolAgainstSimulator, SilentPostgresIsLeftWhenTheMaxTimeRunsOut) {
  PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    const char* silent_at;  // what the client sends when the server goes silent
    int exit_code;
    const char* said;
    std::int64_t stored_rows;  // > 0: every row of the output
  };
  const Case cases[] = {
      {"transaction_read_only", 0,
       "the server did not answer before the run's time ran out; "
       "trying again after the download",
       1},
      {"pg_advisory_xact_lock(plant_id)", 2,
       "the server did not answer before the run's time ran out (whether the database stored "
       "them is not known; the next run writes them again)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent_at);
    std::string error;
    const std::string uri = server.create_database(error);
    ASSERT_FALSE(uri.empty()) << error;
    SilencingProxy proxy(server.port(), c.silent_at);
    const std::string through = "postgresql://postgres@127.0.0.1:" + std::to_string(proxy.port()) +
                                uri.substr(uri.rfind('/'));
    const std::string csv = file("silent.csv");
    const auto start = std::chrono::steady_clock::now();
    ToolRun r = run_tool({"download", "--inventory", inventory_, "--db", through, "--output", csv,
                          "--max-time", "4"},
                         kEnv);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_LT(took, 6.5) << r.err;  // 4 s, and a quarter of them for the write
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    const std::size_t rows = csv_rows(read_text(csv)).size();
    EXPECT_GT(rows, 100u);
    const std::string stored =
        server.query(uri,
                     "SELECT (SELECT count(*) FROM summary_rows) + (SELECT count(*) FROM "
                     "detail_rows)");
    EXPECT_EQ(stored, std::to_string(c.stored_rows > 0 ? rows : 0));
  }
}

TEST(Tool, MaxTimeEndsATricklingDownloadWithItsRows) {
  const TricklingLog trickle;
  quor_sim::WebServer server("pv", kPassword);
  server.set_log(trickle.log);
  server.set_behaviour(trickle.behaviour);
  ASSERT_TRUE(server.start());
  TempFolder dir;
  const std::string inv = dir.file("trickle.txt");
  write_text(inv, inventory_line(server.port(), server.port(), "100123401"));

  const auto start = std::chrono::steady_clock::now();
  ToolRun r = run_tool({"download", "--inventory", inv, "--timeout", "1", "--max-time", "2"}, kEnv);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_GT(took, 1.5);
  EXPECT_LT(took, 4.0);
  EXPECT_TRUE(contains(r.err, "--max-time of 2 s ran out")) << r.err;
  EXPECT_TRUE(contains(r.out, "detail,100123401,")) << r.out;
  EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 40);  // not the whole log
}

// The rows of one serial number in CSV output and the timestamp of the last of them.
std::pair<std::size_t, std::string> detail_rows_of(const std::string& csv,
                                                   const std::string& serial) {
  std::size_t n = 0;
  std::string last;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("detail," + serial + ",", 0) != 0) continue;
    ++n;
    const std::size_t from = line.find(',', line.find(',') + 1) + 1;
    last = line.substr(from, line.find(',', from) - from);
  }
  return {n, last};
}

// When --max-time runs out, the notes say of every inverter how far its log was read: to its end,
// in part (rows and up to when, as written) or not at all.
TEST(Tool, MaxTimeSaysHowFarEachLogWasRead) {
  TimeZone tz("Europe/Berlin");
  const TricklingLog trickle;
  quor_sim::WebServer whole("pv", kPassword);
  whole.set_log(trickle.log);
  quor_sim::WebServer part("pv", kPassword);
  part.set_log(trickle.log);
  part.set_behaviour(trickle.behaviour);
  ASSERT_TRUE(whole.start() && part.start());
  quor_sim::UnreachablePort off;
  ASSERT_NE(off.port(), 0);
  TempFolder dir;
  const std::string inv = dir.file("three.txt");
  write_text(inv, inventory_line(whole.port(), whole.port(), "100123401") +
                      inventory_line(part.port(), part.port(), "100123402") +
                      inventory_line(off.port(), off.port(), "100123403"));

  ToolRun r = run_tool({"download", "--inventory", inv, "--timeout", "1", "--max-time", "3"},
                       {"QUOR_SIM_PASSWORD=" + kPassword, "TZ=Europe/Berlin"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(contains(r.err,
                       "note: --max-time of 3 s ran out; the download was broken off and "
                       "keeps what was read:\n"))
      << r.err;
  const auto [whole_rows, whole_last] = detail_rows_of(r.out, "100123401");
  const auto [part_rows, part_last] = detail_rows_of(r.out, "100123402");
  ASSERT_GE(whole_rows, 20u) << r.out;  // 40 rows 300 s apart on the 600 s grid
  ASSERT_GT(part_rows, 0u) << r.out;
  EXPECT_LT(part_rows, whole_rows);
  const auto label = [](const std::string& serial, std::uint16_t port) {
    return "note:   " + serial + " (127.0.0.1:" + std::to_string(port) + "): ";
  };
  EXPECT_TRUE(contains(r.err, label("100123401", whole.port()) + "log read to its end, " +
                                  std::to_string(whole_rows) + " rows up to " + whole_last + "\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, label("100123402", part.port()) + "log read in part, " +
                                  std::to_string(part_rows) + " rows up to " + part_last + "\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, label("100123403", off.port()) + "log not read\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "from 2 of 3 inverters")) << r.err;
}

// An inverter that never completes a connection costs the group one timeout a pass, not the
// system's two-minute connect wait.
TEST_F(ToolAgainstSimulator, UnansweredConnectsCostOneTimeoutAPass) {
  quor_sim::UnreachablePort dead;
  ASSERT_NE(dead.port(), 0);
  const std::string port = std::to_string(dead.port());
  std::string inv = file("off.txt");
  write_text(inv, "127.0.0.1 " + port + " " + port + " 9 pv OFF env:QUOR_SIM_PASSWORD\n" +
                      read_text(inventory_));
  const auto start = std::chrono::steady_clock::now();
  ToolRun r = run_tool({"download", "--inventory", inv, "--timeout", "1"}, kEnv);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(contains(r.out, "detail,100123401,"));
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
  // The library's console lines never go into the data, and to standard error only with
  // --verbose, where they name the inverter and its online port.
  EXPECT_FALSE(contains(r.err, "Connected")) << r.err;
  EXPECT_FALSE(contains(r.out, "Connected"));
  std::string first = inventory_lines()[0];
  std::string online_port = first.substr(0, first.find(" 1 pv"));
  online_port = online_port.substr(online_port.rfind(' ') + 1);
  // Each poll notes the group's sums on standard error.
  std::size_t group_lines = 0;
  for (const std::string& l : lines_of(r.err)) {
    if (l.rfind("group: ", 0) != 0) continue;
    ++group_lines;
    EXPECT_TRUE(contains(l, " W, day yield ")) << l;
    EXPECT_TRUE(contains(l, " kWh, every inverter answered: yes")) << l;
  }
  EXPECT_EQ(group_lines, 2u) << r.err;

  ToolProcess p(
      {"online", "--inventory", inventory_, "--interval", "0.2", "--format", "jsonl", "--verbose"},
      kEnv);
  ASSERT_TRUE(p.wait_for_lines(2, 10s)) << p.err();
  p.send(SIGINT);
  ASSERT_TRUE(p.wait(5s));
  EXPECT_EQ(p.exit_code(), 0) << p.err();
  EXPECT_TRUE(
      contains(p.err(), "100123401 (127.0.0.1:" + online_port + "): Disconnected 127.0.0.1\n"))
      << p.err();
  EXPECT_FALSE(contains(p.out(), "Connected"));
  EXPECT_EQ(p.out().rfind("{\"record\":\"online\",\"poll\":1,\"serialnumber\":\"100123401\"", 0),
            0u);
}

// Standard output that takes nothing: a full device ends every command with exit code 2 and a
// message, a pipe without reader quietly; online, which would poll for ever, stops.
TEST_F(ToolAgainstSimulator, OutputThatCannotBeWrittenEndsWithExitCode2) {
  const std::vector<std::string> commands[] = {
      {"describe"},
      {"demo", "--svg", file("unwritten-demo.svg")},
      {"download", "--inventory", inventory_, "--timeout", "1"},
      {"online", "--inventory", inventory_, "--interval", "0.1", "--timeout", "1"},
  };
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const auto& args : commands) {
    ToolProcess p(args, kEnv, full);
    ASSERT_TRUE(p.wait(15s)) << args[0] << " did not stop";
    EXPECT_EQ(p.exit_code(), 2) << args[0];
    EXPECT_TRUE(contains(p.err(), "error: cannot write standard output: No space left on device"))
        << args[0] << ": " << p.err();

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    ToolProcess closed(args, kEnv, fds[1]);
    close(fds[1]);
    ASSERT_TRUE(closed.wait(15s)) << args[0] << " did not stop";
    EXPECT_EQ(closed.exit_code(), 2) << args[0];
    EXPECT_FALSE(contains(closed.err(), "cannot write")) << args[0] << ": " << closed.err();
  }
  close(full);
}

TEST_F(ToolAgainstSimulator, OnlineStoppedBeforeAnyValuesWereReadExitsOne) {
  // Accepts connections but never answers: every exchange of the first poll times out.
  Listener silent;
  std::string inv = file("silent.txt");
  write_text(inv, "127.0.0.1 " + std::to_string(silent.port()) + " " +
                      std::to_string(silent.port()) + " 1 pv S1 env:QUOR_SIM_PASSWORD\n");
  ToolProcess p({"online", "--inventory", inv, "--interval", "10", "--timeout", "1"}, kEnv);
  ASSERT_TRUE(p.wait_for_lines(2, 20s)) << p.err();  // the header and the first poll's line
  p.send(SIGTERM);
  ASSERT_TRUE(p.wait(5s));
  EXPECT_EQ(p.exit_code(), 1) << p.err();
  EXPECT_TRUE(contains(p.err(), "online request timed out")) << p.err();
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

// A log of rows every 600 s from 06:00 to 18:00 local time, yesterday and, `with_today`, today up
// to now, with constant values: multiples of 600 W split into whole watts however the download
// anchors the clock, so that every download normalizes them alike.
quor_sim::LogFile daytime_log(int base, bool with_today) {
  constexpr std::int32_t kClock = 50'000'000;
  const std::int64_t now = std::time(nullptr);
  quor_sim::LogFile log;
  log.inverter_number = base;
  log.current_time = kClock;
  const std::int64_t today = today_begin_local();
  for (std::int64_t day : {today - 86400, today}) {
    if (day == today && !with_today) break;
    for (std::int64_t t = day + 6 * 3600 + 300; t <= day + 18 * 3600 && t <= now; t += 600) {
      quor_sim::LogRow r;
      r.time = static_cast<std::int32_t>(kClock - (now - t));
      for (std::size_t k = 0; k < 3; ++k) {
        r.dc[k] = {360.0, 1500.0, 600 * base, 38, 1};
        r.ac[k] = {240.0, 1800.0, 600 * base, 41};
      }
      r.ac_f = 50;
      r.ac_s = 28;
      r.total_e = 10000 * base;
      log.rows.push_back(r);
    }
  }
  return log;
}

// A download before an inverter's first row of today stores its yesterday, and the group's,
// incomplete: their ends depend on the rows after them. A later download with those rows
// completes them as a download of the whole log at once stores them.
TEST(Tool, ADayWhoseLogEndsIsCompletedByTheDownloadWithTheRowsAfterIt) {
  std::vector<std::unique_ptr<quor_sim::WebServer>> web;
  TempFolder dir;
  const std::string inv = dir.file("plant.txt");
  std::string lines;
  for (int k = 1; k <= 2; ++k) {
    web.push_back(std::make_unique<quor_sim::WebServer>("pv", kPassword));
    web.back()->set_log(daytime_log(k, k == 1));  // the second inverter's log ends yesterday
    ASSERT_TRUE(web.back()->start());
    const std::string port = std::to_string(web.back()->port());
    lines += "127.0.0.1 " + port + " " + port + " " + std::to_string(k) + " pv S" +
             std::to_string(k) + " env:QUOR_SIM_PASSWORD\n";
  }
  write_text(inv, lines);
  const std::string yesterday = yesterday_local();
  auto day_of = [&](const std::string& file, const std::string& serial, const char* column) {
    return query_value(file, std::string("SELECT ") + column +
                                 " FROM stored_days WHERE serialnumber = '" + serial +
                                 "' AND day = '" + yesterday + "'");
  };
  // The second time, the first download's file is made as the earlier rule and schema stored
  // it: yesterday complete everywhere. Opening it upgrades it, and the same later download must
  // complete the day.
  for (bool earlier_rule : {false, true}) {
    SCOPED_TRACE(earlier_rule ? "stored by the earlier rule" : "stored by this one");
    web[1]->set_log(daytime_log(2, false));
    const std::string db = dir.file(earlier_rule ? "earlier.db" : "rows.db");
    ToolRun first = run_tool({"download", "--inventory", inv, "--db", db}, kEnv);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(day_of(db, "S1", "complete"), "1") << "followed by today's rows";
    EXPECT_EQ(day_of(db, "S2", "complete"), "0") << "no row after it yet";
    EXPECT_EQ(day_of(db, "group", "complete"), "0") << "one inverter's day is not followed";
    const std::int64_t rows_before = std::stoll(day_of(db, "S2", "row_count"));
    if (earlier_rule) {
      exec_sql(db, "UPDATE stored_days SET complete = 1 WHERE day = '" + yesterday +
                       "'; UPDATE schema_version SET version = 1; PRAGMA user_version = 1;");
      ASSERT_EQ(day_of(db, "S2", "complete"), "1");
    }

    web[1]->set_log(daytime_log(2, true));
    ToolRun later = run_tool({"download", "--inventory", inv, "--db", db}, kEnv);
    ASSERT_EQ(later.exit_code, 0) << later.err;
    EXPECT_EQ(query_value(db, "SELECT version FROM schema_version"), "2");
    const std::string whole = dir.file(earlier_rule ? "whole-earlier.db" : "whole.db");
    ToolRun at_once = run_tool({"download", "--inventory", inv, "--db", whole}, kEnv);
    ASSERT_EQ(at_once.exit_code, 0) << at_once.err;
    for (const char* serial : {"S1", "S2", "group"}) {
      SCOPED_TRACE(serial);
      EXPECT_EQ(day_of(db, serial, "complete"), "1");
      EXPECT_EQ(day_of(db, serial, "row_count"), day_of(whole, serial, "row_count"));
      // The downloads anchor the clocks a second apart at most: a few Wh. Stored too early, the
      // second inverter's day yield lacks 0.9 kWh.
      EXPECT_NEAR(std::stod(day_of(db, serial, "day_yield")),
                  std::stod(day_of(whole, serial, "day_yield")), 0.05);
    }
    EXPECT_GT(std::stoll(day_of(db, "S2", "row_count")), rows_before)
        << "the rows after the day place its last rows";
  }
}

// --- without the simulator ---------------------------------------------------------------------

TEST(Tool, SimulateRefusesBadOptions) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--days", "732"}, "--days must be 0..731"},
      {{"--interval", "5"}, "--interval must be 10..3600 seconds"},
      {{"--clock", "2026-03-29 02:30:00"}, "--clock must be"},  // skipped when clocks go forward
      {{"--clock", "@12x"}, "--clock must be"},
      {{"--online-delay-ms", "-1"}, "--online-delay-ms must be 0..60000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"simulate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args, {"TZ=Europe/Berlin"});
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_TRUE(contains(r.err, c.error)) << r.err;
  }
}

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
  EXPECT_TRUE(contains(d.out, "day_yield       R     kWh      4      0.001  group energy since"));
  EXPECT_TRUE(contains(d.out,
                       "dc2_current   R     A        2       0.01  DC input 2 (string): "
                       "current"));
  EXPECT_TRUE(contains(d.out, "can differ from the sum of the detail\nrows' power column"));
}

}  // namespace
}  // namespace quor_tool_test
