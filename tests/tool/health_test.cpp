// The health check on a small simulated plant with known faults, stored as the download stores
// rows (a row every 600 s over the whole day, zeros where the log has no row), on SQLite and
// PostgreSQL, and the command's exit codes and JSON.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <quor_inverter_driver/driver_core.h>

#include "sim/plant.h"
#include "tests/tool/postgres_server.h"
#include "tests/tool/tool_process.h"
#include "tests/tool/tool_test_support.h"
#include "tools/core/number_text.h"
#include "tools/core/result_rows.h"
#include "tools/health/health.h"
#include "tools/store/store.h"

namespace quor_tool {
namespace {

using quor_tool_test::TimeZone;
namespace fs = std::filesystem;

constexpr int kInterval = 600;
constexpr int kStoredDays = 44;  // the 30 days looked at and the days learned from

StoreColumns columns() {
  quor_inverter_driver::driver_core driver(false);
  return {value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"}),
          value_columns(driver.getDetailsDataDescription())};
}

std::string text(double v) {
  return fixed_text(v, 3);
}

// What the store would hold of a download of the plant: per inverter and day a row every
// kInterval seconds, zeros where the log has none, no rows at all on a day it is switched off.
struct StoredPlant {
  std::vector<std::string> missing;     // dates left out (the collector was down)
  std::vector<std::string> incomplete;  // dates stored incomplete
};

std::vector<DayRows> plant_days(const quor_sim::PlantOptions& options, std::int64_t now,
                                const StoredPlant& plant) {
  const LocalDay today = local_day_of(now);
  std::vector<quor_sim::PlantInverterConfig> configs = quor_sim::plant_inverters(options);
  std::vector<DayRows> out;
  for (int back = kStoredDays - 1; back >= 0; --back) {
    const LocalDay day = shift_days(today, -back);
    if (std::count(plant.missing.begin(), plant.missing.end(), day.date)) continue;
    const bool complete = !std::count(plant.incomplete.begin(), plant.incomplete.end(), day.date);
    const auto day_rows = [&](bool summary, const std::string& serial) {
      DayRows d;
      d.summary = summary;
      d.serial = serial;
      d.day = day;
      d.complete = complete;
      return d;
    };
    DayRows group = day_rows(true, kGroupSerial);
    std::map<std::int64_t, double> group_power;
    for (quor_sim::PlantInverterConfig& s : configs) {
      s.log_phase_s = 0;  // the rows on the grid
      if (quor_sim::plant_off(s, day.begin + 43200)) continue;
      std::vector<std::int64_t> logged = quor_sim::plant_row_times(s, day.begin, day.end);
      DayRows d = day_rows(false, s.serial);
      for (std::int64_t t = day.begin; t < day.end && t <= now; t += kInterval) {
        Row row{{kRecordKey, "detail"},
                {kSerialKey, s.serial},
                {kUnixTimeKey, std::to_string(t)},
                {kTimestampKey, unix_to_local_text(t)}};
        const bool has = std::binary_search(logged.begin(), logged.end(), t);
        const quor_sim::LogRow r = has ? quor_sim::plant_row(s, t) : quor_sim::LogRow{};
        double power = 0;
        for (int k = 0; k < 3; ++k) {
          const std::string n = std::to_string(k + 1);
          const auto& dc = r.dc[static_cast<std::size_t>(k)];
          const auto& ac = r.ac[static_cast<std::size_t>(k)];
          row["dc" + n + "_voltage"] = text(dc.u);
          row["dc" + n + "_current"] = text(dc.i / 1000);
          row["dc" + n + "_power"] = text(dc.p);
          row["ac" + n + "_voltage"] = text(ac.u);
          power += ac.p;
        }
        d.day_yield += power * kInterval / 3.6e6;
        d.peak_power = std::max(d.peak_power, power);
        row["power"] = text(power);
        row["day_yield"] = text(d.day_yield);
        group_power[t] += power;
        d.rows.push_back(std::move(row));
      }
      out.push_back(std::move(d));
    }
    for (const auto& [t, power] : group_power) {
      group.day_yield += power * kInterval / 3.6e6;
      group.rows.push_back({{kRecordKey, "summary"},
                            {kSerialKey, kGroupSerial},
                            {kUnixTimeKey, std::to_string(t)},
                            {kTimestampKey, unix_to_local_text(t)},
                            {"power", text(power)},
                            {"day_yield", text(group.day_yield)}});
    }
    out.push_back(std::move(group));
  }
  return out;
}

quor_sim::PlantOptions plant_options(const std::vector<const char*>& faults, std::int64_t now) {
  quor_sim::PlantOptions o;
  o.inverters = 8;
  o.log_period_s = kInterval;
  o.fixed_clock = now;
  for (const char* f : faults) {
    std::string error;
    o.faults.push_back(*quor_sim::parse_fault(f, error));
  }
  return o;
}

void fill(const std::string& target, const std::vector<DayRows>& days) {
  OpenedStore opened = open_store(target, "roof", columns());
  ASSERT_TRUE(opened.store) << opened.error;
  WriteSummary summary;
  std::string error;
  ASSERT_TRUE(opened.store->write(days, summary, error)) << error;
}

std::vector<health::Finding> check(const std::string& target, std::int64_t now) {
  OpenedStore opened = open_store(target, "roof", columns());
  EXPECT_TRUE(opened.store) << opened.error;
  if (!opened.store) return {};
  health::CheckOptions o;
  o.now = now;
  std::string error;
  auto findings = health::check(*opened.store, o, error);
  EXPECT_TRUE(findings) << error;
  return findings ? *findings : std::vector<health::Finding>{};
}

using Key = std::tuple<std::string, std::string, std::optional<int>, std::string>;

std::set<Key> keys(const std::vector<health::Finding>& findings) {
  std::set<Key> out;
  for (const health::Finding& f : findings) {
    out.insert({f.serial, health::kind_name(f.kind), f.input, f.first_day});
    EXPECT_FALSE(f.evidence.empty());
    EXPECT_GT(f.confidence, 0.5) << f.evidence;
    EXPECT_LE(f.confidence, 1.0);
    EXPECT_LE(f.first_day, f.last_day);
  }
  return out;
}

std::string day_before(const LocalDay& today, int days) {
  return shift_days(today, -days).date;
}

// Midsummer: clear noons clip at the inverters' rating for hours, which must not pass for frozen
// values; the clouds are the plant's, so no healthy inverter falls behind the others.
class HealthCheck : public ::testing::Test {
 protected:
  TimeZone tz_{"Europe/Berlin"};
  const std::int64_t now_ = *local_to_unix(*parse_civil_time("2026-06-30 18:00"));
  const LocalDay today_ = local_day_of(now_);
  const std::vector<const char*> faults_ = {"2:dead-input=1@-20", "4:derate=0.8@-15", "5:off@-10",
                                            "6:trip=13:00-14:00@-12", "7:frozen@-8"};
  const StoredPlant gaps_{{day_before(today_, 25), day_before(today_, 24)},
                          {day_before(today_, 5)}};

  std::set<Key> expected() const {
    return {{"100123402", "dead_input", 1, day_before(today_, 20)},
            {"100123404", "underperforming", std::nullopt, day_before(today_, 15)},
            {"100123405", "down", std::nullopt, day_before(today_, 10)},
            {"100123406", "tripping", std::nullopt, day_before(today_, 12)},
            {"100123407", "frozen", std::nullopt, day_before(today_, 8)},
            {kGroupSerial, "gap", std::nullopt, day_before(today_, 25)},
            {kGroupSerial, "gap", std::nullopt, day_before(today_, 5)}};
  }

  fs::path file(const char* name) const {
    return fs::path(::testing::TempDir()) / (std::string(name) + std::to_string(getpid()));
  }
};

TEST_F(HealthCheck, FindsEachFaultOnItsInverterAndDayAndNothingOnHealthyOnes) {
  const fs::path db = file("health_faults.sqlite");
  fs::remove(db);
  fill(db, plant_days(plant_options(faults_, now_), now_, gaps_));
  const std::vector<health::Finding> found = check(db, now_);
  EXPECT_EQ(keys(found), expected()) << health::findings_text(found);

  const fs::path healthy = file("health_healthy.sqlite");
  fs::remove(healthy);
  fill(healthy, plant_days(plant_options({}, now_), now_, {}));
  const std::vector<health::Finding> none = check(healthy, now_);
  EXPECT_TRUE(none.empty()) << health::findings_text(none);
  fs::remove(db);
  fs::remove(healthy);
}

// With every inverter's rated power in the inventory, yields are compared as specific yields
// against the group's median, so a rating that is wrong shows too; dc_inputs= says which inputs
// must carry current.
TEST_F(HealthCheck, TheInventorysRatingsAndInputsAreUsed) {
  const fs::path db = file("health_rated.sqlite");
  fs::remove(db);
  const quor_sim::PlantOptions options = plant_options(faults_, now_);
  fill(db, plant_days(options, now_, gaps_));
  health::CheckOptions o;
  o.now = now_;
  for (const quor_sim::PlantInverterConfig& c : quor_sim::plant_inverters(options)) {
    InventoryEntry e;
    e.serial = c.serial;
    e.kwp = c.peak_w / 1000;
    o.inventory.push_back(e);
  }
  o.inventory[7].kwp = *o.inventory[7].kwp * 1.25;  // rated higher than it is
  o.inventory[0].dc_inputs = 3;                     // a third input that never delivers
  OpenedStore opened = open_store(db.string(), "roof", columns());
  ASSERT_TRUE(opened.store) << opened.error;
  std::string error;
  const auto findings = health::check(*opened.store, o, error);
  ASSERT_TRUE(findings) << error;
  std::set<Key> want = expected();
  const std::string first = day_before(today_, 29);  // the first day looked at
  want.insert({"100123408", "underperforming", std::nullopt, first});
  want.insert({"100123401", "dead_input", 3, first});
  EXPECT_EQ(keys(*findings), want) << health::findings_text(*findings);
  fs::remove(db);
}

// The relative yields beside the findings: about 1 on a healthy inverter's days, the derate's
// factor from its onset on, 0 on the days an inverter stored nothing while the rest produced.
TEST_F(HealthCheck, ReportsEachInvertersShareOfItsUsualYieldPerDay) {
  const fs::path db = file("health_report.sqlite");
  fs::remove(db);
  fill(db, plant_days(plant_options(faults_, now_), now_, gaps_));
  OpenedStore opened = open_store(db.string(), "roof", columns());
  ASSERT_TRUE(opened.store) << opened.error;
  health::CheckOptions o;
  o.now = now_;
  std::string error;
  const auto report = health::report(*opened.store, o, error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(keys(report->findings), expected());
  ASSERT_EQ(report->days.size(), 30u);
  EXPECT_EQ(report->days.front(), day_before(today_, 29));
  EXPECT_EQ(report->days.back(), today_.date);
  ASSERT_EQ(report->relative_yield.size(), 8u);
  const std::set<std::string> missing = {day_before(today_, 25), day_before(today_, 24)};
  // The group's measure of the sun moves with its faulty inverters, which lifts or lowers every
  // healthy inverter alike: the faulty ones are judged against a healthy one.
  const auto& healthy = report->relative_yield.at("100123401");
  for (const auto& [serial, shares] : report->relative_yield) {
    SCOPED_TRACE(serial);
    ASSERT_EQ(shares.size(), 30u);
    for (std::size_t d = 0; d + 1 < shares.size(); ++d) {  // today is not over
      const int back = 29 - static_cast<int>(d);
      SCOPED_TRACE(back);
      if (missing.count(report->days[d])) {
        EXPECT_FALSE(shares[d]) << "nothing stored for the group to compare with";
        continue;
      }
      ASSERT_TRUE(shares[d] && healthy[d]);
      if (serial == "100123404" && back <= 15) {
        // derate=0.8; the healthy ones clip at their rating on clear noons
        EXPECT_NEAR(*shares[d] / *healthy[d], 0.8, 0.06);
      } else if (serial == "100123405" && back <= 10) {
        EXPECT_EQ(*shares[d], 0.0);  // off
      } else if (serial == "100123403" || serial == "100123408") {
        EXPECT_NEAR(*shares[d], *healthy[d], 0.02);
      }
    }
  }
  fs::remove(db);
}

TEST_F(HealthCheck, ThePostgresStoreGivesTheSameFindings) {
  quor_tool_test::PostgresServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  std::string error;
  const std::string uri = server.create_database(error);
  ASSERT_FALSE(uri.empty()) << error;
  fill(uri, plant_days(plant_options(faults_, now_), now_, gaps_));
  EXPECT_EQ(keys(check(uri, now_)), expected());
}

TEST_F(HealthCheck, JsonCarriesEveryFieldOfAFinding) {
  const std::vector<health::Finding> findings = {
      {"100123402", health::Kind::kDeadInput, 1, "2026-06-10", "2026-06-30", "DC \"1\"", 0.93},
      {kGroupSerial, health::Kind::kGap, std::nullopt, "2026-06-05", "2026-06-06", "x", 0.9}};
  const nlohmann::json j = nlohmann::json::parse(health::findings_json(findings));
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["serial"], "100123402");
  EXPECT_EQ(j[0]["kind"], "dead_input");
  EXPECT_EQ(j[0]["input"], 1);
  EXPECT_EQ(j[0]["first_day"], "2026-06-10");
  EXPECT_EQ(j[0]["last_day"], "2026-06-30");
  EXPECT_EQ(j[0]["evidence"], "DC \"1\"");
  EXPECT_DOUBLE_EQ(j[0]["confidence"].get<double>(), 0.93);
  EXPECT_TRUE(j[1]["input"].is_null());
  EXPECT_EQ(nlohmann::json::parse(health::findings_json({})), nlohmann::json::array());
}

// The command over a store of the last days: exit code 1 with findings, 0 without, 2 when the
// store cannot be read.
TEST(HealthCommand, ExitCodesAndJson) {
  TimeZone tz("Europe/Berlin");
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const fs::path dir = fs::path(::testing::TempDir()) / ("health_cmd" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> env = {"TZ=Europe/Berlin"};
  const fs::path faulty = dir / "faulty.sqlite";
  fill(faulty, plant_days(plant_options({"5:off@-10"}, now), now, {}));
  quor_tool_test::ToolRun run = quor_tool_test::run_tool(
      {"health", "--db", faulty.string(), "--plant", "roof", "--format", "json"}, env);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(j.is_array()) << run.out;
  ASSERT_EQ(j.size(), 1u) << run.out;
  EXPECT_EQ(j[0]["serial"], "100123405");
  EXPECT_EQ(j[0]["kind"], "down");

  const fs::path healthy = dir / "healthy.sqlite";
  fill(healthy, plant_days(plant_options({}, now), now, {}));
  run = quor_tool_test::run_tool({"health", "--db", healthy.string(), "--plant", "roof"}, env);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "no findings\n");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"health", "--db", (dir / "absent.sqlite").string(), "--plant", "roof"},
           {"health", "--db", healthy.string()},                     // no plant
           {"health", "--db", healthy.string(), "--plant", "shed"},  // nothing stored of it
           {"health", "--db", healthy.string(), "--plant", "roof", "--format", "xml"}}) {
    run = quor_tool_test::run_tool(args, env);
    EXPECT_EQ(run.exit_code, 2) << args[2];
    EXPECT_NE(run.err.find("error:"), std::string::npos);
    EXPECT_TRUE(run.out.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "absent.sqlite"));
  fs::remove_all(dir);
}

TEST(SimulateFaults, FaultsItCannotApplyAreRefused) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"simulate", "--fault", "1:melted"},
           {"simulate", "--inverters", "2", "--fault", "3:off"},  // no third inverter
           {"simulate", "--fault=1:trip=15:00-14:00"}}) {
    const quor_tool_test::ToolRun run = quor_tool_test::run_tool(args);
    EXPECT_EQ(run.exit_code, 2) << args.back();
    EXPECT_NE(run.err.find("--fault"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quor_tool
