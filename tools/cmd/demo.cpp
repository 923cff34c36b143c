/*
 * Runs the driver from login to online reads against a simulated plant on loopback and prints what
 * it delivers. run_demo opens the chart file and starts the plant before it touches the driver,
 * registers the plant's endpoints as one group, downloads the logs and copies the rows out for the
 * tables and the chart. It then polls the online values; print_online queries the driver itself
 * and is called before DisConnectOnline. Errors are collected in two parts, after the download and
 * after the online reads, and printed last.
 */
#include <algorithm>
#include <fstream>
#include <map>

#include <quor_inverter_driver/driver_core.h>

#include "sim/plant.h"
#include "tools/core/civil_time.h"
#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/core/number_text.h"
#include "tools/core/online_state.h"
#include "tools/core/plain_errors.h"
#include "tools/core/result_rows.h"
#include "tools/core/text_table.h"
#include "tools/output/row_writers.h"
#include "tools/jobs/signal_watch.h"
#include "tools/output/svg_chart.h"
#include "tools/cmd/tool_support.h"

namespace quor_tool {
namespace {

constexpr int kDemoTimeout = 1;  // seconds; everything answers from loopback at once
constexpr int kDemoDays = 3;
constexpr int kOnlineReads = 3;
constexpr double kOnlinePause = 0.5;
constexpr const char* kWrongPassword = "not-the-password";

const std::vector<OptionInfo> kOptions = {
    {"svg", "FILE", "where to write the chart (default demo.svg)"},
    kVerboseOption,
};

constexpr const char* kDescription =
    "Starts a simulated plant of four inverters on loopback with three days of logs, downloads\n"
    "them through the driver, prints the group's days and an overview per inverter, draws the\n"
    "group's power and day yield as an SVG chart, reads the online values a few times and\n"
    "prints them, and lists the errors the driver recorded. The fourth inverter is given a\n"
    "wrong password on purpose, so that the error list has something to show.";

std::string kw(double watts) {
  return fixed_text(watts / 1000, 2);
}

// Relies on the fixed layout "YYYY-MM-DD HH:MM:SS", where the five characters from index 11 are
// HH:MM.
std::string hhmm(std::int64_t t) {
  return unix_to_local_text(t).substr(11, 5);
}

// A missing row and a missing column both give "-", so a table row keeps its cell count either
// way.
std::string opt(const std::optional<Row>& t, const char* key) {
  if (!t) return "-";
  auto it = t->find(key);
  return it == t->end() ? "-" : it->second;
}

using Summary = std::span<const qid::SummaryRow>;

void print_days(std::ostream& out, Summary summary) {
  TextTable t({"day", "rows", "peak kW", "at", "day yield kWh"});
  for (const DayTotal& d : day_totals(summary)) {
    t.add({d.date, std::to_string(d.rows), kw(d.peak_w), hhmm(d.peak_time),
           fixed_text(d.yield_kwh, 2)});
  }
  out << "Group sums per day\n";
  t.print(out);
}

// The last day with power, hour by hour: mean power and the day yield at the end of the hour.
void print_last_day(std::ostream& out, Summary summary) {
  std::vector<DayTotal> days = day_totals(summary);
  // Searches from the back, so trailing days whose peak is 0 are passed over. With no such day at
  // all the table is left out.
  auto sunny =
      std::find_if(days.rbegin(), days.rend(), [](const DayTotal& d) { return d.peak_w > 0; });
  if (sunny == days.rend()) return;
  // Each entry holds the sum of the power values and their count. The keys are zero-padded "HH:00"
  // texts, so the map's text order is also the order of the hours.
  std::map<std::string, std::pair<double, int>> power;
  std::map<std::string, double> yield;
  const TypedNumber<qid::SummaryRow> power_of("power");
  const TypedNumber<qid::SummaryRow> yield_of("day_yield");
  for (const qid::SummaryRow& r : summary) {
    std::string text = local_minute(r.local);
    if (text.substr(0, 10) != sunny->date) continue;
    std::string hour = text.substr(11, 2) + ":00";
    power[hour].first += power_of(r);
    power[hour].second += 1;
    // The day yield is a running total, so overwriting it leaves the value of the hour's last row;
    // this needs the rows in ascending time. Power is summed instead: rows of 1200, 1500 and 1800
    // W make 4500 / 3 = 1500 W.
    yield[hour] = yield_of(r);
  }
  TextTable t({"hour", "mean kW", "day yield kWh"});
  for (const auto& [hour, p] : power) {
    // Drops the dark hours before the first yield. Evening hours without power stay, because the
    // day's yield is above 0 by then.
    if (yield[hour] <= 0 && p.first <= 0) continue;
    t.add({hour, kw(p.first / p.second), fixed_text(yield[hour], 2)});
  }
  out << "\n" << sunny->date << " by the hour\n";
  t.print(out);
}

void print_inverters(std::ostream& out, const std::vector<quor_sim::Plant::Endpoint>& endpoints,
                     const std::map<std::string, std::vector<qid::DetailRow>>& detail) {
  TextTable t({"serial", "name", "web port", "rows", "from", "to", "peak W", "energy kWh"});
  for (const auto& e : endpoints) {
    auto it = detail.find(e.config.serial);
    // An inverter without a log still gets its line: "-" falls under "rows" and the message under
    // "from".
    if (it == detail.end()) {
      t.add(
          {e.config.serial, e.config.name, std::to_string(e.web_port), "-", "no log (see errors)"});
      continue;
    }
    const std::vector<qid::DetailRow>& rows = it->second;
    double peak = 0;
    double energy = 0;
    // The day yield restarts at local midnight, so the last row alone would cover only the last
    // day. Adding the daily yields gives the whole span: 20, 22 and 5 kWh make 47.
    for (const DayTotal& d : day_totals(std::span<const qid::DetailRow>(rows))) {
      peak = std::max(peak, d.peak_w);
      energy += d.yield_kwh;
    }
    std::string from = rows.empty() ? "-" : local_minute(rows.front().local);
    std::string to = rows.empty() ? "-" : local_minute(rows.back().local);
    t.add({e.config.serial, e.config.name, std::to_string(e.web_port), std::to_string(rows.size()),
           from, to, fixed_text(peak, 0), fixed_text(energy, 2)});
  }
  out << "\nInverters\n";
  t.print(out);
}

void print_online(std::ostream& out, qid::driver_core& driver,
                  const std::vector<quor_sim::Plant::Endpoint>& endpoints) {
  TextTable t({"serial", "event", "status", "error code", "power W", "day yield kWh", "DC1 V",
               "DC1 A", "AC1 V", "AC1 A"});
  for (const auto& e : endpoints) {
    std::optional<Row> values;
    // The values and the status event are looked up separately, and either can be missing: without
    // a row the value cells show "-", without an event the state shows "OFFLINE".
    if (auto row = driver.OnlineRow(e.config.serial)) values = online_value_texts(*row);
    auto event = driver.getOnlineStatus(e.config.serial);
    t.add({e.config.serial, event ? event->m_szEventType : "OFFLINE", opt(values, "status"),
           event && !event->m_szStoercode.empty() ? event->m_szStoercode : "-",
           opt(values, "power"), opt(values, "day_yield"), opt(values, "dc1_voltage"),
           opt(values, "dc1_current"), opt(values, "ac1_voltage"), opt(values, "ac1_current")});
  }
  out << "\nOnline values\n";
  t.print(out);
  if (auto sum = driver.OnlineSummary()) out << "  group: " << online_group_text(*sum) << "\n";
}

}  // namespace

int run_demo(const std::vector<std::string>& args, ToolIo& io) {
  int exit_code = 0;
  const std::optional<ParsedOptions> parsed =
      parse_command(args, "quor-inverter demo [--svg FILE]", kDescription, kOptions, io, exit_code);
  if (!parsed) return exit_code;
  const ParsedOptions& o = *parsed;
  std::string svg_path = o.get("svg", "demo.svg");
  OutputFile svg;
  std::string error;
  // Opened before the plant starts, so an unusable path ends the command before any download. The
  // empty name is tested first and never reaches open().
  if (svg_path.empty() || !svg.open(svg_path, error)) {
    io.err << "error: " << (svg_path.empty() ? "--svg needs a file name" : error) << "\n";
    return kExitNothing;
  }

  quor_sim::PlantOptions options;
  options.days = kDemoDays;
  quor_sim::Plant plant(options);
  if (!plant.start()) {
    io.err << "error: the simulated plant cannot listen on 127.0.0.1\n";
    return kExitNothing;
  }
  const auto& endpoints = plant.endpoints();
  std::ostream& out = io.data;
  out << "Simulated plant on 127.0.0.1: " << endpoints.size() << " inverters, " << kDemoDays
      << " days of logs and today\n\n";

  qid::driver_core::InitializeWinsock();
  qid::driver_core driver(false);
  driver.setTimeout(kDemoTimeout);
  // `group` is kept for plain_errors at the end, while `labels` is moved into route_console_lines
  // and must not be used after that.
  std::vector<InventoryEntry> group;
  std::map<std::string, std::string> labels;
  for (const auto& e : endpoints) {
    InventoryEntry entry;
    entry.host = "127.0.0.1";
    entry.web_port = e.web_port;
    entry.online_port = e.online_port;
    entry.serial = e.config.serial;
    labels[entry.serial] = inverter_label(entry.serial, entry.host, entry.online_port);
    group.push_back(std::move(entry));
  }
  route_console_lines(driver, std::move(labels), io.err, io.verbose);
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& e = endpoints[i];
    qid::InverterData d;
    d.host = "127.0.0.1";
    d.http_port = e.web_port;
    d.online_port = e.online_port;
    d.addr = e.config.bus_address;
    d.user = options.user;
    // Only the last endpoint gets the wrong password: with four of them, i = 3 gives i + 1 == 4.
    d.passwd = i + 1 == endpoints.size() ? kWrongPassword : options.password;
    d.serialnumber = e.config.serial;
    d.name = e.config.name;
    driver.AddInverterToActualGroup(d);
  }

  bool connected = driver.Connect();
  // Drops what Connect recorded, so the error list begins with the download.
  driver.ClearErrors();
  // A failed connection skips the download but doesn't end the run; the tables are then built from
  // whatever rows the driver returns.
  bool complete = connected && driver.downloadData();
  std::vector<qid::DriverError> errors = driver.GetErrors();
  // The download's errors are already copied. Without this clearing, the second GetErrors would
  // return them again and they would be listed twice.
  driver.ClearErrors();
  const std::vector<qid::SummaryRow> summary =
      driver.SummaryRows().value_or(std::vector<qid::SummaryRow>{});
  // An inverter without detail rows gets no key here, which is how print_inverters tells "no log"
  // from a log with zero rows.
  std::map<std::string, std::vector<qid::DetailRow>> detail;
  for (const auto& e : endpoints) {
    if (auto rows = driver.DetailRows(e.config.serial)) {
      detail[e.config.serial] = std::move(rows->rows);
    }
  }
  out << "Log download: " << (complete ? "complete" : "incomplete (see the errors below)") << ", "
      << summary.size() << " group rows\n\n";
  print_days(out, summary);
  print_last_day(out, summary);
  print_inverters(out, endpoints, detail);

  svg.stream() << render_chart(chart_points(summary), ChartOptions{});
  // The chart is reported only after commit succeeds. A failure returns kExitNothing even though
  // the tables are already printed, and the online part is skipped.
  if (!svg.commit(error)) {
    io.err << "error: " << error << "\n";
    return kExitNothing;
  }
  out << "\nChart of the group's power and day yield: " << svg_path << "\n";

  driver.ConnectOnline();
  // The pause comes before every read but the first, so three reads have two pauses, 2 * 0.5 = 1
  // s. A stop request ends the reading early, yet the table, the disconnects and the error list
  // still follow.
  for (int i = 0; i < kOnlineReads && !io.signals.stop_requested(); ++i) {
    if (i > 0) io.signals.wait_for(kOnlinePause);
    driver.downloadOnlineData();
  }
  print_online(out, driver, endpoints);
  driver.DisConnectOnline();
  // Read before Disconnect, so nothing recorded while disconnecting enters the list.
  std::vector<qid::DriverError> online_errors = driver.GetErrors();
  errors.insert(errors.end(), online_errors.begin(), online_errors.end());
  driver.Disconnect();
  driver.ClearActualGroup();

  out << "\nProblems\n";
  for (const std::string& line : plain_errors(errors, group)) out << "  " << line << "\n";
  out << "\nErrors recorded by the driver (" << errors.size() << ")\n";
  print_errors(out, errors, "  ");
  // Recorded errors don't change the exit code; the wrong password makes them an expected part of
  // the run.
  return 0;
}

}  // namespace quor_tool
