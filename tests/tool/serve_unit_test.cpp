// The pure parts of quor-inverter serve: its listen address, token and day checks, its metrics
// text, and the dashboard's files as built into the binary.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/tool/serve_api_shape.h"
#include "tests/tool/tool_test_support.h"
#include "tools/serve/api.h"
#include "tools/serve/page.h"
#include "tools/serve/state.h"

namespace quor_tool {
namespace {

TEST(ServeInput, ListenAddressesAndWhetherTheyAreLoopback) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
      {"127.0.0.2:0", true, "127.0.0.2", 0, true},  // all of 127.0.0.0/8
      {"localhost:80", true, "127.0.0.1", 80, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"[::]:8080", true, "::", 8080, false},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"192.0.2.7:8080", true, "192.0.2.7", 8080, false},
      {"128.0.0.1:80", true, "128.0.0.1", 80, false},
      {"127.0.0.1", false, "", 0, false},        // no port
      {"127.0.0.1:", false, "", 0, false},       // empty port
      {"127.0.0.1:65536", false, "", 0, false},  // port out of range
      {"127.0.0.1:+80", false, "", 0, false},
      {"127.1:80", false, "", 0, false},        // not dotted-quad
      {"example.org:80", false, "", 0, false},  // names are not resolved
      {"[::1]", false, "", 0, false},
      {":80", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_listen(c.text);
    ASSERT_EQ(a.has_value(), c.valid);
    if (!a) continue;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->loopback, c.loopback);
  }
}

TEST(ServeInput, TokensMatchOnlyWhole) {
  struct Case {
    const char* given;
    const char* expected;
    bool equal;
  } cases[] = {
      {"s3cret-token", "s3cret-token", true},
      {"s3cret-toke", "s3cret-token", false},    // a prefix
      {"s3cret-token!", "s3cret-token", false},  // longer
      {"s3cret-tokem", "s3cret-token", false},   // last byte differs
      {"", "s3cret-token", false},
      {"", "", false},  // an empty token never admits anyone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_equal(c.given, c.expected), c.equal) << c.given;
  }
}

TEST(ServeInput, LocalDaysSpanTheirZonesDays) {
  quor_tool_test::TimeZone zone("Europe/Berlin");
  struct Case {
    const char* text;
    std::int64_t length;  // seconds; 0: refused
  } cases[] = {
      {"2026-06-01", 86400},     {"2026-03-29", 23 * 3600},  // clocks go forward
      {"2026-10-25", 25 * 3600},                             // clocks go back
      {"2024-02-29", 86400},     {"2026-02-29", 0},
      {"2026-1-01", 0},          {"2038-01-01", 0},  // beyond the library's time grid
      {"2026-06-01 00:00", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_local_day(c.text);
    ASSERT_EQ(d.has_value(), c.length != 0);
    if (!d) continue;
    EXPECT_EQ(d->date, c.text);
    EXPECT_EQ(d->end - d->begin, c.length);
    EXPECT_EQ(local_day_of(d->begin + 3600).date, c.text);
  }
  EXPECT_EQ(shift_days(*parse_local_day("2026-01-31"), 1).date, "2026-02-01");
  EXPECT_EQ(shift_days(*parse_local_day("2026-03-01"), -6).date, "2026-02-23");
}

TEST(ServeMetrics, LabelsAreEscapedAndOnlyReadValuesAppear) {
  ServeSnapshot s;
  s.version = "1.2";
  InverterState down;
  down.poll.serial = "a\"b\\c";
  down.poll.name = "x\ny";
  down.poll_failures = 3;
  InverterState up;
  up.poll.serial = "S2";
  up.entry.dc_inputs = 2;  // the third input is not there
  up.entry.ac_phases = 1;
  up.entry.model = "M1";
  up.poll.values = qid::OnlineDetailRow{};
  up.poll.values->power = 1000000.4;  // written with six digits
  up.poll.values->dc2_voltage = 312.5;
  up.poll.values->status = -1;
  up.poll.event = qid::Event{};
  up.poll.event->m_szEventType = "FAIL";
  up.poll.total_energy = 16185;
  up.poll.available = true;
  s.inverters = {down, up};
  std::string text = metrics_text(s);
  for (const char* line : {
           "quor_inverter_up{serial=\"a\\\"b\\\\c\"} 0\n",
           "quor_inverter_poll_failures_total{serial=\"a\\\"b\\\\c\"} 3\n",
           "quor_inverter_inverter_info{serial=\"a\\\"b\\\\c\",name=\"x\\ny\",model=\"\"} 1\n",
           "quor_inverter_build_info{version=\"1.2\"} 1\n",
           "quor_inverter_up{serial=\"S2\"} 1\n",
           "quor_inverter_power_watts{serial=\"S2\"} 1e+06\n",
           "quor_inverter_dc_voltage_volts{serial=\"S2\",input=\"2\"} 312.5\n",
           "quor_inverter_status{serial=\"S2\"} -1\n",
           "quor_inverter_event{serial=\"S2\",type=\"FAIL\"} 1\n",
           "quor_inverter_event{serial=\"S2\",type=\"INFO\"} 0\n",
           "quor_inverter_event{serial=\"a\\\"b\\\\c\",type=\"OFFLINE\"} 1\n",
           "# TYPE quor_inverter_energy_kwh_total counter\n"
           "quor_inverter_energy_kwh_total{serial=\"S2\"} 16185\n",
           "# HELP quor_inverter_power_watts AC power fed in (sum of the phases).\n"
           "# TYPE quor_inverter_power_watts gauge\n",
           "\nprocess_open_fds ",
           "\nprocess_resident_memory_bytes ",
           "\nprocess_start_time_seconds ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  for (const char* absent : {
           "quor_inverter_power_watts{serial=\"a",     // the unread inverter has no values
           "input=\"3\"",                              // dc_inputs=2
           "phase=\"2\"",                              // ac_phases=1
           "inverter_info{serial=\"S2\"",              // no name known yet
           "\nquor_inverter_group_energy_kwh_total ",  // one counter is missing
           "\nquor_inverter_last_download_timestamp_seconds ",
       }) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  }
}

using quor_tool_test::documented_shapes;
using quor_tool_test::Shape;
using quor_tool_test::shape_errors;
using quor_tool_test::TimeZone;

// Two inverters, one read with two inputs and one phase by its inventory line, one never read.
ServeSnapshot api_snapshot() {
  ServeSnapshot s;
  s.plant = "roof";
  s.version = "1.2";
  s.started = 1'800'000'000;
  InverterState up;
  up.poll.serial = "S1";
  up.poll.name = "Inverter one";
  up.entry.host = "127.0.0.1";
  up.entry.web_port = 8001;
  up.entry.online_port = 9001;
  up.entry.name = "East roof";
  up.entry.dc_inputs = 2;
  up.entry.ac_phases = 1;
  up.entry.kwp = 9.5;
  up.poll.values = qid::OnlineDetailRow{};
  up.poll.values->timestamp = 1'800'000'100;
  up.poll.values->power = 754;
  up.poll.values->status = 28;
  up.poll.values->dc2_voltage = 312.5;
  up.poll.event = qid::Event{};
  up.poll.event->m_szEventType = "INFO";
  up.poll.total_energy = 16185;
  up.poll.available = true;
  up.last_update = 1'800'000'100;
  up.events = {{1'800'000'000, "INFO status 28"}};
  InverterState down;
  down.poll.serial = "S2";
  down.entry.host = "127.0.0.1";
  down.entry.web_port = 46743;
  down.entry.online_port = 9002;
  down.poll_failures = 4;
  s.inverters = {up, down};
  s.polls = 3;
  s.poll_time = 1'800'000'100;
  qid::DriverError e;
  e.message = "::connect() failed:";
  e.host = "127.0.0.1 - 46743";
  e.codefile = "connection";
  e.code_fun = "Connection::connect";
  e.codezeile = 167;
  s.add_errors({e, e}, 1'800'000'050);
  health::Report r;
  r.days = {"2027-01-14", "2027-01-15"};
  r.findings = {
      {"S2", health::Kind::kDeadInput, 2, "2027-01-14", "2027-01-15", "DC input 2", 0.9},
      {"group", health::Kind::kGap, std::nullopt, "2027-01-14", "2027-01-14", "gap", 0.9}};
  r.relative_yield = {{"S1", {1.02, std::nullopt}}, {"S2", {0.0, 0.61}}};
  s.health = ServeSnapshot::HealthCheck{1'800'000'090, 0.004, r};
  return s;
}

TEST(ServeApi, EveryDocumentHasItsDocumentedShape) {
  TimeZone zone("Europe/Berlin");
  const auto shapes = documented_shapes(std::string(QUOR_SOURCE_DIR) + "/docs/api.md");
  const ServeSnapshot s = api_snapshot();
  const std::int64_t now = 1'800'000'112;
  const LocalDay day = local_day_of(now);
  SerialDay stored{"group", {day.date, 2, 754, now - 60, 7.2}};
  SerialDay empty{"S2", {day.date, 0, 0, 0, 0}};
  Row detail = {{"unix_time", std::to_string(now - 600)}, {"power", "700"}, {"dc1_voltage", "300"}};
  struct Case {
    const char* section;
    std::string answer;
  } cases[] = {
      {"GET /api/v1/online", online_v1(s, now)},
      {"GET /api/v1/online", online_v1(ServeSnapshot{}, now)},  // before the first poll
      {"GET /api/v1/errors", errors_v1(s)},
      {"GET /api/v1/days?from=YYYY-MM-DD&to=YYYY-MM-DD", days_v1(day, day, {stored, empty})},
      {"GET /api/v1/series?date=YYYY-MM-DD", group_series_v1(day, {{now - 60, 754, 7.2}})},
      {"GET /api/v1/series?date=YYYY-MM-DD", group_series_v1(day, {})},
      {"GET /api/v1/series?serial=SERIAL&date=YYYY-MM-DD",
       inverter_series_v1(day, s.inverters[0], {detail})},
      {"GET /api/v1/health", health_v1(s)},
      {"GET /api/v1/health", health_v1(ServeSnapshot{})},  // before the first check
      {"Errors", error_v1("must be a date", "from")},
      {"Errors", error_v1("no such path")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + ": " + c.answer);
    const auto answer = nlohmann::json::parse(c.answer, nullptr, false);
    ASSERT_FALSE(answer.is_discarded());
    EXPECT_EQ(shape_errors(answer, shapes.count(c.section) ? shapes.at(c.section) : Shape{}),
              std::vector<std::string>{});
  }

  const auto checked = nlohmann::json::parse(health_v1(s));
  EXPECT_EQ(checked["checked"], "2027-01-15T09:01:30+01:00");
  ASSERT_EQ(checked["heatmap"].size(), 2u);
  EXPECT_EQ(checked["heatmap"][0]["name"], "East roof");
  EXPECT_TRUE(checked["heatmap"][0]["days"][1]["relative_yield"].is_null());
  EXPECT_EQ(checked["heatmap"][1]["days"][1]["relative_yield"], 0.61);
  EXPECT_EQ(checked["findings"][0]["input"], 2);

  const auto online = nlohmann::json::parse(online_v1(s, now));
  const auto& one = online["inverters"][0];
  EXPECT_EQ(one["name"], "East roof");  // the inventory's name before the inverter's own
  EXPECT_EQ(one["own_name"], "Inverter one");
  EXPECT_EQ(one["power_w"], 754);
  EXPECT_EQ(one["status_code"], 28);
  EXPECT_EQ(one["age_s"], 12);
  EXPECT_EQ(one["last_update"], "2027-01-15T09:01:40+01:00");
  ASSERT_EQ(one["dc"].size(), 2u);  // dc_inputs=2
  EXPECT_EQ(one["dc"][1]["voltage_v"], 312.5);
  EXPECT_EQ(one["ac"].size(), 1u);  // ac_phases=1
  const auto& two = online["inverters"][1];
  EXPECT_EQ(two["event"], "OFFLINE");
  EXPECT_TRUE(two["name"].is_null() && two["power_w"].is_null() && two["status_code"].is_null());
  EXPECT_EQ(two["dc"].size(), 3u);  // no dc_inputs= in its line: all three
  EXPECT_TRUE(online["group"]["total_energy_kwh"].is_null()) << "one counter is missing";

  const auto errors = nlohmann::json::parse(errors_v1(s));
  ASSERT_EQ(errors["errors"].size(), 1u);
  const auto& e = errors["errors"][0];
  EXPECT_EQ(e["serial"], "S2");
  EXPECT_EQ(e["port"], 46743);
  EXPECT_EQ(e["kind"], "could_not_connect");
  EXPECT_EQ(e["count"], 2);
  EXPECT_EQ(e["time_unix"], 1'800'000'050);
  EXPECT_EQ(e["driver"]["function"], "Connection::connect");
}

// Every kind a finding can have is a series of every inverter, 0 when not found, so that series
// do not come and go with the findings; the relative yield is the last day before today's.
TEST(ServeMetrics, HealthFindingsAndRelativeYields) {
  const ServeSnapshot s = api_snapshot();
  const std::string text = metrics_text(s);
  for (const char* line : {
           "quor_inverter_health_finding{serial=\"S2\",kind=\"dead_input\"} 1\n",
           "quor_inverter_health_finding{serial=\"S2\",kind=\"down\"} 0\n",
           "quor_inverter_health_finding{serial=\"S1\",kind=\"dead_input\"} 0\n",
           "quor_inverter_health_finding{serial=\"S1\",kind=\"frozen\"} 0\n",
           "quor_inverter_health_finding{serial=\"group\",kind=\"gap\"} 1\n",
           "quor_inverter_relative_yield_ratio{serial=\"S1\"} 1.02\n",  // today is not over
           "quor_inverter_relative_yield_ratio{serial=\"S2\"} 0\n",
           "quor_inverter_health_check_timestamp_seconds 1800000090\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const std::string before = metrics_text(ServeSnapshot{});
  EXPECT_EQ(before.find("quor_inverter_health_finding{"), std::string::npos) << before;
  EXPECT_NE(before.find("# TYPE quor_inverter_health_finding gauge\n"), std::string::npos);
}

TEST(ServePage, BuiltInFilesEqualTheAssetFilesByteForByte) {
  struct Case {
    const char* file;
    const char* built_in;
  } cases[] = {
      {"dashboard.html", kDashboardHtml},
      {"dashboard.js", kDashboardJs},
      {"dashboard.css", kDashboardCss},
      {"favicon.svg", kDashboardIcon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(std::string(QUOR_DASHBOARD_ASSETS) + "/" + c.file, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << QUOR_DASHBOARD_ASSETS << "/" << c.file;
    std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(file.empty());
    EXPECT_EQ(std::string(c.built_in), file);
  }
}

}  // namespace
}  // namespace quor_tool
