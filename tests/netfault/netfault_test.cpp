// The tool across a faulty network: the inverters (and the broker, the database) in one network
// namespace, the tool in another, an emulated wire between them (net_lab.h).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/plant.h"
#include "tests/netfault/net_lab.h"
#include "tests/tool/mqtt_test_support.h"
#include "tests/tool/postgres_server.h"
#include "tests/tool/tool_process.h"

namespace quor_netfault {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quor_tool_test::ToolProcess;
using quor_tool_test::ToolRun;

constexpr const char* kPasswordVariable = "QUOR_NETFAULT_PASSWORD";
constexpr const char* kPassword = "wire-secret";
// A summer afternoon: every inverter has a day of rows behind it.
constexpr std::int64_t kNow = 1782050580;  // 2026-06-21 16:03:00 in Berlin

// Local days as the inverters and the tool see them.
class BerlinTime {
 public:
  BerlinTime() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

std::vector<std::string> tool_env(bool fixed_clock) {
  std::vector<std::string> env = {"TZ=Europe/Berlin",
                                  std::string(kPasswordVariable) + "=" + kPassword};
  if (fixed_clock) {
    env.push_back(std::string("LD_PRELOAD=") + QUOR_FIXED_CLOCK_PATH);
    env.push_back("QUOR_FIXED_CLOCK=" + std::to_string(kNow));
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");  // the preload comes before ASan
  }
  return env;
}

std::string write_file(const Lab& lab, const std::string& name, const std::string& text) {
  const std::string path = lab.folder() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A simulated plant listening in the lab's plant namespace (its clock fixed unless asked), with
// its inventory for the plant's own side (loopback) and for the client's (across the wire).
struct WiredPlant {
  std::unique_ptr<quor_sim::Plant> plant;
  std::string local;
  std::string remote;
};
WiredPlant start_plant(const Lab& lab, int inverters, int days, bool fixed_clock = true) {
  quor_sim::PlantOptions o;
  o.inverters = inverters;
  o.days = days;
  if (fixed_clock) o.fixed_clock = kNow;
  o.password = kPassword;
  WiredPlant w;
  w.plant = std::make_unique<quor_sim::Plant>(o);
  {
    InNamespace in(lab.plant());
    if (!in.ok() || !w.plant->start()) return {};
  }
  const std::string text = w.plant->inventory(std::string("env:") + kPasswordVariable);
  w.local = write_file(lab, "local.txt", text);
  w.remote = write_file(lab, "plant.txt", across_the_wire(text));
  return w;
}

struct TimedRun {
  ToolRun run;
  double seconds = 0;
};

// Runs the tool to its end in a namespace.
TimedRun run_in(const std::string& ns, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::chrono::milliseconds timeout = 60s) {
  TimedRun r;
  InNamespace in(ns);
  if (!in.ok()) {
    r.run.err = "cannot enter namespace " + ns;
    return r;
  }
  const auto start = Clock::now();
  ToolProcess p(args, env);
  if (!p.started() || !p.wait(timeout)) {
    r.run.err = "tool did not finish: " + p.err();
    return r;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.run = ToolRun{p.exit_code(), p.out(), p.err()};
  return r;
}

// Starts the tool in a namespace; it runs on after the call.
std::unique_ptr<ToolProcess> start_in(const std::string& ns, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env) {
  InNamespace in(ns);
  if (!in.ok()) return nullptr;
  return std::make_unique<ToolProcess>(args, env);
}

// How often `what` occurs in `text`.
long count_of(const std::string& text, const std::string& what) {
  long n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads the process's output until its standard error holds `text` `times` times.
bool wait_for_note(ToolProcess& p, const std::string& text, long times,
                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (count_of(p.err(), text) >= times) return true;
    if (Clock::now() >= deadline || p.wait(100ms)) return false;
  }
}

#define ASSERT_LAB(lab) ASSERT_TRUE((lab).ok()) << (lab).error()

TEST(NetFault, LossyDelayedWireGivesTheRowsOfACleanOne) {
  BerlinTime zone;
  Lab lab(75, 5);  // 150 ms round trip, +-10 ms
  ASSERT_LAB(lab);
  const WiredPlant wired = start_plant(lab, 16, 1);
  ASSERT_TRUE(wired.plant);
  auto download = [&](const std::string& ns, const std::string& inventory) {
    return run_in(ns, {"download", "--inventory", inventory, "--timeout", "5"}, tool_env(true));
  };

  const TimedRun loopback = download(lab.plant(), wired.local);
  ASSERT_EQ(loopback.run.exit_code, 0) << loopback.run.err;
  // The connects to one inverter on a clean wire: the download's passes.
  Faults counted;
  counted.counted_port = wired.plant->endpoints().front().web_port;
  ASSERT_TRUE(lab.apply(counted)) << lab.error();
  const TimedRun clean = download(lab.client(), wired.remote);
  ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
  const long passes = lab.syn_count();
  ASSERT_GE(passes, 1);
  Faults loss;
  loss.loss_percent = 2;
  ASSERT_TRUE(lab.apply(loss)) << lab.error();
  const TimedRun lossy = download(lab.client(), wired.remote);
  ASSERT_EQ(lossy.run.exit_code, 0) << lossy.run.err;

  EXPECT_GT(std::count(loopback.run.out.begin(), loopback.run.out.end(), '\n'), 16 * 50);
  EXPECT_EQ(clean.run.out, loopback.run.out);
  EXPECT_EQ(lossy.run.out, loopback.run.out);
  // TCP repairs a lost segment within a few round trips; a lost connection request waits for
  // the kernel's retry after 1 s, and 2 s more when that is lost too.
  constexpr double kRoundTrip = 0.15;
  const double per_pass = (lossy.seconds - clean.seconds) / static_cast<double>(passes);
  EXPECT_LT(per_pass, 3.0 + 4 * kRoundTrip) << "lossy " << lossy.seconds << " s, clean "
                                            << clean.seconds << " s, " << passes << " passes";
  std::cout << "16 inverters, " << passes << " passes: loopback " << loopback.seconds
            << " s, 150 ms round trip " << clean.seconds << " s, with 2 % loss " << lossy.seconds
            << " s\n";
}

// The detail rows of one inverter (CSV lines "detail,SERIAL,...").
std::string detail_rows(const std::string& csv, const std::string& serial) {
  std::istringstream in(csv);
  std::string rows;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("detail," + serial + ",", 0) == 0) rows += line + "\n";
  }
  return rows;
}

TEST(NetFault, InverterPartitionedInItsAnswerIsReportedAndTheOthersKeepTheirRows) {
  BerlinTime zone;
  Lab lab(10, 2);
  ASSERT_LAB(lab);
  // Three days of logs: an answer far longer than what a check pass lets in before it closes.
  const WiredPlant wired = start_plant(lab, 4, 3);
  ASSERT_TRUE(wired.plant);
  const quor_sim::Plant& plant = *wired.plant;
  constexpr int kTimeout = 1;
  auto download = [&](const std::string& ns, const std::string& inventory) {
    return run_in(ns, {"download", "--inventory", inventory, "--timeout", std::to_string(kTimeout)},
                  tool_env(true));
  };
  const TimedRun full = download(lab.plant(), wired.local);
  ASSERT_EQ(full.run.exit_code, 0) << full.run.err;
  const TimedRun clean = download(lab.client(), wired.remote);
  ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
  ASSERT_EQ(clean.run.out, full.run.out);
  // The first inverter's answer (rows every 300 s); a check pass lets in at most a first window of
  // it (about 15 kB) before it closes, having read the status.
  const quor_sim::Plant::Endpoint& cut = plant.endpoints()[0];
  const auto answer = static_cast<long>(quor_sim::plant_log(cut.config, kNow, 3).text().size());
  ASSERT_GT(answer, 60000);

  // Cut off for good within the first reading pass's answer.
  Faults partition;
  partition.cut_port = cut.web_port;
  partition.cut_after_bytes = static_cast<std::uint64_t>(answer * 2 / 3);
  ASSERT_TRUE(lab.apply(partition)) << lab.error();
  const TimedRun r = download(lab.client(), wired.remote);
  EXPECT_EQ(r.run.exit_code, 1) << r.run.err;
  const std::string named = "error: " + cut.config.serial + " (" + kPlantAddress + ":" +
                            std::to_string(cut.web_port) + "): ";
  EXPECT_NE(r.run.err.find(named + "answer stopped in the log data"), std::string::npos)
      << r.run.err;
  const std::string kept = detail_rows(r.run.out, cut.config.serial);
  const std::string all = detail_rows(full.run.out, cut.config.serial);
  EXPECT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), all.size());
  // The rows well before the cut as they are (the last ones are placed on the grid by the rows
  // after them, which are missing now).
  EXPECT_EQ(kept.substr(0, kept.size() / 2), all.substr(0, kept.size() / 2));
  for (const quor_sim::Plant::Endpoint& e : plant.endpoints()) {
    if (e.config.serial == cut.config.serial) continue;
    SCOPED_TRACE(e.config.serial);
    EXPECT_FALSE(detail_rows(r.run.out, e.config.serial).empty());
    EXPECT_EQ(detail_rows(r.run.out, e.config.serial), detail_rows(full.run.out, e.config.serial));
  }
  // The cut pass ends when the group has been silent for the library's silent wait (about six
  // timeouts); the two later passes each wait one connect timeout for the cut inverter.
  const double cost = r.seconds - clean.seconds;
  EXPECT_GT(cost, 6 * kTimeout);
  EXPECT_LT(cost, (6 + 2 + 2) * kTimeout);
  std::cout << "cut in an answer: clean " << clean.seconds << " s, cut " << r.seconds
            << " s (timeout " << kTimeout << " s)\n"
            << r.run.err;
}

TEST(NetFault, MqttPublishingReconnectsWhenAPartitionHeals) {
  Lab lab(20, 5);
  ASSERT_LAB(lab);
  // A running clock: the values change, so every poll has something to publish.
  const WiredPlant wired = start_plant(lab, 2, 0, false);
  ASSERT_TRUE(wired.plant);
  const std::string& remote = wired.remote;
  std::filesystem::create_directories(lab.folder() + "/broker");
  std::unique_ptr<quor_tool_test::Broker> broker;
  std::unique_ptr<quor_tool_test::Subscriber> subscriber;
  {
    // The broker and the observer on the plant's side; the observer's view never crosses the
    // wire.
    InNamespace in(lab.plant());
    broker = std::make_unique<quor_tool_test::Broker>(lab.folder() + "/broker");
    ASSERT_TRUE(broker->start()) << broker->error();
    subscriber = std::make_unique<quor_tool_test::Subscriber>(broker->port());
    ASSERT_TRUE(subscriber->wait_subscribed(5s));
  }
  const std::string group = "quor_inverter/plant/group/state";
  auto published = [&](const std::vector<quor_tool_test::ReceivedMessage>& m) {
    return std::any_of(m.begin(), m.end(), [&](const auto& x) { return x.topic == group; });
  };
  const std::string where =
      "mqtt://" + std::string(kPlantAddress) + ":" + std::to_string(broker->port());
  auto tool = start_in(lab.client(),
                       {"online", "--inventory", remote, "--interval", "0.5", "--timeout", "2",
                        "--format", "none", "--mqtt", where},
                       tool_env(false));
  ASSERT_TRUE(tool && tool->started());
  ASSERT_TRUE(subscriber->wait_until(published, 10s)) << tool->err();
  ASSERT_TRUE(wait_for_note(*tool, "mqtt: connected to the broker", 1, 5s)) << tool->err();

  // A partition that drops everything for 3 s, shorter than the keepalive: the connection
  // outlives it, and what the polls published meanwhile arrives once it heals.
  Faults dropping;
  dropping.closed = {broker->port()};
  ASSERT_TRUE(lab.apply(dropping)) << lab.error();
  tool->wait(3s);
  subscriber->clear();
  ASSERT_TRUE(lab.apply(Faults{})) << lab.error();
  EXPECT_TRUE(subscriber->wait_until(published, 10s)) << tool->err();
  EXPECT_EQ(count_of(tool->err(), "mqtt: lost the broker"), 0) << tool->err();

  // A firewall on the way answers for the broker with resets: the tool loses it and keeps
  // trying while the polls go on.
  Faults partition;
  partition.refused = {broker->port()};
  ASSERT_TRUE(lab.apply(partition)) << lab.error();
  EXPECT_TRUE(wait_for_note(*tool, "mqtt: lost the broker", 1, 5s)) << tool->err();
  tool->wait(2s);
  ASSERT_TRUE(lab.apply(Faults{})) << lab.error();
  subscriber->clear();
  EXPECT_TRUE(wait_for_note(*tool, "mqtt: connected to the broker", 2, 20s)) << tool->err();
  EXPECT_TRUE(subscriber->wait_until(published, 10s)) << tool->err();
  tool->send(SIGINT);
  EXPECT_TRUE(tool->wait(10s));
  EXPECT_EQ(tool->exit_code(), 0) << tool->err();
}

TEST(NetFault, PostgresStoreBehindAPartitionIsWrittenOnceItHeals) {
  BerlinTime zone;
  Lab lab(30, 5);  // a download takes a dozen round trips of 60 ms
  ASSERT_LAB(lab);
  const WiredPlant wired = start_plant(lab, 2, 1);
  ASSERT_TRUE(wired.plant);
  std::unique_ptr<quor_tool_test::PostgresServer> server;
  std::string uri;
  {
    InNamespace in(lab.plant());
    server = std::make_unique<quor_tool_test::PostgresServer>();
    ASSERT_TRUE(server->ok()) << server->error();
    std::string error;
    uri = server->create_database(error);
    ASSERT_FALSE(uri.empty()) << error;
  }
  const std::string output = lab.folder() + "/rows.csv";
  const std::vector<std::string> args = {
      "download", "--inventory", wired.remote, "--db", across_the_wire(uri) + "?connect_timeout=1",
      "--output", output};
  auto written = [&] {
    std::ifstream in(output);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  Faults partition;
  partition.closed = {server->port()};
  ASSERT_TRUE(lab.apply(partition)) << lab.error();

  // Partitioned throughout: the rows go to the other outputs, and the command says so.
  const TimedRun cut = run_in(lab.client(), args, tool_env(true));
  EXPECT_EQ(cut.run.exit_code, 2) << cut.run.err;
  const std::string csv = written();
  EXPECT_FALSE(detail_rows(csv, wired.plant->endpoints()[0].config.serial).empty());
  EXPECT_NE(cut.run.err.find("cannot open database"), std::string::npos) << cut.run.err;

  // Healed while the download runs: the second try after the download stores its rows.
  auto tool = start_in(lab.client(), args, tool_env(true));
  ASSERT_TRUE(tool && tool->started());
  ASSERT_TRUE(wait_for_note(*tool, "trying again after the download", 1, 10s)) << tool->err();
  ASSERT_TRUE(lab.apply(Faults{})) << lab.error();
  ASSERT_TRUE(tool->wait(30s));
  EXPECT_EQ(tool->exit_code(), 0) << tool->err();
  EXPECT_EQ(written(), csv);
  long lines = 0;
  for (const quor_sim::Plant::Endpoint& e : wired.plant->endpoints()) {
    lines += count_of(detail_rows(csv, e.config.serial), "\n");
  }
  const std::string stored_rows = "SELECT count(*) FROM detail_rows";
  std::string served;
  {
    InNamespace in(lab.plant());
    EXPECT_EQ(server->query(uri, stored_rows), std::to_string(lines));
    std::string error;
    served = server->create_database(error);
    ASSERT_FALSE(served.empty()) << error;
  }

  // serve (which refuses to start without its store) opens the store anew for each download:
  // those behind the partition fail, the first one after it heals stores again.
  auto service = start_in(lab.client(),
                          {"serve", "--listen", "127.0.0.1:0", "--inventory", wired.remote, "--db",
                           across_the_wire(served) + "?connect_timeout=1", "--download-interval",
                           "1", "--online-interval", "10", "--timeout", "2"},
                          tool_env(true));
  ASSERT_TRUE(service && service->started());
  const std::string stored = " rows stored, complete";
  ASSERT_TRUE(wait_for_note(*service, stored, 1, 20s)) << service->err();
  ASSERT_TRUE(lab.apply(partition)) << lab.error();
  ASSERT_TRUE(wait_for_note(*service, "error: cannot open database", 1, 20s)) << service->err();
  const long before = count_of(service->err(), stored);
  ASSERT_TRUE(lab.apply(Faults{})) << lab.error();
  EXPECT_TRUE(wait_for_note(*service, stored, before + 1, 20s)) << service->err();
  service->send(SIGTERM);
  EXPECT_TRUE(service->wait(10s));
  EXPECT_EQ(service->exit_code(), 0) << service->err();
  InNamespace in(lab.plant());
  EXPECT_EQ(server->query(served, stored_rows), std::to_string(lines));
}

// The polls in which an inverter's jsonl line says OFFLINE, in poll order (1 for the first).
std::vector<long> offline_polls(const std::string& jsonl, const std::string& serial) {
  std::vector<long> polls;
  std::istringstream in(jsonl);
  const std::regex line("\"poll\":([0-9]+),\"serialnumber\":\"" + serial +
                        "\".*\"event_type\":\"OFFLINE\"");
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) polls.push_back(std::stol(m[1]));
  }
  return polls;
}

TEST(NetFault, OnlinePollsOverLossyLinksKeepTheFailureCountersAndTheHoldOff) {
  Lab lab(75, 5);  // 150 ms round trip
  ASSERT_LAB(lab);
  const WiredPlant wired = start_plant(lab, 4, 0);
  ASSERT_TRUE(wired.plant);
  const quor_sim::Plant::Endpoint& cut = wired.plant->endpoints()[2];
  Faults lossy;
  lossy.loss_percent = 2;
  lossy.counted_port = cut.online_port;
  ASSERT_TRUE(lab.apply(lossy)) << lab.error();
  // The tool's own clock runs: the hold-off is counted on it.
  auto tool = start_in(lab.client(),
                       {"online", "--inventory", wired.remote, "--interval", "0.5", "--timeout",
                        "3", "--format", "jsonl", "--verbose"},
                       tool_env(false));
  ASSERT_TRUE(tool && tool->started());
  constexpr long kCleanPolls = 4;
  ASSERT_TRUE(tool->wait_for_lines(4 * kCleanPolls, 30s)) << tool->err();
  // One inverter's online port refuses (a reset for every packet) while the others stay lossy:
  // each of its exchanges fails at once, and more than five failures of one give it up.
  Faults refusing = lossy;
  refusing.refused = {cut.online_port};
  ASSERT_TRUE(lab.apply(refusing)) << lab.error();
  const std::string prefix =
      cut.config.serial + " (" + kPlantAddress + ":" + std::to_string(cut.online_port) + "): ";
  EXPECT_TRUE(wait_for_note(*tool, prefix + "Disconnected", 1, 20s)) << tool->err();
  const long syns_at_give_up = lab.syn_count();
  // Healed, but held off: no connect for 60 s, a few polls here.
  ASSERT_TRUE(lab.apply(lossy)) << lab.error();
  EXPECT_TRUE(wait_for_note(*tool, prefix + "Time: ", 6, 20s)) << tool->err();
  tool->send(SIGINT);
  ASSERT_TRUE(tool->wait(10s));
  EXPECT_EQ(tool->exit_code(), 1);  // some reads failed

  const std::string& err = tool->err();
  EXPECT_EQ(syns_at_give_up, 0);
  EXPECT_EQ(lab.syn_count(), 0);  // counted from the heal on
  EXPECT_EQ(count_of(err, prefix + "Try to connect"), 1) << err;
  // The failing polls before the give-up: each reported once as a plain error.
  const std::string before = err.substr(0, err.find(prefix + "Disconnected"));
  EXPECT_GE(count_of(before, "error: " + prefix), 5) << err;
  std::smatch m;
  const std::regex waited(prefix + "Time: ([0-9]+)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), waited); it != std::sregex_iterator();
       ++it) {
    EXPECT_LT(std::stol((*it)[1]), 60);
  }
  // The lossy links cost no poll: only the refused inverter is ever offline, from its first
  // failing poll to the end.
  const std::string& out = tool->out();
  for (const quor_sim::Plant::Endpoint& e : wired.plant->endpoints()) {
    if (e.config.serial != cut.config.serial) {
      EXPECT_TRUE(offline_polls(out, e.config.serial).empty()) << e.config.serial;
    }
  }
  const std::vector<long> offline = offline_polls(out, cut.config.serial);
  ASSERT_GE(offline.size(), 6u + 6u);
  EXPECT_GT(offline.front(), kCleanPolls);
  for (std::size_t k = 1; k < offline.size(); ++k) EXPECT_EQ(offline[k], offline[k - 1] + 1);
}
}  // namespace
}  // namespace quor_netfault
