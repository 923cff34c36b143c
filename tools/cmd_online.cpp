/*
 * Polls the inverters of an inventory at a steady interval and writes one row per inverter and
 * poll. run_online checks the options, fills the driver's group and connects it, then calls
 * Poller::poll until the count is reached or a stop is asked for. Each poll makes one download
 * call for the group and then reads the results by serial number. Rows go to standard output,
 * status changes and errors to the error stream, and one failed poll is enough to change the exit
 * code.
 */
#include <chrono>
#include <ctime>
#include <map>

#include <quor_inverter_driver/driver_core.h>

#include "tools/civil_time.h"
#include "tools/cli_options.h"
#include "tools/commands.h"
#include "tools/number_text.h"
#include "tools/results.h"
#include "tools/signal_watch.h"
#include "tools/tool_support.h"

namespace quor_tool {
namespace {

constexpr long kMaxTimeout = 3600;
// The error message for --interval repeats both bounds as plain numbers, so change them together.
constexpr double kMinInterval = 0.1;
constexpr double kMaxInterval = 86400;

const std::vector<OptionInfo> kOptions = {
    {"inventory", "FILE", "inverters, one a line (as for download); required"},
    {"interval", "S", "seconds between polls (default 10)"},
    {"count", "N", "stop after N polls (default: until Ctrl-C)"},
    {"format", "csv|jsonl", "output format (default csv)"},
    {"timeout", "S",
     "seconds for each connect and exchange with an inverter (default: the library's 10)"},
    kVerboseOption,
};

constexpr const char* kDescription =
    "Polls the momentary values of every inverter of the inventory: one line per inverter and\n"
    "poll, with its status event (event_type INFO or FAIL, status, error_code; OFFLINE while\n"
    "it has no values). Status changes are also noted on standard error. Ctrl-C or SIGTERM\n"
    "stops cleanly.\n"
    "\n"
    "Exit code: 0 when every poll read every inverter, 1 when some reads failed, 2 bad input.";

// The online detail keys the output carries besides status and serial number.
const std::vector<std::string> kOnlineValueKeys = {
    "power",       "day_yield",   "dc1_voltage", "dc1_current", "dc1_power",
    "dc2_voltage", "dc2_current", "dc2_power",   "dc3_voltage", "dc3_current",
    "dc3_power",   "ac1_voltage", "ac1_current", "ac1_power",   "ac2_voltage",
    "ac2_current", "ac2_power",   "ac3_voltage", "ac3_current", "ac3_power"};

// Puts the fixed columns first and the measured values after them. The writer gets this list once,
// before the first poll, so it has to cover inverters with differing numbers of inputs.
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

// Borrows the driver, entries, streams and writer, which must outlive it. The two maps carry what
// is remembered per serial number from one poll to the next.
struct Poller {
  qid::driver_core& driver;
  const std::vector<InventoryEntry>& entries;
  ToolIo& io;
  RowWriter& writer;
  // One series for each inverter, kept between polls, so that next() gets that inverter's
  // timestamps in the order they came.
  std::map<std::string, LocalTimeSeries> times;
  std::map<std::string, std::string> last_event;

  // One poll; false when some inverter could not be read.
  bool poll(long n) {
    bool ok = driver.downloadOnlineData();
    // Taken once after the download, so the rows that fall back to it within one poll carry the
    // same time.
    std::int64_t now = std::time(nullptr);
    for (const InventoryEntry& e : entries) {
      Row row;
      row[kRecordKey] = "online";
      row["poll"] = std::to_string(n);
      row[kSerialKey] = e.serial;
      auto values = driver.getOnlineDetailData(e.serial);
      auto event = driver.getOnlineStatus(e.serial);
      std::optional<std::int64_t> when;
      if (values) {
        for (const auto& [key, value] : *values) {
          // The serial number from the inventory is already in the row and is not overwritten by
          // the reported one.
          if (key != kSerialKey) row[key] = value;
        }
        when = times[e.serial].next(row[kTimestampKey]);
      }
      if (!when) {
        // Used when there are no values or their timestamp could not be placed. Text and Unix time
        // are both set from now, so the two columns agree.
        when = now;
        row[kTimestampKey] = unix_to_local_text(now);
      }
      row[kUnixTimeKey] = std::to_string(*when);
      std::string event_text = "OFFLINE";
      // Both parts are needed. Values without a status still fill their columns, but the row is
      // marked OFFLINE and the poll counts as failed.
      if (values && event) {
        row["event_type"] = event->m_szEventType;
        event_text = event->m_szEventType + " status " + event->m_szEvent;
        // The code is added only when there is one, giving for example "FAIL status 3 error code
        // 17". A changed code alone therefore counts as a new event.
        if (!event->m_szStoercode.empty()) event_text += " error code " + event->m_szStoercode;
      } else {
        row["event_type"] = "OFFLINE";
        ok = false;
      }
      note_event(e.serial, event_text);
      writer.write(row);
    }
    // Flushed once a poll, so a program reading the pipe gets the rows of a poll without waiting
    // for a full buffer.
    io.data.flush();
    auto errors = driver.GetErrors();
    report_errors(io.err, errors, entries, io.verbose);
    // Without this the next poll would report the same errors again.
    driver.ClearErrors();
    return ok;
  }

  // Prints a text only when it differs from the inverter's last one. The first poll finds no entry
  // and so prints each inverter's state; an inverter that stays OFFLINE is noted once.
  void note_event(const std::string& serial, const std::string& text) {
    auto it = last_event.find(serial);
    if (it != last_event.end() && it->second == text) return;
    io.err << "event: " << serial << " " << text << "\n";
    last_event[serial] = text;
  }
};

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
  if (!interval || !(*interval >= kMinInterval && *interval <= kMaxInterval)) {
    io.err << "error: --interval must be seconds from 0.1 to 86400\n";
    return kExitNothing;
  }
  // 0 stands for "no limit"; it cannot come from the option, whose values start at 1.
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
  if (format != "csv" && format != "jsonl" && format != "json") {
    io.err << "error: --format must be csv or jsonl\n";
    return kExitNothing;
  }
  std::optional<long> timeout;
  if (o.has("timeout")) {
    timeout = parse_count(o.get("timeout"), 1, kMaxTimeout);
    if (!timeout) {
      io.err << "error: --timeout must be whole seconds 1.." << kMaxTimeout << "\n";
      return kExitNothing;
    }
  }
  auto entries = load_inventory(o.get("inventory"), io.err);
  if (!entries) return kExitNothing;

  qid::driver_core::InitializeWinsock();
  qid::driver_core driver(false);
  if (timeout) driver.setTimeout(static_cast<int>(*timeout));
  if (!add_group(driver, *entries, io.err, io.verbose)) return kExitNothing;
  // Anything but csv gives JSON lines here, so "json", which the check above lets through, means
  // the same as "jsonl".
  auto writer = make_writer(format == "csv" ? OutputFormat::kCsv : OutputFormat::kJsonLines,
                            io.data, online_columns(driver.getDetailsDataDescription()));
  driver.ConnectOnline();
  Poller poller{driver, *entries, io, *writer, {}, {}};
  bool all_ok = true;
  // Polls start on a fixed rhythm; a poll that takes longer than the interval delays the next.
  auto start = std::chrono::steady_clock::now();
  for (long n = 1; count == 0 || n <= count; ++n) {
    if (io.signals.stop_requested()) break;
    // poll(n) stands on the left so that it is called even after a failure; with the operands
    // swapped, && would skip each poll after the first failed one.
    all_ok = poller.poll(n) && all_ok;
    // Leaves before the wait, so the last poll is not followed by an idle interval.
    if (count != 0 && n == count) break;
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
    // Measured from the common start, so the time spent polling does not add up. With interval 10,
    // after poll 3 ends at 23.5 s the wait is 30 - 23.5 = 6.5 s; had it ended at 34 s, the result
    // would be negative and poll 4 would start at once.
    double wait = *interval * static_cast<double>(n) - since.count();
    // Waiting on the signals, not sleeping, lets a stop request end a long interval early.
    if (io.signals.wait_for(wait > 0 ? wait : 0)) break;
  }
  driver.DisConnectOnline();
  driver.ClearActualGroup();
  // Each poll has cleared its own errors, so this prints only what has come up since the last one,
  // such as while disconnecting.
  report_errors(io.err, driver.GetErrors(), *entries, io.verbose);
  return all_ok ? kExitComplete : kExitIncomplete;
}

}  // namespace quor_tool
