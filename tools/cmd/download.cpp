#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/civil_time.h"
#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/jobs/deadline.h"
#include "tools/core/number_text.h"
#include "tools/jobs/ordered_pool.h"
#include "tools/core/results.h"
#include "tools/jobs/signal_watch.h"
#include "tools/store/stored_download.h"
#include "tools/output/row_writers.h"
#include "tools/output/svg_chart.h"
#include "tools/cmd/tool_support.h"

namespace quor_tool {
namespace {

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
};

std::optional<OutputFormat> parse_format(const std::string& s) {
  if (s == "csv") return OutputFormat::kCsv;
  if (s == "jsonl" || s == "json") return OutputFormat::kJsonLines;
  if (s == "influx") return OutputFormat::kInflux;
  return std::nullopt;
}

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
  r.db = o.get("db");
  r.plant = o.has("plant") ? o.get("plant") : default_plant_name(r.inventory);
  if (!read_seconds(o, "timeout", kMaxTimeout, r.timeout, err) ||
      !read_seconds(o, "max-time", kMaxRunTime, r.max_time, err)) {
    return std::nullopt;
  }
  for (const char* name : {"inventory", "output", "plot", "db"}) {
    if (o.has(name) && o.get(name).empty()) {
      err << "error: --" << name << " needs a file name\n";
      return std::nullopt;
    }
  }
  if (r.plant.empty()) {
    err << "error: --plant needs a name\n";
    return std::nullopt;
  }
  return r;
}

// Follows the download line by line: feeds the progress line, and turns a stop request into a
// break of the download, noting in which pass it came. So the tool knows whether the break cut
// the first download pass (rows may be missing), or came only in a repetition pass (which
// re-reads what the first one delivered) or after the last line (then nothing was broken).
class DownloadWatch {
 public:
  DownloadWatch(qid::driver_core& driver, SignalWatch& signals, ProgressLine* progress)
      : driver_(driver), signals_(signals), progress_(progress) {
    driver_.setProgressCallback(
        [this](const std::string& serial, std::int64_t lines) { line(serial, lines); });
    // A connect or a wait on a silent inverter has no line to break after: the signal breaks it
    // at once.
    signals_.set_stop_action([this] { stop(); });
  }
  ~DownloadWatch() { stop_watching(); }
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  // Called before downloadData: the check pass of Connect is over.
  void download_starts() {
    downloading_ = true;
    pass_ = 0;
    lines_.clear();
  }
  // True when a break ended the first download pass before its end.
  bool cut() const { return cut_.load(); }
  void stop_watching() {
    signals_.set_stop_action({});
    driver_.setProgressCallback({});
  }

 private:
  void line(const std::string& serial, std::int64_t lines) {
    // Counts start again with every pass.
    auto it = lines_.find(serial);
    if (it != lines_.end() && lines <= it->second) {
      ++pass_;
      lines_.clear();
    }
    lines_[serial] = lines;
    if (progress_) progress_->update(serial, lines);
    if (signals_.stop_requested()) stop();
  }
  void stop() {
    if (downloading_.load() && pass_.load() == 0) cut_.store(true);
    driver_.BreakDownload();
  }

  qid::driver_core& driver_;
  SignalWatch& signals_;
  ProgressLine* progress_;
  std::map<std::string, std::int64_t> lines_;
  // The signal thread reads these while the download thread writes them.
  std::atomic<int> pass_{0};
  std::atomic<bool> downloading_{false};
  std::atomic<bool> cut_{false};
};

struct Downloaded {
  std::vector<Row> summary;
  std::optional<std::int64_t> keep_from;  // --since
  std::int64_t started = 0;
  bool complete = false;
};

Downloaded download(qid::driver_core& driver, const Request& r, DownloadWatch& watch, ToolIo& io) {
  Downloaded out;
  out.started = static_cast<std::int64_t>(std::time(nullptr));
  driver.ClearErrors();
  watch.download_starts();
  if (r.since) {
    // Whole days for the library, so that the day yields of the first day count from its
    // midnight, and the day before it too, because the normalization places a day's first rows
    // on the grid only after a row before them; the rows before --since are left out here.
    out.keep_from = local_to_unix(*r.since);
    const LocalDay day = local_day_of(out.keep_from.value_or(0));
    out.complete = driver.downloadData(unix_to_civil(shift_days(day, -1).begin));
  } else {
    out.complete = driver.downloadData();
  }
  int unreadable = 0;
  if (auto sums = driver.SummaryDataDownload()) {
    out.summary =
        summary_rows(std::move(*sums),
                     driver.SummaryRows().value_or(std::vector<qid::SummaryRow>{}), unreadable);
  }
  if (out.keep_from) drop_rows_before(out.summary, *out.keep_from);
  if (unreadable > 0) io.err << "note: " << unreadable << " rows had no readable time\n";
  return out;
}

// Files that are opened before any inverter is contacted and replace their targets at the end.
struct Outputs {
  OutputFile rows;
  OutputFile plot;
  bool has_rows_file = false;
  bool has_plot = false;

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

bool commit(OutputFile& file, std::ostream& err) {
  std::string error;
  if (file.commit(error)) return true;
  err << "error: " << error << "\n";
  return false;
}

// What the pass over the inverters' rows delivered.
struct Written {
  std::size_t detail = 0;
  int inverters_with_rows = 0;
};

// Rows of an inverter formatted as one piece of work; bounds the texts in flight.
constexpr std::size_t kRowsPerPart = 2048;

// Writes the rows while the library still holds the download, each inverter's rows straight from
// its typed rows, to the output and the database alike. The rows are formatted in parts on a few
// threads and written in group order, and the database takes each inverter's rows in the same
// order on a thread of its own, so that neither waits for the other; a few parts and inverters in
// flight bound the memory. The output's header comes with the first row, so that a download
// without rows writes nothing (see finish_outputs).
class RowPass {
 public:
  RowPass(const Request& r, const std::vector<Column>& columns, Outputs& files, ToolIo& io)
      : request_(r), columns_(columns), out_(files.has_rows_file ? files.rows.stream() : io.data) {}

  Written run(qid::driver_core& driver, const Downloaded& d,
              const std::vector<InventoryEntry>& entries, StoredDownload* store, ToolIo& io) {
    Written w;
    for (const Row& row : d.summary) writer().write(row);
    const unsigned threads = format_threads();
    const std::size_t window = 2 * static_cast<std::size_t>(threads);
    OrderedPool<std::string> format(threads);
    std::optional<OrderedPool<bool>> stored;
    if (store) {
      stored.emplace(1);
      stored->submit([store, &d] {
        store->add_summary(d.summary);
        return true;
      });
    }
    for (const InventoryEntry& e : entries) {
      auto typed = driver.DetailRows(e.serial);
      if (!typed) {
        io.err << "note: no rows from " << inverter_label(e.serial, e.host, e.web_port) << "\n";
        continue;
      }
      std::vector<qid::DetailRow>& rows = typed->rows;
      if (d.keep_from) {
        std::erase_if(rows,
                      [&](const qid::DetailRow& row) { return row.timestamp < *d.keep_from; });
      }
      if (rows.empty()) continue;
      ++w.inverters_with_rows;
      w.detail += rows.size();
      // Shared by the formatting and the database; whichever is done last lets it go.
      auto held = std::make_shared<const std::vector<qid::DetailRow>>(std::move(rows));
      // Parts of a bounded size, so that a long download's inverters do not each make one text.
      for (std::size_t from = 0; from < held->size(); from += kRowsPerPart) {
        const std::size_t to = std::min(held->size(), from + kRowsPerPart);
        while (format.pending() >= window) write_text(format.take());
        format.submit([this, &e, held, from, to] {
          return rows_text(e.serial, std::span(*held).subspan(from, to - from));
        });
      }
      if (stored) {
        // The database takes an inverter's rows whole (it writes them by days); it is slower
        // than the formatting, so one waiting inverter keeps it busy.
        while (stored->pending() >= 2) stored->take();
        stored->submit([store, &e, held] {
          store->add_detail(e.serial, *held);
          return true;
        });
      }
    }
    while (format.pending() > 0) write_text(format.take());
    while (stored && stored->pending() > 0) stored->take();
    return w;
  }

  RowWriter& writer() {
    if (!writer_) writer_ = make_writer(request_.format, out_, columns_);
    return *writer_;
  }
  std::ostream& stream() { return out_; }

 private:
  static unsigned format_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1U, 8U);
  }

  // Rows of one inverter as the output writes them, without the header; runs on a worker thread.
  std::string rows_text(const std::string& serial, std::span<const qid::DetailRow> rows) const {
    std::ostringstream text;
    DetailRowTexts texts(columns_);
    std::unique_ptr<RowWriter> out = make_writer(request_.format, text, columns_, false);
    for (const qid::DetailRow& row : rows) out->write_values(texts.values(serial, row));
    return std::move(text).str();
  }

  void write_text(const std::string& text) {
    writer();  // the header before the first rows
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  const Request& request_;
  const std::vector<Column>& columns_;
  std::ostream& out_;
  std::unique_ptr<RowWriter> writer_;
};

bool finish_outputs(RowPass& pass, const Downloaded& d, Outputs& files, ToolIo& io) {
  pass.writer();  // the header alone when no row came
  pass.stream().flush();
  bool ok = !files.has_rows_file || commit(files.rows, io.err);
  if (files.has_plot) {
    files.plot.stream() << render_chart(chart_points(d.summary), ChartOptions{});
    ok = commit(files.plot, io.err) && ok;
  }
  return ok;
}

}  // namespace

int run_download(const std::vector<std::string>& args, ToolIo& io) {
  int exit_code = 0;
  const std::optional<ParsedOptions> parsed =
      parse_command(args, "quor-inverter download --inventory FILE [OPTIONS]", kDescription,
                    kOptions, io, exit_code);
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
  if (!request->db.empty()) {
    store = std::make_unique<StoredDownload>();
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
  if (isatty(STDERR_FILENO)) progress = std::make_unique<ProgressLine>(io.err);
  DownloadWatch watch(driver, io.signals, progress.get());
  Deadline deadline(request->max_time.value_or(0), [&driver] { driver.BreakDownload(); });

  bool connected = driver.Connect();
  if (io.signals.stop_requested() || deadline.expired()) {
    // The break ended the check pass; the download would start afresh and ignore it.
    if (progress) progress->finish();
    io.err << (deadline.expired() ? "note: --max-time ran out before the download\n"
                                  : "note: broken off before the download\n");
    return kExitNothing;
  }
  if (!connected) {
    if (progress) progress->finish();
    io.err << "error: no inverter of " << request->inventory << " answered\n";
    report_errors(io.err, driver.GetErrors(), *entries, io.verbose);
    return kExitNothing;
  }
  Downloaded d = download(driver, *request, watch, io);
  deadline.cancel();  // before the engine goes away below
  const bool ran_out = deadline.expired();
  if (progress) progress->finish();
  std::vector<qid::DriverError> errors = driver.GetErrors();
  report_errors(io.err, errors, *entries, io.verbose);
  if (ran_out) {
    io.err << "note: --max-time of " << *request->max_time
           << " s ran out; the download was broken off and keeps what was read\n";
  } else if (watch.cut()) {
    io.err << "note: download broken off\n";
  }
  watch.stop_watching();  // no break may reach the engine from now on

  // Complete: every answer was read to its end without an error, whenever a stop came.
  bool complete = d.complete && errors.empty() && !watch.cut() && !ran_out;
  if (store) {
    // An inverter without rows has no days, so every serial number may count as delivered.
    std::vector<std::string> serials;
    for (const InventoryEntry& e : *entries) serials.push_back(e.serial);
    std::optional<std::int64_t> since;
    if (request->since) since = local_to_unix(*request->since);
    store->set_outcome(outcome_of(*entries, serials, errors, complete, d.started, since));
  }
  RowPass pass(*request, columns, files, io);
  const Written w = pass.run(driver, d, *entries, store.get(), io);
  std::size_t rows = d.summary.size() + w.detail;
  io.err << "rows: " << d.summary.size() << " summary, " << w.detail << " detail from "
         << w.inverters_with_rows << " of " << entries->size() << " inverters\n";
  if (rows == 0 && !complete) return kExitNothing;
  if (rows == 0) io.err << (request->since ? "note: no new rows\n" : "note: no rows\n");
  bool ok = finish_outputs(pass, d, files, io);
  driver.ClearActualGroup();
  if (store && rows > 0 && !store->finish(io.err)) return kExitNothing;
  if (!ok) return kExitNothing;
  return complete ? kExitComplete : kExitIncomplete;
}

}  // namespace quor_tool
