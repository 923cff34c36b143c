/*
 * Runs the download command: options become a checked request, a job reads the inverters' logs,
 * and the rows go to a text sink and, with --db, to a store. Options, inventory, database and
 * output files are settled before the job connects, and a failure in any of them ends the run with
 * nothing delivered. Once connected, a plan sets how far back to read, and one result object
 * carries the counts, errors and completeness from the download to the end. Output files are
 * committed before the store is finished, and the exit code follows from that result and from
 * whether the outputs could be written.
 */
#include <unistd.h>

#include <memory>
#include <optional>

#include <quor_inverter_driver/driver_core.h>

#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/cmd/tool_support.h"
#include "tools/core/civil_time.h"
#include "tools/core/plain_errors.h"
#include "tools/core/result_rows.h"
#include "tools/core/shown_text.h"
#include "tools/jobs/download_job.h"
#include "tools/jobs/signal_watch.h"
#include "tools/output/svg_chart.h"
#include "tools/store/stored_download.h"

namespace quor_tool {
namespace {

// Seven days in seconds, 604800; the upper limit handed to read_seconds for --max-time.
constexpr long kMaxRunTime = 7 * 24 * 3600;

const std::vector<OptionInfo> kOptions = {
    {"inventory", "FILE", "inverters, one a line (see above); required"},
    {"since", "\"YYYY-MM-DD HH:MM[:SS]\"",
     "only rows from this local time on (its day is read whole)"},
    {"format", "csv|jsonl|influx", "output format (default csv)"},
    {"output", "FILE", "write the rows to FILE instead of standard output"},
    {"plot", "FILE.svg", "also draw the group's power and day yield"},
    {"db", "FILE|URI", "also store the rows: an SQLite file or a postgresql:// URI (see README)"},
    {"plant", "NAME", "the plant's name in the database (default: the inventory's file name)"},
    {"incremental", "",
     "with --db: read only from the day before the oldest of the inverters' newest stored days"},
    {"timeout", "S",
     "seconds for each connect and wait on an inverter (default: the library's 10)"},
    {"max-time", "S", "end the whole download after S seconds, keeping what was read"},
    kVerboseOption,
};

constexpr const char* kDescription =
    "Downloads the log of every inverter of the inventory, and writes the group's sum\n"
    "rows (record summary, serialnumber group) and each inverter's rows (record detail)\n"
    "with their local time and unix_time.\n"
    "\n"
    "Inventory lines: host web_port online_port bus_address user serial password_source\n"
    "where password_source is env:VARNAME or file:PATH (relative to the inventory's folder;\n"
    "a regular file, of which only the first line, within its first 256 bytes, is read);\n"
    "'#' starts a comment.\n"
    "\n"
    "Inverters that do not answer (switched off at night, a stale address) cost one\n"
    "--timeout for the whole group in each of the download's passes (a check pass and up\n"
    "to three reads), not one per inverter; --max-time bounds the whole run.\n"
    "\n"
    "--db writes by serial number and local day: a day stored complete is never rewritten,\n"
    "an incomplete one is replaced by a download with at least as many rows for it.\n"
    "\n"
    "Exit code: 0 complete (every answer read to its end without an error; also when no row\n"
    "is new), 1 incomplete (errors, broken off by Ctrl-C or --max-time, but rows were\n"
    "delivered), 2 bad input, nothing delivered, standard output or the database could not\n"
    "be written (its earlier rows stay).";

// The options after checking. An empty output, plot or db means that this target is not wanted,
// which is unambiguous because read_request turns away an option given with an empty value. An
// unset timeout leaves the driver's own setting alone.
struct Request {
  std::string inventory;
  std::optional<CivilTime> since;
  OutputFormat format = OutputFormat::kCsv;
  std::string output;
  std::string plot;
  std::string db;
  std::string plant;
  std::optional<int> timeout;
  std::optional<int> max_time;
  bool incremental = false;
};

// json is a second spelling of jsonl. The comparison is exact, so CSV in capitals or an empty text
// gives nullopt, which read_request reports.
std::optional<OutputFormat> parse_format(const std::string& s) {
  if (s == "csv") return OutputFormat::kCsv;
  if (s == "jsonl" || s == "json") return OutputFormat::kJsonLines;
  if (s == "influx") return OutputFormat::kInflux;
  return std::nullopt;
}

// The first check that fails prints its reason and returns nullopt, so the caller has nothing to
// add and just ends the run.
std::optional<Request> read_request(const ParsedOptions& o, std::ostream& err) {
  Request r;
  if (!o.has("inventory")) {
    err << "error: --inventory FILE is required\n";
    return std::nullopt;
  }
  r.inventory = o.get("inventory");
  if (o.has("since")) {
    r.since = parse_civil_time(o.get("since"));
    if (!r.since) {
      err << "error: --since '" << o.get("since")
          << "' is no time of the form \"YYYY-MM-DD HH:MM[:SS]\" (years 1970..2037)\n";
      return std::nullopt;
    }
    // A time of the right form can still fall into the gap of a clock change: where clocks jump
    // from 02:00 to 03:00, 02:30 of that night has no unix time. Refusing it here lets
    // run_download convert the same value again without a failure path of its own.
    if (!local_to_unix(*r.since)) {
      err << "error: --since '" << o.get("since") << "' does not exist in the local time zone\n";
      return std::nullopt;
    }
  }
  if (auto f = parse_format(o.get("format", "csv"))) {
    r.format = *f;
  } else {
    err << "error: --format must be csv, jsonl or influx\n";
    return std::nullopt;
  }
  r.output = o.get("output");
  r.plot = o.get("plot");
  r.incremental = o.has("incremental");
  // A plan has one starting point. --incremental takes it from the days already stored and --since
  // from the user, so the two exclude each other, and without --db there are no stored days to go
  // by.
  if (r.incremental && (!o.has("db") || r.since)) {
    err << "error: --incremental needs --db and no --since\n";
    return std::nullopt;
  }
  r.db = o.get("db");
  r.plant = o.has("plant") ? o.get("plant") : default_plant_name(r.inventory);
  // The || stops at the first option that fails. Nothing is printed here, as err is handed to
  // read_seconds.
  if (!read_seconds(o, "timeout", kMaxTimeout, r.timeout, err) ||
      !read_seconds(o, "max-time", kMaxRunTime, r.max_time, err)) {
    return std::nullopt;
  }
  // Without this check an option given with an empty value would look like one left out: --db with
  // an empty name would skip the store and still end as a success.
  for (const char* name : {"inventory", "output", "plot", "db"}) {
    if (o.has(name) && o.get(name).empty()) {
      err << "error: --" << name << " needs a file name\n";
      return std::nullopt;
    }
  }
  // Catches an empty default name made from the inventory's name as well as an empty --plant.
  if (r.plant.empty()) {
    err << "error: --plant needs a name\n";
    return std::nullopt;
  }
  return r;
}

// Files that are opened before any inverter is contacted and replace their targets at the end.
struct Outputs {
  OutputFile rows;
  OutputFile plot;
  bool has_rows_file = false;
  bool has_plot = false;

  // A target that was not asked for is skipped, and its flag later keeps finish_outputs from
  // committing it. If the rows file fails, the plot is not opened any more, so error holds the
  // reason of the one that failed.
  bool open(const Request& r, std::ostream& err) {
    std::string error;
    has_rows_file = !r.output.empty();
    has_plot = !r.plot.empty();
    if ((has_rows_file && !rows.open(r.output, error)) || (has_plot && !plot.open(r.plot, error))) {
      err << "error: " << error << "\n";
      return false;
    }
    return true;
  }
};

// Prints the reason itself and returns a plain bool, so that finish_outputs can go on to the next
// file after a failure.
bool commit(OutputFile& file, std::ostream& err) {
  std::string error;
  if (file.commit(error)) return true;
  err << "error: " << error << "\n";
  return false;
}

// The text sink is finished first because it may be writing into the stream of the rows file;
// committing before that could leave its last output out of the file.
bool finish_outputs(TextSink& text, const DownloadResult& d, Outputs& files, ToolIo& io) {
  text.finish();
  bool ok = !files.has_rows_file || commit(files.rows, io.err);
  if (files.has_plot) {
    files.plot.stream() << render_chart(chart_points(d.summary), ChartOptions{});
    // commit stands to the left of && so that the plot is still committed when the rows file has
    // failed; the result stays false all the same.
    ok = commit(files.plot, io.err) && ok;
  }
  return ok;
}

// After a break: per inverter, whether its log was read to its end, in part (how far) or not at
// all, so that a rerun can be judged without the rows at hand.
void report_reads(std::ostream& err, const std::vector<InventoryEntry>& entries,
                  const std::vector<InverterRead>& reads) {
  // Entries and reads are paired by position, so both must be in inventory order. The second bound
  // ends the list early when there are fewer reads than entries.
  for (std::size_t k = 0; k < entries.size() && k < reads.size(); ++k) {
    const InventoryEntry& e = entries[k];
    const InverterRead& r = reads[k];
    err << "note:   " << inverter_label(e.serial, e.host, e.web_port) << ": ";
    const std::string rows = std::to_string(r.rows) + (r.rows == 1 ? " row" : " rows");
    // to_end is tested before the row count because a log without new rows can still have been
    // read completely. So 0 rows with to_end gives "log read to its end, 0 rows", 1 row without it
    // gives "log read in part, 1 row" and the time of that row, and 0 rows without it gives "log
    // not read".
    if (r.to_end) {
      err << "log read to its end, " << rows;
    } else if (r.rows > 0) {
      err << "log read in part, " << rows;
    } else {
      err << "log not read";
    }
    if (r.rows > 0) err << " up to " << unix_to_local_text(r.last);
    err << "\n";
  }
}

}  // namespace

int run_download(const std::vector<std::string>& args, ToolIo& io) {
  int exit_code = 0;
  const std::optional<ParsedOptions> parsed =
      parse_command(args, "quor-inverter download --inventory FILE [OPTIONS]", kDescription,
                    kOptions, io, exit_code);
  // Without options to work on, whatever parse_command left in exit_code becomes the result of the
  // command.
  if (!parsed) return exit_code;
  const ParsedOptions& o = *parsed;
  auto request = read_request(o, io.err);
  if (!request) return kExitNothing;
  auto entries = load_inventory(request->inventory, io.err);
  if (!entries) return kExitNothing;

  qid::driver_core driver(false);
  std::vector<Column> summary_values =
      value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"});
  std::vector<Column> detail_values = value_columns(driver.getDetailsDataDescription());
  std::vector<Column> columns = output_columns(summary_values, detail_values);

  // The database is opened before any inverter is contacted, so a bad path costs nothing.
  std::unique_ptr<StoredDownload> store;
  // store stays null without --db, and later steps test for that. When it is set, it gets the same
  // column lists as the text output, so both describe the same values.
  if (!request->db.empty()) {
    store = std::make_unique<StoredDownload>();
    store->set_max_time(request->max_time.value_or(0));
    if (!store->open(request->db, request->plant, {summary_values, detail_values}, io.err)) {
      return kExitNothing;
    }
  }

  Outputs files;
  if (!files.open(*request, io.err)) return kExitNothing;

  qid::driver_core::InitializeWinsock();
  if (request->timeout) driver.setTimeout(*request->timeout);
  if (!add_group(driver, *entries, io.err, io.verbose)) return kExitNothing;
  std::unique_ptr<ProgressLine> progress;
  // The progress line is meant for a terminal. With standard error sent to a file there is no
  // object, on_line stays an empty function, and each later use of progress is guarded.
  if (isatty(STDERR_FILENO)) progress = std::make_unique<ProgressLine>(io.err);
  DownloadJob::Progress on_line;
  if (progress) {
    // The lambda holds progress by reference, so progress has to be declared before the job that
    // calls it and thereby outlives it.
    on_line = [&progress](const std::string& serial, std::int64_t lines) {
      progress->update(serial, lines);
    };
  }
  DownloadJob job(driver, *entries, io.signals, on_line, request->max_time.value_or(0));

  const DownloadJob::Connected connected = job.connect();
  // The line is ended before a message is printed next to it. After a successful connect it stays
  // open for the download.
  if (connected != DownloadJob::Connected::kYes && progress) progress->finish();
  if (connected == DownloadJob::Connected::kRanOut) {
    io.err << "note: --max-time ran out before the download\n";
    return kExitNothing;
  }
  if (connected == DownloadJob::Connected::kStopped) {
    io.err << "note: broken off before the download\n";
    return kExitNothing;
  }
  if (connected == DownloadJob::Connected::kNoAnswer) {
    // They did answer, to refuse the login; the lines below name each inverter.
    if (only_wrong_credentials(driver.GetErrors(), *entries)) {
      io.err << "error: every inverter of " << printable(request->inventory)
             << " refused the login: wrong user or password\n";
    } else {
      io.err << "error: no inverter of " << request->inventory << " answered\n";
    }
    report_errors(io.err, driver.GetErrors(), *entries, io.verbose);
    return kExitNothing;
  }

  // With neither --since nor --incremental the plan is passed on as constructed.
  DownloadPlan plan;
  if (request->since) {
    // Whole days for the library, so that the day yields of the first day count from its
    // midnight, and the day before it too, because the normalization places a day's first rows
    // on the grid only after a row before them; the rows before --since are left out.
    plan.since = local_to_unix(*request->since);
    // For --since 14:30 on the 10th, keep_from is 14:30 on the 10th and read_from is local
    // midnight at the start of the 9th. Rows between the two are read for the normalization only.
    plan.keep_from = plan.since;
    plan.read_from = shift_days(local_day_of(plan.since.value_or(0)), -1).begin;
  } else if (request->incremental && store) {
    std::string error;
    // A failed query ends the run; it does not fall back to reading the whole log. The test for
    // store above holds whenever --incremental is set, since read_request demands --db with it.
    auto newest = store->newest_days(error);
    if (!newest) {
      if (progress) progress->finish();
      io.err << "error: " << error << "\n";
      return kExitNothing;
    }
    plan = continuing_plan(*newest, *entries);
  }
  DownloadResult d = job.download(plan);
  if (progress) progress->finish();
  report_errors(io.err, d.errors, *entries, io.verbose);
  // Without --output the rows go straight to standard output. With it they go into a file that
  // takes its target's place only when finish_outputs commits it.
  TextSink text(request->format, files.has_rows_file ? files.rows.stream() : io.data, columns);
  // The second sink is a null pointer without --db. The sinks are lent for the call; text and
  // store keep their owners here.
  job.stream(plan, {&text, store.get()}, d, io.err);
  // Tested before cut, so a run with both flags set is explained by the time limit. Reading
  // max_time below relies on ran_out being set only when --max-time was given.
  if (d.ran_out) {
    io.err << "note: --max-time of " << *request->max_time
           << " s ran out; the download was broken off and keeps what was read:\n";
    report_reads(io.err, *entries, d.reads);
  } else if (d.cut) {
    io.err << "note: download broken off; it keeps what was read:\n";
    report_reads(io.err, *entries, d.reads);
  }
  io.err << "rows: " << d.summary.size() << " summary, " << d.detail_rows << " detail from "
         << d.inverters_with_rows << " of " << entries->size() << " inverters\n";
  // Leaving here skips finish_outputs and store->finish: neither output file is committed, so an
  // earlier file of that name stays as it was.
  if (d.rows() == 0 && !d.complete) return kExitNothing;
  // No rows but a complete read counts as success. The outputs are still finished, so an --output
  // file is replaced even though it holds no data rows, and the exit code is kExitComplete.
  if (d.rows() == 0) io.err << (request->since ? "note: no new rows\n" : "note: no rows\n");
  bool ok = finish_outputs(text, d, files, io);
  driver.ClearActualGroup();
  // ok is looked at only after this line, so a file that could not be committed does not keep the
  // rows out of the database. Without rows there is nothing to finish.
  if (store && d.rows() > 0 && !store->finish(io.err)) return kExitNothing;
  if (!ok) return kExitNothing;
  return d.complete ? kExitComplete : kExitIncomplete;
}

}  // namespace quor_tool
