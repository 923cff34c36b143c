/*
 * Runs the online command: polls the inverters at a steady interval and passes each poll to a row
 * writer, to standard error and, with --mqtt, to a broker. Options and files are checked before
 * the driver connects; then driver, writer, publisher and poll job are built in that order and
 * joined in PollOutput, which owns none of them. One loop does the work until --count is reached
 * or a stop is requested through io.signals, by a signal or by a broker that refuses the login.
 * With --db the same loop repeats the health check and hands its findings to the plant publisher.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/civil_time.h"
#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/mqtt/messages.h"
#include "tools/mqtt/plant_publisher.h"
#include "tools/mqtt/publisher.h"
#include "tools/core/number_text.h"
#include "tools/core/result_rows.h"
#include "tools/output/row_writers.h"
#include "tools/jobs/poll_job.h"
#include "tools/jobs/signal_watch.h"
#include "tools/cmd/tool_support.h"
#include "tools/health/health.h"
#include "tools/store/stored_download.h"

namespace quor_tool {
namespace {

// Limits of --interval in seconds, from a tenth of a second to one day. The message in run_online
// repeats both numbers as text.
constexpr double kMinInterval = 0.1;
constexpr double kMaxInterval = 86400;
// The stored history changes with each download, a few times a day at most.
constexpr std::chrono::hours kHealthInterval{1};

const std::vector<OptionInfo> kOptions = {
    {"inventory", "FILE", "inverters, one a line (as for download); required"},
    {"interval", "S", "seconds between polls (default 10)"},
    {"count", "N", "stop after N polls (default: until Ctrl-C)"},
    {"format", "csv|jsonl|none", "output format (default csv; none: no lines)"},
    {"timeout", "S",
     "seconds for each connect and exchange with an inverter (default: the library's 10)"},
    {"mqtt", "URL", "also publish to the broker at mqtt://[user@]host[:port] (port 1883)"},
    {"mqtt-password-source", "SRC", "the broker password: env:NAME or file:PATH"},
    {"mqtt-prefix", "P", "topic prefix of the published values (default quor_inverter/PLANT)"},
    {"plant", "NAME",
     "the plant's name in the default prefix (default: the inventory's file name)"},
    {"discovery-prefix", "P", "Home Assistant discovery prefix (default homeassistant; '' off)"},
    {"db", "FILE|URI",
     "with --mqtt: the plant's stored history (an SQLite file or a PostgreSQL URI, as download\n"
     "--db writes it for --plant); its health check, at the start and every hour, goes to each\n"
     "inverter's problem sensor"},
    kVerboseOption,
};

constexpr const char* kDescription =
    "Polls the momentary values of every inverter of the inventory: one line per inverter and\n"
    "poll, with its status event (event_type INFO or FAIL, status, error_code; OFFLINE while\n"
    "it has no values). Status changes and the group's sums are also noted on standard error.\n"
    "Ctrl-C or SIGTERM stops cleanly.\n"
    "\n"
    "With --mqtt every poll also goes to an MQTT broker, retained: <prefix>/<serial>/state\n"
    "(JSON, also while it is offline), <prefix>/<serial>/problem (JSON attributes),\n"
    "<prefix>/<serial>/availability (online while the inverter delivers values),\n"
    "<prefix>/group/state and <prefix>/status (the tool's own availability, offline through\n"
    "the last will), with Home Assistant discovery configs under the discovery prefix; configs\n"
    "of this prefix that are no longer announced are removed. The\n"
    "prefix is quor_inverter/<plant> unless --mqtt-prefix gives one, so that two plants on one\n"
    "broker keep apart. An\n"
    "unreachable broker is retried in the background; polls never wait for it.\n"
    "\n"
    "Exit code: 0 when every poll read every inverter, 1 when some reads failed or it was\n"
    "stopped before any values were read, 2 bad input.";

// The online detail keys the output carries besides status and serial number.
const std::vector<std::string> kOnlineValueKeys = {
    "power",       "day_yield",   "dc1_voltage", "dc1_current", "dc1_power",
    "dc2_voltage", "dc2_current", "dc2_power",   "dc3_voltage", "dc3_current",
    "dc3_power",   "ac1_voltage", "ac1_current", "ac1_power",   "ac2_voltage",
    "ac2_current", "ac2_power",   "ac3_voltage", "ac3_current", "ac3_power"};

// The fixed columns come first, then the measured values that the detail table has for
// kOnlineValueKeys. The names poll and event_type are spelled out again in inverter_row and must
// stay the same in both places.
std::vector<Column> online_columns(const qid::DescriptionTable& detail) {
  std::vector<Column> columns = {
      {kRecordKey, ColumnKind::kText},      {"poll", ColumnKind::kInteger},
      {kSerialKey, ColumnKind::kText},      {kTimestampKey, ColumnKind::kText},
      {kUnixTimeKey, ColumnKind::kInteger}, {"event_type", ColumnKind::kText},
      {"status", ColumnKind::kInteger},     {"error", ColumnKind::kInteger},
      {"error_code", ColumnKind::kInteger}};
  for (Column& c : value_columns(detail, kOnlineValueKeys)) {
    // Online values are reals throughout, also the powers.
    c.kind = ColumnKind::kNumber;
    columns.push_back(std::move(c));
  }
  return columns;
}

// The findings of the stored history's health check by serial number, as the problem sensors
// carry them (the group's own days have no sensor); nullopt with the reason printed.
std::optional<std::map<std::string, nlohmann::json>> stored_findings(
    const std::string& db, const std::string& plant, const std::vector<InventoryEntry>& entries,
    qid::driver_core& driver, std::ostream& err) {
  const StoreColumns columns{
      value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"}),
      value_columns(driver.getDetailsDataDescription())};
  OpenedStore opened = open_store(db, plant, columns);
  // Starts with the reason of a failed open. In that case the check is skipped and this text is
  // printed below; otherwise check gets the variable for its own reason.
  std::string error = opened.error;
  health::CheckOptions options;
  options.now = std::time(nullptr);
  options.inventory = entries;
  std::optional<std::vector<health::Finding>> found;
  if (opened.store) found = health::check(*opened.store, options, error);
  if (!found) {
    err << "error: health check: " << error << "\n";
    return std::nullopt;
  }
  std::map<std::string, nlohmann::json> out;
  for (const health::Finding& f : *found) {
    // The first finding of a serial number creates a null JSON value, which push_back turns into
    // an array. Two findings of one inverter thus become an array of two objects, and a finding
    // that concerns no single input carries null there. An inverter without findings gets no key
    // at all.
    out[f.serial].push_back({{"kind", health::kind_name(f.kind)},
                             {"input", f.input ? nlohmann::json(*f.input) : nlohmann::json()},
                             {"first_day", f.first_day},
                             {"last_day", f.last_day},
                             {"evidence", f.evidence},
                             {"confidence", f.confidence}});
  }
  // Erasing a key that is not there does nothing, so the group needs no test first.
  out.erase(kGroupSerial);
  return out;
}

// Writes each poll: one line per inverter, the status changes and the group on standard error,
// and the same poll to the broker.
struct PollOutput {
  ToolIo& io;
  const std::vector<InventoryEntry>& entries;
  RowWriter* writer;     // none with --format none
  PlantPublisher* mqtt;  // none without --mqtt

  // Handles one poll completely before the loop goes on, in a fixed order: rows, status changes,
  // group line, broker, errors. Notes from the broker are only printed; they neither stop the run
  // nor count as a failed read.
  void write(const PollResult& poll) {
    for (const InverterPoll& p : poll.inverters) {
      if (writer) writer->write(inverter_row(p, poll));
    }
    // Flushed after each poll, so that a program reading the pipe gets the rows at once and does
    // not wait for a full buffer, and so that they are out before the messages that follow.
    io.data.flush();
    for (const StatusChange& c : poll.changes) {
      io.err << "event: " << c.serial << " " << c.status << "\n";
    }
    io.err << "group: " << (poll.group ? online_group_text(*poll.group) : "no inverter answered")
           << "\n";
    if (mqtt) {
      for (const std::string& note : mqtt->publish(poll)) io.err << "mqtt: " << note << "\n";
    }
    report_errors(io.err, poll.errors, entries, io.verbose);
  }

  // The output line of one inverter: its values at their own time, or the poll's time alone.
  static Row inverter_row(const InverterPoll& p, const PollResult& poll) {
    // The measured values are filled in first and the keys below are set over them, so the tool's
    // own record, serial number and time win if online_value_texts brings the same key. Without
    // values the row holds only what is set here, and its measured fields are missing.
    Row row;
    if (p.values) row = online_value_texts(*p.values);
    row[kRecordKey] = "online";
    row["poll"] = std::to_string(poll.number);
    row[kSerialKey] = p.serial;
    // Both time fields are made from this one number, so they name the same moment.
    const std::int64_t when = p.values ? p.values->timestamp : poll.time;
    row[kTimestampKey] = p.values ? qid::driver_core::FormatColumnValue(qid::ColumnForm::Time,
                                                                        static_cast<double>(when))
                                  : unix_to_local_text(when);
    row[kUnixTimeKey] = std::to_string(when);
    // The availability rule, as on standard error: a failed exchange leaves the last values and
    // event in place, but the inverter is offline in this poll.
    row["event_type"] = p.available && p.event ? p.event->m_szEventType : "OFFLINE";
    return row;
  }
};

// The broker settings of --mqtt and its companions; nullopt with the reason printed. `enabled`
// tells whether --mqtt was given at all.
std::optional<MqttSettings> mqtt_settings(const ParsedOptions& o, std::ostream& err,
                                          bool& enabled) {
  // Set before the first return, so the caller can rely on it whatever the result is.
  enabled = o.has("mqtt");
  if (!enabled) {
    // These options would have no effect without a broker, so they are refused and not silently
    // ignored. --plant is among them because here the plant's name only serves the topics and the
    // stored history, and both need --mqtt.
    for (const char* companion :
         {"mqtt-password-source", "mqtt-prefix", "discovery-prefix", "plant", "db"}) {
      if (o.has(companion)) {
        err << "error: --" << companion << " needs --mqtt\n";
        return std::nullopt;
      }
    }
    // Settings with nothing filled in, not nullopt: nullopt stands for bad options and would end
    // the run. The caller has to look at enabled before using them.
    return MqttSettings{};
  }
  std::string error;
  auto url = parse_mqtt_url(o.get("mqtt"), error);
  if (!url) {
    err << "error: " << error << "\n";
    return std::nullopt;
  }
  MqttSettings s;
  s.url = *url;
  if (o.has("mqtt-password-source")) {
    // Tested before the source is read, so the file or variable is not touched when the URL names
    // no user.
    if (s.url.user.empty()) {
      err << "error: --mqtt-password-source needs the broker user in the URL "
             "(mqtt://user@host)\n";
      return std::nullopt;
    }
    auto password = read_password_source(o.get("mqtt-password-source"), error);
    if (!password) {
      err << "error: --mqtt-password-source: " << error << "\n";
      return std::nullopt;
    }
    s.password = std::move(*password);
  }
  // Relies on run_online having made sure that --inventory is given and not empty before it calls
  // this function.
  s.plant = o.has("plant") ? o.get("plant") : default_plant_name(o.get("inventory"));
  if (s.plant.empty()) {
    err << "error: --plant needs a name\n";
    return std::nullopt;
  }
  // Two plants on one broker keep their group and status topics apart; an explicit prefix is
  // taken as it is.
  s.prefix = o.has("mqtt-prefix") ? o.get("mqtt-prefix")
                                  : std::string(kMqttDefaultPrefix) + "/" + topic_safe(s.plant);
  s.discovery_prefix = o.get("discovery-prefix", kDefaultDiscoveryPrefix);
  // The pairs hold pointers to the fields, so the text that is checked is the very text that s
  // keeps. Only the discovery prefix may be empty; an empty --mqtt-prefix goes on to
  // topic_prefix_error like any other.
  for (const auto& [name, prefix] :
       {std::pair{"mqtt-prefix", &s.prefix}, std::pair{"discovery-prefix", &s.discovery_prefix}}) {
    // An empty discovery prefix turns discovery off.
    if (prefix->empty() && std::string_view(name) == "discovery-prefix") continue;
    if (auto why = topic_prefix_error(*prefix)) {
      err << "error: --" << name << " " << *why << "\n";
      return std::nullopt;
    }
  }
  // An MQTT broker drops the older connection when a second one arrives with the same client id.
  // The process id keeps two runs with the same prefix apart: process 4711 gets an id that ends in
  // -4711.
  s.client_id = "quor-inverter-" + topic_safe(s.prefix) + "-" + std::to_string(getpid());
  return s;
}

}  // namespace

int run_online(const std::vector<std::string>& args, ToolIo& io) {
  int exit_code = 0;
  const std::optional<ParsedOptions> parsed =
      parse_command(args, "quor-inverter online --inventory FILE [OPTIONS]", kDescription, kOptions,
                    io, exit_code);
  if (!parsed) return exit_code;
  const ParsedOptions& o = *parsed;
  if (!o.has("inventory") || o.get("inventory").empty()) {
    io.err << "error: --inventory FILE is required\n";
    return kExitNothing;
  }
  auto interval = parse_number(o.get("interval", "10"));
  // The range is written as a negated "inside" test so that NaN is refused too. All its
  // comparisons are false, so a test for "below or above" would let it through and the waiting
  // time would be NaN as well.
  if (!interval || !(*interval >= kMinInterval && *interval <= kMaxInterval)) {
    io.err << "error: --interval must be seconds from 0.1 to 86400\n";
    return kExitNothing;
  }
  // 0 stands for no limit. It cannot be confused with a user's number, because --count starts at
  // 1.
  long count = 0;
  if (o.has("count")) {
    auto c = parse_count(o.get("count"), 1, 1000000000);
    if (!c) {
      io.err << "error: --count must be a whole number of polls, at least 1\n";
      return kExitNothing;
    }
    count = *c;
  }
  std::string format = o.get("format", "csv");
  // The writer further down treats everything but csv and none as JSON lines, so a name missing
  // from this list must not get past here.
  if (format != "csv" && format != "jsonl" && format != "json" && format != "none") {
    io.err << "error: --format must be csv, jsonl or none\n";
    return kExitNothing;
  }
  std::optional<int> timeout;
  if (!read_seconds(o, "timeout", kMaxTimeout, timeout, io.err)) return kExitNothing;
  bool use_mqtt = false;
  std::optional<MqttSettings> mqtt_options = mqtt_settings(o, io.err, use_mqtt);
  if (!mqtt_options) return kExitNothing;
  auto entries = load_inventory(o.get("inventory"), io.err);
  if (!entries) return kExitNothing;
  // A check never creates a store: a missing file is a mistyped name.
  const std::string db = o.get("db");
  std::error_code ec;
  // db is empty both when --db is absent and when its value is empty, so has is asked first; an
  // empty value is then refused. The ec argument keeps a failed lookup from throwing.
  if (o.has("db") &&
      (db.empty() || (!is_postgres_target(db) && !std::filesystem::is_regular_file(db, ec)))) {
    io.err << "error: no database file " << db << "\n";
    return kExitNothing;
  }

  qid::driver_core::InitializeWinsock();
  qid::driver_core driver(false);
  if (timeout) driver.setTimeout(*timeout);
  if (!add_group(driver, *entries, io.err, io.verbose)) return kExitNothing;
  // Stays null with --format none, which PollOutput::write takes as "no rows".
  std::unique_ptr<RowWriter> writer;
  if (format != "none") {
    writer = make_writer(format == "csv" ? OutputFormat::kCsv : OutputFormat::kJsonLines, io.data,
                         online_columns(driver.getDetailsDataDescription()));
  }
  // Declared before plant, which is built on *mqtt. Locals are destroyed in reverse order, so
  // plant goes while the publisher still exists.
  std::unique_ptr<MqttPublisher> mqtt;
  std::unique_ptr<PlantPublisher> plant;
  if (use_mqtt) {
    std::string error;
    // Until an inverter tells its own name, the inventory's or its serial number stands for it.
    mqtt_options->devices = plant_devices(*entries, mqtt_options->plant);
    mqtt_options->tool_version = driver.getVersion();
    // Publishing is what the run is for: a refused user or password ends it.
    mqtt = MqttPublisher::start(
        *mqtt_options, [&io](const std::string& line) { io.err << (line + "\n") << std::flush; },
        error, [&io] { io.signals.request_stop(); });
    // No object means that the settings could not be put to use, and error says why. A login the
    // broker refuses later comes through the stop callback instead and is told apart by refused()
    // after the loop.
    if (!mqtt) {
      io.err << "error: " << error << "\n";
      return kExitNothing;
    }
    plant = std::make_unique<PlantPublisher>(*mqtt, *entries);
  }
  driver.ConnectOnline();
  // The total energy and the names are asked for only with --mqtt, as the output rows have no
  // columns for them.
  PollJob job(driver, *entries, {.total_energy = use_mqtt, .names = use_mqtt});
  // The raw pointers may be null and own nothing. Writer and plant are declared earlier in this
  // function and so outlive output.
  PollOutput output{io, *entries, writer.get(), plant.get()};
  bool all_ok = true;
  // Kept apart from all_ok, which starts as true and would stay true if a stop came before the
  // first poll. The exit code needs both.
  bool any_values = false;
  // Polls start on a fixed rhythm; a poll that takes longer than the interval delays the next.
  auto start = std::chrono::steady_clock::now();
  // Equal to start, so the first health check is due in the first round and its findings are set
  // before the first poll is published.
  auto next_check = start;
  // n starts at 1 because it is also the factor that gives the start of the next poll.
  for (long n = 1; count == 0 || n <= count; ++n) {
    // Asked before each poll and not only while waiting, since a stop can be requested during the
    // setup, when no wait has run yet.
    if (io.signals.stop_requested()) break;
    // The check runs in this loop between two polls, so a slow database delays the poll that
    // follows.
    if (plant && !db.empty() && std::chrono::steady_clock::now() >= next_check) {
      auto findings = stored_findings(db, mqtt_options->plant, *entries, driver, io.err);
      // After a failed check the findings set earlier stay as they are; stored_findings has
      // already printed the reason.
      if (findings) plant->set_findings(std::move(*findings));
      // Counted from the end of the check and set after a failure too, so a store that cannot be
      // read is tried again after an hour and not before every poll.
      next_check = std::chrono::steady_clock::now() + kHealthInterval;
    }
    const PollResult poll = job.poll();
    output.write(poll);
    all_ok = poll.all_read && all_ok;
    any_values = any_values || std::any_of(poll.inverters.begin(), poll.inverters.end(),
                                           [](const InverterPoll& p) { return p.available; });
    // Leaves before the wait, so the last poll is not followed by an idle interval.
    if (count != 0 && n == count) break;
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
    // Measured from the common start, so small delays do not add up. With an interval of 10, a
    // second poll that ends at 13.2 s gives 20 - 13.2 = 6.8 s of waiting, and the third starts at
    // 20 s. If it ends at 24 s the result is -4, which becomes 0: the third starts at once, and
    // the fourth is again due at 30 s.
    double wait = *interval * static_cast<double>(n) - since.count();
    // A true result ends the loop, so a stop request does not have to wait for the next poll.
    if (io.signals.wait_for(wait > 0 ? wait : 0)) break;
  }
  driver.DisConnectOnline();
  driver.ClearActualGroup();
  // Read after the disconnect, so that an error noted during it can still be shown.
  report_errors(io.err, driver.GetErrors(), *entries, io.verbose);
  if (mqtt) mqtt->stop();
  // Asked after stop and ahead of the usual result: a refused login gives kExitIncomplete even if
  // every poll read every inverter.
  if (mqtt && mqtt->refused()) {
    io.err << "error: the broker refused the user or password; check the user of --mqtt and "
              "--mqtt-password-source\n";
    return kExitIncomplete;
  }
  // Being stopped does not count against the run: Ctrl-C after polls that all succeeded still
  // gives kExitComplete, while one failed read in any poll gives kExitIncomplete.
  return all_ok && any_values ? kExitComplete : kExitIncomplete;
}

}  // namespace quor_tool
