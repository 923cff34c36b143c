// A fleet of collectors writing into one PostgreSQL server, as the shipped timer starts them:
//
//   fleet_bench [--collectors 10,100,300] [--inverters 2] [--days 1] [--latency-ms 0]
//               [--tool PATH] [--max-connections 100] [--pgbouncer POOL_SIZE]
//   fleet_bench --plant-runs 100 [--inverters 64] [--days 31] [--latency-ms 25] [--tool PATH]
//
// The first form starts a local PostgreSQL server as an unprivileged user (the tests' throw-away
// server, fsync off), simulated plants of --inverters inverters (up to 64 inverters share one
// simulator process) whose clocks stand still, and for each N of --collectors, N collectors
// (`download --db ... --incremental`) started together, twice: the first load and a repeat
// (the steady state, nothing new). With --latency-ms the collectors reach the server through a
// proxy of this program on loopback that holds every chunk that long, each way. It prints per
// phase the wall time (the collectors are made ready first and let go at once), when half of
// them had ended, the server's CPU (from /proc of its processes) and its postmaster's alone
// (which starts every backend), the collectors' and this program's own (the latency proxy),
// the whole machine's, the database's sessions and their time,
// the WAL written (pg_current_wal_lsn), the connections at peak, the lock waits seen (sampled
// every 20 ms), the failed collectors and whether every plant's rows equal those of the same
// plant run alone; then what the backends were seen doing in the samples (on the CPU, waiting
// for their client, or the wait event they stood in).
//
// The second form runs one plant: its first load, then --plant-runs runs that each find ten
// more minutes of log (the simulator restarted with its clock moved on), and prints the time
// and WAL per run and the row tables' bytes per row at the end.
//
// --tool picks the quor-inverter binary, so that an earlier build can be measured the same way.
// The exit code is 1 when a collector failed or a plant's rows differ from its run alone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tool/postgres_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quor_tool_test::PostgresServer;

constexpr const char* kPassword = "demo";
constexpr int kInvertersPerSimulator = 64;
constexpr int kInterval = 600;
// The plants' clock: a summer day's afternoon, local time of the collectors and simulators.
constexpr std::int64_t kClock = 1782306000;  // 2026-06-24 15:00 Europe/Berlin
constexpr const char* kZone = "Europe/Berlin";
constexpr auto kSample = std::chrono::milliseconds(20);
constexpr int kMaxTime = 300;  // each collector's --max-time

struct Options {
  std::vector<int> collectors = {10, 100, 300};
  int inverters = 2;
  int days = 1;
  int latency_ms = 0;
  int max_connections = 100;
  int pgbouncer_pool = 0;  // > 0: the collectors reach the server through pgbouncer
  int plant_runs = 0;
  std::string tool = QUOR_BENCH_TOOL;
  std::string fixed_clock = QUOR_BENCH_FIXED_CLOCK;
  std::string work;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- processes ---------------------------------------------------------------------------------

// Processes made ready behind a gate (forked, waiting to run their program) and then let
// through together: what the clock measures is the collectors' run, not this process starting
// them one by one.
class Gate {
 public:
  Gate() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Gate() {
    open();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  pid_t start(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& env, const std::string& log) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(fds_[1]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      close(out);
    }
    char c;
    while (read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(fds_[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  // Lets every collector started so far through at once.
  void open() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Starts argv with `env` added; output to `log`.
pid_t start(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env, const std::string& log) {
  Gate gate;  // opened as it goes
  return gate.start(argv, env, log);
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Simulator processes, stopped at the end.
class Simulators {
 public:
  ~Simulators() { stop(); }
  // Starts enough simulators for `inverters` inverters with their clocks at `clock`; the
  // inventory lines, or nothing when one does not come up.
  std::optional<std::vector<std::string>> start_all(const Options& o, int inverters,
                                                    std::int64_t clock) {
    stop();
    std::vector<std::string> lines;
    for (int first = 0; first < inverters; first += kInvertersPerSimulator) {
      const int n = std::min(kInvertersPerSimulator, inverters - first);
      const std::string ports = o.work + "/sim" + std::to_string(first) + ".txt";
      fs::remove(ports);
      pids_.push_back(start({o.tool, "simulate", "--inverters", std::to_string(n), "--days",
                             std::to_string(o.days), "--interval", std::to_string(kInterval),
                             "--clock", "@" + std::to_string(clock), "--ports-file", ports},
                            {{"QUOR_SIM_PASSWORD", kPassword}, {"TZ", kZone}},
                            o.work + "/simulators.log"));
      while (!fs::exists(ports)) {
        if (waitpid(pids_.back(), nullptr, WNOHANG) != 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::ifstream in(ports);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
      }
    }
    return lines;
  }
  void stop() {
    for (pid_t p : pids_) kill(p, SIGTERM);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

// --- the latency proxy -------------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Forwards what `from` sends to `to`, each chunk `delay` later; ends when `from` closes.
void pump(std::shared_ptr<Fd> from, std::shared_ptr<Fd> to, std::chrono::milliseconds delay) {
  std::deque<std::pair<Clock::time_point, std::string>> queue;
  bool open = true;
  char buf[65536];
  while (open || !queue.empty()) {
    int timeout = -1;
    if (!queue.empty()) {
      timeout =
          static_cast<int>(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 queue.front().first - Clock::now())
                                                     .count() +
                                                 1));
    }
    pollfd p{from->fd, POLLIN, 0};
    const int n = poll(&p, open ? 1 : 0, timeout);
    if (open && n > 0) {
      const ssize_t got = recv(from->fd, buf, sizeof buf, 0);
      if (got <= 0) {
        open = false;
      } else {
        queue.emplace_back(Clock::now() + delay, std::string(buf, static_cast<std::size_t>(got)));
      }
    }
    while (!queue.empty() && queue.front().first <= Clock::now()) {
      const std::string& chunk = queue.front().second;
      for (std::size_t sent = 0; sent < chunk.size();) {
        const ssize_t s = send(to->fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (s <= 0) {
          open = false;
          queue.clear();
          break;
        }
        sent += static_cast<std::size_t>(s);
      }
      if (!queue.empty()) queue.pop_front();
    }
  }
  shutdown(to->fd, SHUT_WR);
}

int loopback_socket(std::uint16_t port, bool listen_on) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (listen_on) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
      close(fd);
      return -1;
    }
  } else if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP proxy on loopback in front of the server that holds every chunk `delay` each way. Each
// connection's two pumps run on threads of their own that end with it.
class LatencyProxy {
 public:
  LatencyProxy(std::uint16_t server_port, std::chrono::milliseconds delay)
      : listener_(loopback_socket(0, true)), server_port_(server_port), delay_(delay) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~LatencyProxy() {
    stop_ = true;
    accepting_.join();
    // The collectors are done by now; their connections end with them.
    for (int i = 0; i < 500 && pumps_ > 0; ++i) std::this_thread::sleep_for(kSample);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      auto client = std::make_shared<Fd>(accept(listener_.fd, nullptr, nullptr));
      auto server = std::make_shared<Fd>(loopback_socket(server_port_, false));
      if (client->fd < 0 || server->fd < 0) continue;
      for (const auto& [from, to] : {std::pair{client, server}, std::pair{server, client}}) {
        ++pumps_;
        std::thread([this, from = from, to = to] {
          pump(from, to, delay_);
          --pumps_;
        }).detach();
      }
    }
  }

  Fd listener_;
  std::uint16_t server_port_;
  std::chrono::milliseconds delay_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> pumps_{0};
  std::thread accepting_;
};

// --- the server's side -------------------------------------------------------------------------

struct ConnectionCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// The rows of a query as texts.
std::vector<std::vector<std::string>> query(PGconn* c, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int k = 0; k < PQnfields(r); ++k) row.push_back(PQgetvalue(r, i, k));
      out.push_back(std::move(row));
    }
  } else {
    std::cerr << "query failed: " << PQerrorMessage(c) << sql << "\n";
  }
  PQclear(r);
  return out;
}

std::string value(PGconn* c, const std::string& sql) {
  auto rows = query(c, sql);
  return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// CPU seconds of a process and of its children that it has waited for.
double process_cpu(pid_t pid, bool with_children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // Fields 14..17 of stat (utime, stime, cutime, cstime) are 11..14 after the name.
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (with_children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process or of its children that it waited for.
double rusage_cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The whole machine's busy CPU seconds (every core, every process): /proc/stat's first line.
double machine_cpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double busy = 0;
  // user nice system idle iowait irq softirq steal: all but idle and iowait.
  for (int k = 0; k < 8; ++k) {
    double v = 0;
    in >> v;
    if (k != 3 && k != 4) busy += v;
  }
  return busy / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's CPU: the postmaster with the backends it reaped, and those still running.
double server_cpu(pid_t postmaster) {
  double total = process_cpu(postmaster, true);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(text.substr(close_paren + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent == postmaster) total += process_cpu(static_cast<pid_t>(std::stol(name)), false);
  }
  return total;
}

// Samples the server while collectors run: connections and lock waits.
class Monitor {
 public:
  // Counts the connections to database `db`.
  Monitor(const std::string& uri, const std::string& db) : c_(PQconnectdb(uri.c_str())), db_(db) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Monitor() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int peak_connections = 0;
  int lock_wait_samples = 0;  // samples with any ungranted lock
  int peak_waiting = 0;
  std::set<std::string> waited_on;  // lock types, advisory locks by their form
  // What the database's backends were doing over all samples: active on the CPU, or the wait
  // event they stood in, and how often.
  std::map<std::string, int> states;

 private:
  void loop() {
    while (!stop_) {
      const auto connections = value(c_.get(),
                                     "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                     "'client backend' AND datname = '" +
                                         db_ + "'");
      peak_connections = std::max(peak_connections, std::atoi(connections.c_str()));
      auto waits = query(c_.get(),
                         "SELECT locktype || CASE WHEN locktype = 'advisory' THEN CASE objsubid "
                         "WHEN 1 THEN ' (one key: a plant)' ELSE ' (two keys: ' || classid || ','"
                         " || objid || ')' END ELSE '' END FROM pg_locks WHERE NOT granted");
      if (!waits.empty()) ++lock_wait_samples;
      peak_waiting = std::max(peak_waiting, static_cast<int>(waits.size()));
      for (const auto& w : waits) waited_on.insert(w[0]);
      for (const auto& st : query(c_.get(),
                                  "SELECT COALESCE(wait_event_type || ':' || wait_event, state, "
                                  "'starting') FROM pg_stat_activity WHERE backend_type = "
                                  "'client backend' AND datname = '" +
                                      db_ + "' AND pid <> pg_backend_pid()")) {
        ++states[st[0]];
      }
      std::this_thread::sleep_for(kSample);
    }
  }

  Connection c_;
  std::string db_;  // a name of this program's
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Per plant, a digest of its stored rows (both tables, without the plant's key) and their count.
std::map<std::string, std::string> digests(PGconn* c) {
  std::map<std::string, std::string> out;
  for (const char* table : {"summary_rows", "detail_rows"}) {
    for (const auto& row :
         query(c, std::string("SELECT p.name, count(*) || ' ' || md5(string_agg((to_jsonb(r) - "
                              "'plant_id')::text, ',' ORDER BY r.serialnumber, r.unix_time)) "
                              "FROM ") +
                      table + " r JOIN plants p USING (plant_id) GROUP BY p.name")) {
      out[row[0]] += std::string(table) + " " + row[1] + "; ";
    }
  }
  return out;
}

std::int64_t wal_lsn(PGconn* c) {
  return std::stoll(value(c, "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::bigint"));
}

// --- collectors --------------------------------------------------------------------------------

struct Fleet {
  const Options& o;
  PostgresServer& server;
  std::vector<std::string> inventories;  // per plant
  std::uint16_t db_port;                 // the server's, or the proxy's

  std::string uri(const std::string& db) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(db_port) + "/" + db;
  }
  std::vector<std::string> collector(std::size_t plant, const std::string& db) const {
    return {o.tool,
            "download",
            "--inventory",
            inventories[plant],
            "--plant",
            "plant" + std::to_string(plant),
            "--db",
            uri(db),
            "--incremental",
            "--output",
            "/dev/null",
            "--timeout",
            "10",
            "--max-time",
            std::to_string(kMaxTime)};
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"QUOR_SIM_PASSWORD", kPassword},
            {"TZ", kZone},
            {"LD_PRELOAD", o.fixed_clock},
            {"QUOR_FIXED_CLOCK", std::to_string(kClock)}};
  }
};

struct PhaseResult {
  double wall = 0;
  double cpu = 0;
  std::int64_t wal = 0;
  int failures = 0;
  double median = 0;           // until half of them had ended
  double machine_cpu = 0;      // every process's, from /proc/stat
  double collectors_cpu = 0;   // the collectors' own
  double own_cpu = 0;          // this program's: the latency proxy and the sampling
  double postmaster_cpu = 0;   // the postmaster's own: it starts every backend, one at a time
  long sessions = 0;           // the database's connections that ended
  double session_seconds = 0;  // their time from the backend's start to its end, summed
};

// The sessions of database `db` that ended so far, and their time in ms, summed.
std::pair<long, double> sessions(PGconn* c, const std::string& db) {
  auto rows =
      query(c, "SELECT sessions, session_time FROM pg_stat_database WHERE datname = '" + db + "'");
  if (rows.empty() || rows[0].size() < 2) return {0, 0};
  return {std::stol(rows[0][0]), std::stod(rows[0][1])};
}

// Starts the collectors of plants [0, n) together into `db` and waits for them all.
PhaseResult run_phase(const Fleet& f, std::size_t n, const std::string& db, PGconn* admin,
                      Monitor* monitor) {
  PhaseResult r;
  std::set<pid_t> running;
  Gate gate;
  for (std::size_t p = 0; p < n; ++p) {
    running.insert(gate.start(f.collector(p, db), f.env(), f.o.work + "/collectors.log"));
  }
  const std::int64_t wal_before = wal_lsn(admin);
  const auto [sessions_before, session_ms_before] = sessions(admin, db);
  const double cpu_before = server_cpu(f.server.pid());
  const double postmaster_before = process_cpu(f.server.pid(), false);
  const double machine_before = machine_cpu();
  const double collectors_before = rusage_cpu(RUSAGE_CHILDREN);
  const double own_before = rusage_cpu(RUSAGE_SELF);
  const auto began = Clock::now();
  gate.open();
  std::vector<double> ended;
  while (!running.empty()) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) break;
    if (running.erase(pid) == 0) continue;  // not a collector
    ended.push_back(seconds_since(began));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++r.failures;
  }
  r.failures += static_cast<int>(running.size());
  r.wall = seconds_since(began);
  if (!ended.empty()) r.median = ended[ended.size() / 2];
  if (monitor) monitor->finish();
  r.cpu = server_cpu(f.server.pid()) - cpu_before;
  r.postmaster_cpu = process_cpu(f.server.pid(), false) - postmaster_before;
  r.machine_cpu = machine_cpu() - machine_before;
  r.collectors_cpu = rusage_cpu(RUSAGE_CHILDREN) - collectors_before;
  r.own_cpu = rusage_cpu(RUSAGE_SELF) - own_before;
  r.wal = wal_lsn(admin) - wal_before;
  const auto [sessions_after, session_ms_after] = sessions(admin, db);
  r.sessions = sessions_after - sessions_before;
  r.session_seconds = (session_ms_after - session_ms_before) / 1000;
  return r;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

void create_database(PostgresServer& server, const std::string& name) {
  std::string error;
  if (!server.exec("postgres", "CREATE DATABASE " + name, error)) {
    std::cerr << "error: " << error << "\n";
    std::exit(1);
  }
}

int run_fleets(const Options& o, PostgresServer& server) {
  const int most = *std::max_element(o.collectors.begin(), o.collectors.end());
  Simulators sims;
  auto lines = sims.start_all(o, most * o.inverters, kClock);
  if (!lines) {
    std::cerr << "error: a simulator did not start, see " << o.work << "/simulators.log\n";
    return 1;
  }
  // A pooler sits beside the server, so the latency is between the collectors and the pooler.
  std::optional<quor_tool_test::PgBouncer> pooler;
  if (o.pgbouncer_pool > 0) {
    pooler.emplace(server, o.pgbouncer_pool);
    if (!pooler->ok()) {
      std::cerr << "error: " << pooler->error() << "\n";
      return 1;
    }
  }
  const std::uint16_t entry = pooler ? pooler->port() : server.port();
  std::optional<LatencyProxy> proxy;
  if (o.latency_ms > 0) proxy.emplace(entry, std::chrono::milliseconds(o.latency_ms));
  Fleet fleet{o, server, {}, proxy ? proxy->port() : entry};
  for (int p = 0; p < most; ++p) {
    const std::string path = o.work + "/plant" + std::to_string(p) + ".txt";
    std::ofstream out(path);
    for (int i = 0; i < o.inverters; ++i)
      out << (*lines)[static_cast<std::size_t>(p * o.inverters + i)] << "\n";
    fleet.inventories.push_back(path);
  }
  Connection admin(PQconnectdb(server.uri("postgres").c_str()));

  // Each plant alone, a few at a time, straight to the server: the rows to compare with.
  create_database(server, "alone");
  Fleet direct = fleet;
  direct.db_port = server.port();
  for (int first = 0; first < most; first += 8) {
    std::vector<pid_t> pids;
    for (int p = first; p < std::min(most, first + 8); ++p) {
      pids.push_back(start(direct.collector(static_cast<std::size_t>(p), "alone"), direct.env(),
                           o.work + "/collectors.log"));
    }
    for (pid_t pid : pids) wait_exit(pid);
  }
  Connection alone_db(PQconnectdb(server.uri("alone").c_str()));
  const std::map<std::string, std::string> want = digests(alone_db.get());

  // One collector alone, as the fleet reaches the server: the yardstick for the wall time.
  create_database(server, "single");
  const PhaseResult single_first = run_phase(fleet, 1, "single", admin.get(), nullptr);
  const PhaseResult single_again = run_phase(fleet, 1, "single", admin.get(), nullptr);

  std::cout << "server: max_connections " << value(admin.get(), "SHOW max_connections")
            << ", fsync off; plants of " << o.inverters << " inverters, " << o.days
            << " days before today, one row per " << kInterval << " s; latency " << o.latency_ms
            << " ms each way\n";
  std::cout << "one collector alone: first load " << fixed(single_first.wall, 2) << " s, repeat "
            << fixed(single_again.wall, 2) << " s\n";
  bool all_well = true;  // every collector exited 0 and stored what its plant alone stores
  std::string states;    // per phase, what its backends were seen doing most
  std::cout << "collectors | phase | wall s | x alone | median s | server CPU s | postmaster CPU s "
               "| collectors CPU s | proxy CPU s | machine CPU s | sessions | session s | WAL kB | "
               "WAL/run kB | "
               "peak conns | lock-wait samples (peak) | failures | plants equal\n";
  for (int n : o.collectors) {
    const std::string db = "fleet" + std::to_string(n);
    create_database(server, db);
    for (int phase = 0; phase < 2; ++phase) {
      Monitor monitor(server.uri("postgres"), db);
      const PhaseResult r =
          run_phase(fleet, static_cast<std::size_t>(n), db, admin.get(), &monitor);
      const double alone = phase == 0 ? single_first.wall : single_again.wall;
      Connection c(PQconnectdb(server.uri(db).c_str()));
      const auto got = digests(c.get());
      int equal = 0;
      for (int p = 0; p < n; ++p) {
        const std::string name = "plant" + std::to_string(p);
        auto g = got.find(name);
        auto w = want.find(name);
        if (g != got.end() && w != want.end() && g->second == w->second) ++equal;
      }
      all_well = all_well && r.failures == 0 && equal == n;
      std::string waits;
      for (const std::string& w : monitor.waited_on) waits += (waits.empty() ? " " : ", ") + w;
      std::cout << n << " | " << (phase == 0 ? "first load" : "repeat") << " | " << fixed(r.wall, 2)
                << " | " << fixed(r.wall / alone, 2) << " | " << fixed(r.median, 2) << " | "
                << fixed(r.cpu, 2) << " | " << fixed(r.postmaster_cpu, 2) << " | "
                << fixed(r.collectors_cpu, 2) << " | " << fixed(r.own_cpu, 2) << " | "
                << fixed(r.machine_cpu, 1) << " | " << r.sessions << " | "
                << fixed(r.session_seconds, 1) << " | " << r.wal / 1024 << " | " << r.wal / 1024 / n
                << " | " << monitor.peak_connections << " | " << monitor.lock_wait_samples << " ("
                << monitor.peak_waiting << ")" << waits << " | " << r.failures << " | " << equal
                << "/" << n << "\n";
      std::vector<std::pair<int, std::string>> seen;
      for (const auto& [state, count] : monitor.states) seen.emplace_back(count, state);
      std::sort(seen.rbegin(), seen.rend());
      states += std::to_string(n) + (phase == 0 ? " first load:" : " repeat:");
      for (std::size_t k = 0; k < seen.size() && k < 6; ++k) {
        states += (k == 0 ? " " : ", ") + seen[k].second + " " + std::to_string(seen[k].first);
      }
      states += "\n";
    }
  }
  std::cout << "backends seen in the samples, by state or wait event (most frequent):\n" << states;
  return all_well ? 0 : 1;
}

// Bytes per row of the row tables (with their indexes and partitions) and their dead rows.
std::string table_sizes(PGconn* c) {
  // Partitions and plain tables alike, each with its indexes.
  const std::string bytes =
      value(c,
            "SELECT COALESCE(sum(pg_total_relation_size(oid)), 0) FROM pg_class "
            "WHERE relkind = 'r' AND (relname LIKE 'summary\\_rows%' OR "
            "relname LIKE 'detail\\_rows%')");
  const std::string rows =
      value(c, "SELECT (SELECT count(*) FROM summary_rows) + (SELECT count(*) FROM detail_rows)");
  const std::string dead = value(
      c,
      "SELECT COALESCE(sum(n_dead_tup), 0) || ' dead of ' || COALESCE(sum(n_live_tup), 0) FROM "
      "pg_stat_user_tables WHERE relname LIKE 'summary\\_rows%' OR relname LIKE 'detail\\_rows%'");
  const double per_row = std::stod(bytes) / std::max(1.0, std::stod(rows));
  return rows + " rows, " + fixed(per_row, 0) + " B/row, " + dead;
}

int run_plant(const Options& o, PostgresServer& server) {
  create_database(server, "plant");
  Connection admin(PQconnectdb(server.uri("postgres").c_str()));
  Connection db(PQconnectdb(server.uri("plant").c_str()));
  std::optional<LatencyProxy> proxy;
  if (o.latency_ms > 0) proxy.emplace(server.port(), std::chrono::milliseconds(o.latency_ms));
  Simulators sims;
  std::cout << "one plant of " << o.inverters << " inverters, " << o.days
            << " days before today; latency " << o.latency_ms << " ms each way\n";
  std::cout << "run | clock | wall s | WAL kB | exit\n";
  double steady_wall = 0;
  std::int64_t steady_wal = 0;
  for (int run = 0; run <= o.plant_runs; ++run) {
    const std::int64_t clock = kClock - 8 * 3600 + static_cast<std::int64_t>(run) * kInterval;
    auto lines = sims.start_all(o, o.inverters, clock);
    if (!lines) return 1;
    const std::string inventory = o.work + "/plant.txt";
    std::ofstream(inventory) << [&] {
      std::string all;
      for (const std::string& l : *lines) all += l + "\n";
      return all;
    }();
    Fleet f{o, server, {inventory}, proxy ? proxy->port() : server.port()};
    auto env = f.env();
    env.back().second = std::to_string(clock);
    const std::int64_t before = wal_lsn(admin.get());
    const auto began = Clock::now();
    const int code = wait_exit(start(f.collector(0, "plant"), env, o.work + "/collectors.log"));
    const double wall = seconds_since(began);
    const std::int64_t wal = wal_lsn(admin.get()) - before;
    if (run > 0) {
      steady_wall += wall;
      steady_wal += wal;
    }
    if (run <= 3 || run == o.plant_runs) {
      std::cout << run << " | " << clock << " | " << fixed(wall, 2) << " | " << wal / 1024 << " | "
                << code << "\n";
    }
    if (run == 0) std::cout << "after the first load: " << table_sizes(db.get()) << "\n";
  }
  if (o.plant_runs > 0) {
    std::cout << "steady-state runs: " << fixed(steady_wall / o.plant_runs, 2) << " s and "
              << steady_wal / 1024 / o.plant_runs << " kB of WAL per run\n";
  }
  std::cout << "after " << o.plant_runs << " more runs: " << table_sizes(db.get()) << "\n";
  return 0;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (a == "--collectors") {
      o.collectors.clear();
      std::istringstream list(v);
      for (std::string n; std::getline(list, n, ',');) o.collectors.push_back(std::stoi(n));
    } else if (a == "--inverters") {
      o.inverters = std::stoi(v);
    } else if (a == "--days") {
      o.days = std::stoi(v);
    } else if (a == "--latency-ms") {
      o.latency_ms = std::stoi(v);
    } else if (a == "--max-connections") {
      o.max_connections = std::stoi(v);
    } else if (a == "--pgbouncer") {
      o.pgbouncer_pool = std::stoi(v);
    } else if (a == "--plant-runs") {
      o.plant_runs = std::stoi(v);
    } else if (a == "--tool") {
      o.tool = v;
    } else {
      return false;
    }
  }
  return !o.collectors.empty() && o.inverters > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << "usage: fleet_bench [--collectors 10,100,300] [--inverters N] [--days D] "
                 "[--latency-ms MS] [--max-connections N] [--pgbouncer POOL_SIZE] [--plant-runs R] "
                 "[--tool PATH]\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string folder = (fs::temp_directory_path() / "quor-fleet-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  o.work = folder;
  PostgresServer server({"max_connections=" + std::to_string(o.max_connections)});
  if (!server.ok()) {
    std::cerr << "error: " << server.error() << "\n";
    return 1;
  }
  const int rc =
      o.plant_runs > 0 || o.collectors.empty() ? run_plant(o, server) : run_fleets(o, server);
  std::cout << "logs: " << o.work << "\n";
  return rc;
}
