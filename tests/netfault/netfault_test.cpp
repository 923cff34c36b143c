// The tool across a faulty network: the inverters (and the broker, the database) in one network
// namespace, the tool in another, an emulated wire between them (net_lab.h).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/plant.h"
#include "tests/netfault/net_lab.h"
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

// A simulated plant listening in the lab's plant namespace, its clock fixed.
std::unique_ptr<quor_sim::Plant> start_plant(const Lab& lab, int inverters, int days) {
  quor_sim::PlantOptions o;
  o.inverters = inverters;
  o.days = days;
  o.fixed_clock = kNow;
  o.password = kPassword;
  auto plant = std::make_unique<quor_sim::Plant>(o);
  InNamespace in(lab.plant());
  if (!in.ok() || !plant->start()) return nullptr;
  return plant;
}

std::string write_file(const Lab& lab, const std::string& name, const std::string& text) {
  const std::string path = lab.folder() + "/" + name;
  std::ofstream(path) << text;
  return path;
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

#define ASSERT_LAB(lab) ASSERT_TRUE((lab).ok()) << (lab).error()

TEST(NetFault, LossyDelayedWireGivesTheRowsOfACleanOne) {
  BerlinTime zone;
  Lab lab(75, 5);  // 150 ms round trip, +-10 ms
  ASSERT_LAB(lab);
  auto plant = start_plant(lab, 16, 1);
  ASSERT_TRUE(plant);
  const std::string source = std::string("env:") + kPasswordVariable;
  const std::string local = write_file(lab, "local.txt", plant->inventory(source));
  const std::string remote =
      write_file(lab, "plant.txt", across_the_wire(plant->inventory(source)));
  const std::vector<std::string> args = {"download", "--inventory", "", "--timeout", "5"};
  auto download = [&](const std::string& ns, const std::string& inventory) {
    std::vector<std::string> a = args;
    a[2] = inventory;
    return run_in(ns, a, tool_env(true));
  };

  const TimedRun loopback = download(lab.plant(), local);
  ASSERT_EQ(loopback.run.exit_code, 0) << loopback.run.err;
  // The connects to one inverter on a clean wire: the download's passes.
  Faults counted;
  counted.counted_port = plant->endpoints().front().web_port;
  ASSERT_TRUE(lab.apply(counted)) << lab.error();
  const TimedRun clean = download(lab.client(), remote);
  ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
  const long passes = lab.syn_count();
  ASSERT_GE(passes, 1);
  Faults loss;
  loss.loss_percent = 2;
  ASSERT_TRUE(lab.apply(loss)) << lab.error();
  const TimedRun lossy = download(lab.client(), remote);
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

}  // namespace
}  // namespace quor_netfault
