// End-to-end benchmark of a log download from a simulated plant, as ratios against the raw
// transfer measured in the same run:
//
//   download_bench [--inverters 64] [--days 31] [--interval 300] [--repeat 3] [--two-year]
//
// It starts `quor-inverter simulate` with a clock that stands still, fetches the log files with
// `curl --parallel --parallel-max 64` (the raw transfer), counts their lines with `wc -l` and
// parses the same data lines with the library's parser, then runs, each with its wall clock
// stopped at the plant's instant (the preloaded fixed-clock library): the library through
// driver_core (AddInverterToActualGroup, downloadData, SummaryDataDownload, DetailDataDownload
// of every inverter), the tool's `download` in every output format, and one downloadOnlineData
// of the whole group against online answers delayed by --online-delay-ms. It prints the best
// and the median of --repeat runs, the peak RSS of every child (wait4), the heap the library
// holds per row (mallinfo2) and the processing rates of processing_bench.
// --save DIR keeps the outputs of the last run (tool outputs, library tables) for a byte
// comparison between builds (bench/compare_outputs.sh).

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/do_download.h"
#include "download/log_format.h"
#include "quor_inverter_driver/driver_core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quor_inverter_driver::driver_core;
using quor_inverter_driver::InverterData;
using quor_inverter_driver::Table;

// Names the environment variable that carries kPassword. start_simulator sets it for the simulator
// and Context::env hands it to the children run by measure, so both ends agree on the password.
constexpr const char* kPasswordVariable = "QUOR_SIM_PASSWORD";
constexpr const char* kPassword = "demo";
// Two years with one leap day, 365 + 366. At kTwoYearInterval a day has at most 86400 / 900 = 96
// rows, so one inverter has at most 731 * 96 = 70176.
constexpr int kTwoYearDays = 731;
constexpr int kTwoYearInterval = 900;  // keeps the two-year files of 64 inverters near 0.4 GB
constexpr int kParallel = 64;          // curl --parallel-max
// Pause between two looks for the inventory file; the "ready in" time on standard error can be
// late by about this much.
constexpr auto kSimulatorPoll = std::chrono::milliseconds(50);

// Filled by parse_options and copied into Context. The defaults are what a run without arguments
// measures.
struct Options {
  int inverters = 64;
  int days = 31;
  int interval = 300;
  std::string clock = "2026-12-24 12:00:00";  // local time at which the plant's clock stands
  int repeat = 3;
  int online_delay_ms = 20;
  // Passed to the library child as "keep" or "drop". With "drop" the child also writes no
  // library_tables.txt, even when a save folder is given.
  bool keep_tables = true;  // all detail tables held at once (their heap is measured)
  bool tool = true;
  bool processing = true;
  // When empty, run_benchmark makes a folder named after its process id under the temp directory
  // and removes it at the end; a folder given here stays.
  std::string work;  // scratch folder for the downloaded files and outputs
  std::string save;  // keep the outputs here
};

// Uses the steady clock because the measured children run with their wall clock standing still; a
// wall-clock difference there would not show the time spent.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- child processes -----------------------------------------------------------------------

struct ProcessRun {
  // Wall time as the parent sees it, from before the fork, so process start and library loading
  // are part of it.
  double seconds = 0;
  // Taken from ru_maxrss, which Linux gives in kilobytes.
  long max_rss_kb = 0;
  // The default also serves the early returns: a failed pipe, fork or wait leaves -1 here, and
  // callers treat that like a failed child.
  int status = -1;  // exit code; -1 when killed
  std::string out;  // standard output when captured
};

// Standard error of every child is appended here (set once the work folder is known).
std::string g_child_errors = "/dev/null";

// Runs argv with `env` added to the environment and waits for it; standard output goes to the
// capture when `capture` is set, else to /dev/null; standard error to g_child_errors.
ProcessRun run_process(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, bool capture) {
  int fds[2] = {-1, -1};
  if (capture && pipe(fds) != 0) return {};
  // Taken before fork, so a short command such as wc carries its start-up cost in the result.
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Runs after the fork, so the parent's own environment stays as it was; the last argument 1
    // replaces a value already set.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int out = capture ? fds[1] : open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    // O_APPEND lets the messages of all runs pile up in one file, which measure names when a child
    // fails. If the file cannot be opened, the child keeps the parent's standard error.
    const int err = open(g_child_errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    if (capture) close(fds[0]);
    // execvp wants a null-terminated array of non-const pointers. They point into argv's strings,
    // which stay alive until the exec replaces the process.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when the exec failed. _exit skips the atexit handlers and the stream flush:
    // with exit, the child's copy of stop_simulator would end the parent's simulator, and pending
    // report text could be written twice. 127 is the shell's code for a command that was not
    // found.
    _exit(127);
  }
  ProcessRun r;
  if (capture) {
    // The parent must drop its write end first, or the read below would never see the end of the
    // stream.
    close(fds[1]);
    char buf[4096];
    // Reads to the end before waiting. A child that fills the pipe blocks until somebody reads, so
    // waiting first could hang both processes.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, buf + n);
    close(fds[0]);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would give
  // the largest peak among all children waited for so far.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = seconds_since(start);
  r.max_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// `serve` from its start until its first download is stored ("download of all: ..., 1.23 s" on
// its standard error), then stopped: the seconds are the download's own, from its line (the first
// online poll and the connects before it are not part of it); the peak RSS covers the whole run.
ProcessRun run_serve_once(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  int fds[2] = {-1, -1};
  if (pipe(fds) != 0) return {};
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int out = open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    // Standard error goes to the pipe here instead of to g_child_errors, because the line that
    // marks the stored download comes from there; the parent copies the text to the file later.
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  ProcessRun r;
  std::string err;
  char buf[4096];
  bool stored = false;
  std::size_t line = std::string::npos;
  // A read can end in the middle of a line, so the search runs over all text so far and needs both
  // the marker and a line end after it. The loop also ends when the child closes its standard
  // error, and then stored stays false.
  for (ssize_t n; !stored && (n = read(fds[0], buf, sizeof buf)) > 0;) {
    err.append(buf, buf + n);
    line = err.find("download of all: ");
    stored = line != std::string::npos && err.find('\n', line) != std::string::npos;
  }
  // Wall time as a fallback, kept when the line never came or has no ", " in it.
  r.seconds = seconds_since(start);
  if (stored) {
    // For "download of all: ..., 1.23 s" the last ", " stands before the time; skipping its two
    // characters leaves "1.23 s", of which atof reads 1.23 and stops at the space.
    const std::string text = err.substr(line, err.find('\n', line) - line);
    const std::size_t comma = text.rfind(", ");
    if (comma != std::string::npos) r.seconds = std::atof(text.c_str() + comma + 2);
  }
  // The test matters when fork failed: kill with -1 would signal every process this user may
  // signal.
  if (pid > 0) kill(pid, SIGTERM);
  // Keeps reading until the service has closed its end, so it cannot block on a full pipe while it
  // shuts down, and its last messages reach the error file too.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, buf + n);
  close(fds[0]);
  std::ofstream(g_child_errors, std::ios::app) << err;
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.max_rss_kb = usage.ru_maxrss;
  // A clean exit is not enough: without a stored download the run counts as failed, with -1.
  r.status = stored && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The "key number" lines of a child's output; the library's console lines are skipped.
std::map<std::string, double> key_values(const std::string& text) {
  // A key that occurs twice keeps its last value.
  std::map<std::string, double> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    double value = 0;
    std::string rest;
    // Takes a line only if it has exactly two fields and the second is a number: "download_s 1.9"
    // is stored, while "download_s 1.9 s" has a third field and is skipped.
    if (fields >> key >> value && !(fields >> rest)) values[key] = value;
  }
  return values;
}

// --- the library in a child process ----------------------------------------------------------

std::vector<InverterData> read_inventory(const std::string& path) {
  // Reads one inverter per line in whitespace-separated columns, skipping empty lines and those
  // that start with '#'. The order of the result is the order in which the children add inverters
  // and save their tables.
  std::vector<InverterData> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    InverterData d;
    // The numbers are read as unsigned and narrowed afterwards. Reading directly into the 8-bit
    // addr would take a single character: "12" would become '1', which is 49.
    unsigned web = 0, online = 0, addr = 0;
    std::string source;
    f >> d.host >> web >> online >> addr >> d.user >> d.serialnumber >> source;
    d.http_port = static_cast<std::uint16_t>(web);
    d.online_port = static_cast<std::uint16_t>(online);
    d.addr = static_cast<std::uint8_t>(addr);
    // The password is not taken from the inventory line; the library children use the same
    // constant the simulator was started with.
    d.passwd = kPassword;
    out.push_back(d);
  }
  return out;
}

// Adds the bytes in use in the allocator's arenas (uordblks) and those in blocks mapped on their
// own (hblkhd). Large buffers usually land in the second group, so one figure alone would miss
// much of the tables.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Writes a "# title" line, then one line per row with a tab after each key=value pair, in the
// order in which the row yields them.
void write_tables(std::ostream& out, const std::string& title, const std::vector<Table>& rows) {
  out << "# " << title << "\n";
  for (const Table& row : rows) {
    for (const auto& [key, value] : row) out << key << '=' << value << '\t';
    out << '\n';
  }
}

// Stops at the first inverter the driver refuses. The child then exits with 1, which makes measure
// end the benchmark, so no figure comes from a partial group.
bool add_all(driver_core& driver, const std::vector<InverterData>& inverters) {
  for (const InverterData& d : inverters) {
    if (!driver.AddInverterToActualGroup(d)) return false;
  }
  return true;
}

// Prints "key value" lines: seconds of every step, rows, heap held.
// With keep_tables false every inverter's detail table is dropped once counted (for plants whose
// tables would not fit in memory at once).
int child_library(const std::string& inventory, bool keep_tables, const std::string& save) {
  const std::vector<InverterData> inverters = read_inventory(inventory);
  driver_core::InitializeWinsock();
  driver_core driver(false);
  Clock::time_point t = Clock::now();
  if (!add_all(driver, inverters)) return 1;
  std::cout << "add_s " << seconds_since(t) << "\n";
  t = Clock::now();
  if (!driver.Connect()) return 1;
  std::cout << "connect_s " << seconds_since(t) << "\n";
  // The baseline is taken after Connect, so what adding and connecting allocated is not charged to
  // the download.
  const std::size_t heap_before = heap_in_use();
  t = Clock::now();
  if (!driver.downloadData()) return 1;
  std::cout << "download_s " << seconds_since(t) << "\n";
  const std::size_t heap_downloaded = heap_in_use();
  // Has to be read before the tables are built: ru_maxrss is a high-water mark, and a later
  // reading would include them.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "rss_download_kb " << usage.ru_maxrss << "\n";
  t = Clock::now();
  const auto summary = driver.SummaryDataDownload();
  std::cout << "summary_s " << seconds_since(t) << "\n";
  t = Clock::now();
  std::vector<std::vector<Table>> details;
  std::size_t detail_rows = 0;
  for (const InverterData& d : inverters) {
    auto rows = driver.DetailDataDownload(d.serialnumber);
    // One missing detail table fails the whole child, so detail_rows covers every inverter or is
    // not printed at all.
    if (!rows) return 1;
    detail_rows += rows->size();
    // When the tables are not kept, rows is freed at the end of each pass and only one detail
    // table exists at a time.
    if (keep_tables) details.push_back(std::move(*rows));
  }
  std::cout << "detail_s " << seconds_since(t) << "\n";
  // Taken while summary and details are still alive, so the difference from heap_downloaded holds
  // both.
  const std::size_t heap_tables = heap_in_use();
  // The std::min in the heap lines keeps the unsigned subtraction from wrapping: with 100 before
  // and 98 after, it gives 98 - 98 = 0 and not a huge number.
  std::cout << "summary_rows " << (summary ? summary->size() : 0) << "\n"
            << "detail_rows " << detail_rows << "\n"
            << "heap_download " << (heap_downloaded - std::min(heap_before, heap_downloaded))
            << "\n"
            << "heap_tables " << (heap_tables - std::min(heap_downloaded, heap_tables)) << "\n";
  // Saving comes after the last timing, so seconds_since never covers it, though the child's whole
  // wall time does. details has an entry for each inverter only when tables are kept, which the
  // index i below depends on.
  if (!save.empty() && keep_tables) {
    std::ofstream out(save, std::ios::binary);
    if (summary) write_tables(out, "summary", *summary);
    for (std::size_t i = 0; i < inverters.size(); ++i) {
      write_tables(out, "detail " + inverters[i].serialnumber, details[i]);
    }
  }
  return 0;
}

// The engine itself, downloading and processing as downloadData does: what its row lists hold.
int child_engine(const std::string& inventory) {
  driver_core::InitializeWinsock();
  quor_inverter_driver::DoDownload engine;
  for (const InverterData& d : read_inventory(inventory)) {
    engine.addWR(d.host, d.http_port, d.online_port, d.addr, d.serialnumber, d.user, d.passwd, 10);
  }
  if (!engine.Connect(10)) return 1;
  // At most three passes, with retry 0, 1 and 2 as the last argument; the loop ends early once
  // lade returns false.
  for (std::int32_t retry = 0; retry <= 2; ++retry) {
    if (!engine.lade(0, 10, false, retry)) break;
  }
  // These steps come after the last pass and before the counting, since the sums below read
  // normalized_data as well as raw_data.
  engine.normalizeInterval();
  engine.evalAllDayYield();
  engine.evalDayYield();
  std::size_t raw_rows = 0, raw_bytes = 0, normalized_rows = 0, normalized_bytes = 0;
  for (const quor_inverter_driver::WR_INFO& wr : engine.inverters) {
    raw_rows += wr.raw_data.size();
    raw_bytes += wr.raw_data.heap_bytes();
    normalized_rows += wr.normalized_data.size();
    normalized_bytes += wr.normalized_data.heap_bytes();
  }
  std::cout << "engine_raw_rows " << raw_rows << "\n"
            << "engine_raw_bytes " << raw_bytes << "\n"
            << "engine_normalized_rows " << normalized_rows << "\n"
            << "engine_normalized_bytes " << normalized_bytes << "\n";
  return 0;
}

// Times three phases separately: adding and connecting, opening the online connections, and one
// online download of the whole group. Only the last is the figure for the delayed answers.
int child_online(const std::string& inventory) {
  const std::vector<InverterData> inverters = read_inventory(inventory);
  driver_core::InitializeWinsock();
  driver_core driver(false);
  Clock::time_point t = Clock::now();
  if (!add_all(driver, inverters)) return 1;
  if (!driver.Connect()) return 1;
  std::cout << "online_add_connect_s " << seconds_since(t) << "\n";
  t = Clock::now();
  if (!driver.ConnectOnline()) return 1;
  std::cout << "connect_online_s " << seconds_since(t) << "\n";
  t = Clock::now();
  // The result is kept until the online connections are closed. A failed download still prints its
  // time, but the exit code 1 makes measure stop.
  const bool ok = driver.downloadOnlineData();
  std::cout << "online_s " << seconds_since(t) << "\n";
  driver.DisConnectOnline();
  return ok ? 0 : 1;
}

// --- measurements ------------------------------------------------------------------------------

struct Series {
  // One entry per run, in run order. best and median need at least one; parse_options raises
  // --repeat to 1 or more for that reason.
  std::vector<double> seconds;
  long max_rss_kb = 0;
  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    // Sorts a copy, so seconds keeps its order. With 3 runs the result is s[1], the middle one;
    // with an even count it is the upper of the two middle runs, such as s[2] of 4.
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

// Reads the log files and parses their data lines in process (a child, so that the benchmark
// itself stays small: a forked child's peak RSS includes the parent's pages).
int child_parse(const std::vector<std::string>& paths) {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::vector<std::string> data_lines;  // with their line ends, as the parser reads them
  for (const std::string& p : paths) {
    std::ifstream in(p, std::ios::binary);
    // The whole file is read into memory before any timing starts, so parse_s contains no disk
    // access.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += text.size();
    // Reset for each file, because every log has its own header before its data lines.
    bool data = false;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      // end points just past the line end, so the piece cut out includes it; a last line without
      // one runs to the end of the text.
      end = end == std::string::npos ? text.size() : end + 1;
      ++lines;
      // Skips lines of two bytes or fewer, such as a blank line that is only "\r\n". The flag is
      // tested before the next line can set it, so the header line starting with "Zeit" is not
      // counted as data itself.
      if (data && end - pos > 2) data_lines.push_back(text.substr(pos, end - pos));
      if (text.compare(pos, 4, "Zeit") == 0) data = true;
      pos = end;
    }
  }
  // Only the parser loop is timed. The lines were already cut into separate strings above.
  const Clock::time_point t = Clock::now();
  std::size_t ok = 0;
  for (const std::string& line : data_lines) {
    quor_inverter_driver::DATALINE d;
    ok += quor_inverter_driver::parse_data_line(line.c_str(), d) ? 1 : 0;
  }
  std::cout << "parse_s " << seconds_since(t) << "\n"
            << "bytes " << bytes << "\n"
            << "lines " << lines << "\n"
            << "data_lines " << data_lines.size() << "\n"
            << "parsed_lines " << ok << "\n";
  return 0;
}

// --- the simulator ---------------------------------------------------------------------------

pid_t g_simulator = -1;

// May be called twice: run_benchmark calls it before the report and atexit calls it again at the
// end. Setting the pid back to -1 makes the second call do nothing, and the first test also keeps
// kill away from 0 and -1, which address whole groups of processes.
void stop_simulator() {
  if (g_simulator <= 0) return;
  kill(g_simulator, SIGTERM);
  // Waits for the simulator to end, so that it is gone, and not left as a zombie, before the
  // caller goes on.
  waitpid(g_simulator, nullptr, 0);
  g_simulator = -1;
}

// What curl's configuration needs of an inverter. The port stays text because it is only pasted
// into a URL.
struct Endpoint {
  std::string serial;
  std::string web_port;
};

// Starts `quor-inverter simulate` with its clock standing at `instant` and waits for its
// inventory; the endpoints, or nothing when it does not come up.
std::optional<std::vector<Endpoint>> start_simulator(const Options& o, std::int64_t instant,
                                                     const fs::path& inventory) {
  // A file left in the same work folder by an earlier run would end the wait below at once and
  // hand out ports of a plant that is gone.
  fs::remove(inventory);
  const std::vector<std::string> argv = {QUOR_BENCH_TOOL,
                                         "simulate",
                                         "--inverters",
                                         std::to_string(o.inverters),
                                         "--days",
                                         std::to_string(o.days),
                                         "--interval",
                                         std::to_string(o.interval),
                                         "--clock",
                                         "@" + std::to_string(instant),
                                         "--online-delay-ms",
                                         std::to_string(o.online_delay_ms),
                                         "--ports-file",
                                         inventory.string()};
  g_simulator = fork();
  if (g_simulator == 0) {
    setenv(kPasswordVariable, kPassword, 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Covers the ways out that do not pass the stop in run_benchmark, above all the std::exit in
  // measure; without it the simulator would outlive the benchmark.
  std::atexit(stop_simulator);
  while (!fs::exists(inventory)) {
    // With WNOHANG, waitpid returns 0 while the simulator runs. Any other result means it has
    // ended or cannot be waited for, and then the file would never appear.
    if (g_simulator < 0 || waitpid(g_simulator, nullptr, WNOHANG) != 0) return std::nullopt;
    std::this_thread::sleep_for(kSimulatorPoll);
  }
  std::vector<Endpoint> endpoints;
  std::ifstream in(inventory);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string host, web, online, addr, user, serial;
    // The same columns as in read_inventory; only the serial number and the web port are kept.
    f >> host >> web >> online >> addr >> user >> serial;
    endpoints.push_back({serial, web});
  }
  return endpoints;
}

// What the measuring functions share. self is the path of this executable, which is started again
// with a --child option for the in-process measurements and also leads to processing_bench beside
// it.
struct Context {
  Options options;
  std::string self;
  std::string inventory;
  std::vector<std::pair<std::string, std::string>> env;  // fixed clock, password
};

// Runs `argv` options.repeat times; with `values`, collects the "key value" lines it prints.
Series measure(const Context& c, const std::string& what, const std::vector<std::string>& argv,
               std::map<std::string, double>* values = nullptr) {
  Series s;
  for (int k = 0; k < c.options.repeat; ++k) {
    // Output is captured only when the caller wants values; otherwise it goes to /dev/null.
    ProcessRun r = run_process(argv, c.env, values != nullptr);
    // One failed run ends the whole benchmark, since its time would spoil the best and the median.
    // std::exit runs the atexit handler, so the simulator is stopped too.
    if (r.status != 0) {
      std::cerr << "error: " << what << " failed (exit " << r.status << "), see " << g_child_errors
                << "\n";
      std::exit(1);
    }
    if (values != nullptr) {
      // Each time is minimised on its own: download_s of 2.1, 1.9 and 2.0 gives 1.9, while
      // summary_s may come from another run, so the steps need not add up to one real run. Keys
      // without "_s" keep the value of the last run, and the length test protects substr from a
      // position below zero.
      for (const auto& [key, v] : key_values(r.out)) {
        auto it = values->find(key);
        // Times: the best run; counts are the same in every run.
        if (it == values->end() || key.size() < 2 || key.substr(key.size() - 2) != "_s" ||
            v < it->second) {
          (*values)[key] = v;
        }
      }
    }
    s.seconds.push_back(r.seconds);
    s.max_rss_kb = std::max(s.max_rss_kb, r.max_rss_kb);
  }
  return s;
}

std::string fmt(double v, int precision = 3) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(precision) << v;
  return o.str();
}

void row(const std::string& step, const std::string& best, const std::string& median,
         const std::string& ratio, const std::string& rss) {
  std::cout << std::left << std::setw(40) << step << std::right << std::setw(12) << best
            << std::setw(12) << median << std::setw(12) << ratio << std::setw(12) << rss << "\n";
}

// The ratio compares best with best: 2.0 s against 0.5 s for curl prints "4.0x". A peak RSS of 0
// leaves its column blank.
void series_row(const std::string& step, const Series& s, double curl) {
  row(step, fmt(s.best()), fmt(s.median()), fmt(s.best() / curl, 1) + "x",
      s.max_rss_kb > 0 ? fmt(static_cast<double>(s.max_rss_kb) / 1024, 1) : "");
}

// The processing rates of processing_bench (BM_Processing at 1x, 10x, 100x), M rows/s.
void processing_rates(const Context& c) {
  const std::string exe = (fs::path(c.self).parent_path() / "processing_bench").string();
  // Gets an empty environment list, so this program runs without the preloaded clock, unlike the
  // children run by measure.
  ProcessRun r = run_process({exe, "--benchmark_filter=BM_Processing", "--benchmark_format=csv",
                              "--benchmark_repetitions=" + std::to_string(c.options.repeat),
                              "--benchmark_report_aggregates_only=true"},
                             {}, true);
  std::istringstream in(r.out);
  std::string line;
  std::cout << "\nprocessing (normalization + day yield + merge), raw rows/s:\n";
  while (std::getline(in, line)) {
    // name,iterations,real_time,cpu_time,time_unit,bytes_per_second,items_per_second,...
    // One line per size: the median of the repetitions, or the only run.
    if (line.find("BM_Processing/") == std::string::npos) continue;
    if (c.options.repeat > 1 && line.find("_median") == std::string::npos) continue;
    std::vector<std::string> cells;
    std::stringstream ls(line);
    for (std::string cell; std::getline(ls, cell, ',');) cells.push_back(cell);
    // The rate is the seventh cell, index 6, so shorter lines are dropped before it is read.
    // 2500000 items per second prints as "2.50 M rows/s".
    if (cells.size() < 7) continue;
    std::cout << "  " << std::left << std::setw(30) << cells[0] << std::right
              << fmt(std::atof(cells[6].c_str()) / 1e6, 2) << " M rows/s\n";
  }
}

std::vector<std::string> tool_download(const Context& c, const std::string& format,
                                       const fs::path& output, const std::string& db) {
  std::vector<std::string> argv = {QUOR_BENCH_TOOL, "download", "--inventory", c.inventory,
                                   "--format",      format,     "--output",    output.string()};
  // An empty db leaves the option out, so the same helper serves the plain format runs and the
  // database run.
  if (!db.empty()) {
    argv.push_back("--db");
    argv.push_back(db);
  }
  return argv;
}

int run_benchmark(Options o, const std::string& self) {
  const fs::path work = o.work.empty()
                            ? fs::temp_directory_path() / ("quor_bench." + std::to_string(getpid()))
                            : fs::path(o.work);
  // Only the curl folder is emptied, so no log file of an earlier plant remains; the rest of a
  // given work folder is left in place.
  fs::remove_all(work / "curl");
  fs::create_directories(work / "curl");
  fs::create_directories(work / "out");
  // Must be set before the first measured child starts, as run_process and run_serve_once append
  // to this path.
  g_child_errors = (work / "children.err").string();
  fs::remove(g_child_errors);

  std::tm tm{};
  std::istringstream(o.clock) >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  // -1 lets mktime work out whether summer time applies on that date. The result depends on TZ:
  // the default clock is 1798113600 in UTC and 1798110000 in a zone one hour ahead, which is why
  // the report prints TZ.
  tm.tm_isdst = -1;
  const std::int64_t instant = std::mktime(&tm);

  Context c;
  c.options = o;
  c.self = self;
  c.inventory = (work / "inventory.txt").string();
  // LD_PRELOAD and the instant give each measured child the same standing clock as the plant,
  // which receives it through --clock instead. Log and reader then agree on what "now" is.
  c.env = {{"LD_PRELOAD", QUOR_BENCH_FIXED_CLOCK},
           {"QUOR_FIXED_CLOCK", std::to_string(instant)},
           {kPasswordVariable, kPassword}};
  const Clock::time_point fill = Clock::now();
  const std::optional<std::vector<Endpoint>> endpoints = start_simulator(o, instant, c.inventory);
  if (!endpoints) {
    std::cerr << "error: the simulator does not come up\n";
    return 1;
  }
  std::cerr << "plant of " << o.inverters << " inverters, " << o.days << " days at " << o.interval
            << " s, clock at " << o.clock << " (" << instant << "), ready in "
            << fmt(seconds_since(fill), 1) << " s\n";

  // The raw transfer.
  const std::string curl_config = (work / "curl.cfg").string();
  std::vector<std::string> paths;
  {
    // The inner block closes the stream at its end, so the configuration is on disk before curl
    // reads it.
    std::ofstream cfg(curl_config);
    for (const Endpoint& e : *endpoints) {
      paths.push_back((work / "curl" / (e.serial + ".dat")).string());
      cfg << "url = \"http://127.0.0.1:" << e.web_port << "/LogDaten.dat\"\n"
          << "output = \"" << paths.back() << "\"\n";
    }
  }
  // Has to come first, since wc and the parse child read the files it stores. --fail turns an HTTP
  // error into a failing exit code, so an error page is never measured as a log.
  const Series curl = measure(c, "curl",
                              {"curl", "--no-progress-meter", "--fail", "--parallel",
                               "--parallel-max", std::to_string(kParallel), "--user",
                               std::string("pv:") + kPassword, "--config", curl_config});
  std::vector<std::string> wc_argv = {"wc", "-l"};
  wc_argv.insert(wc_argv.end(), paths.begin(), paths.end());
  // Wall time of a plain pass over the same files; the report sets the parser's speed against it.
  const Series wc = measure(c, "wc -l", wc_argv);
  std::map<std::string, double> files;
  std::vector<std::string> parse_argv = {self, "--child-parse"};
  parse_argv.insert(parse_argv.end(), paths.begin(), paths.end());
  // The returned series is ignored: the wall time would include reading the files, while parse_s
  // in the captured output covers the parsing alone.
  measure(c, "parse", parse_argv, &files);
  // A mismatch only warns; the rates below are still computed from data_lines, the number of lines
  // handed to the parser.
  if (files["parsed_lines"] != files["data_lines"]) {
    std::cerr << "warning: " << files["parsed_lines"] << " of " << files["data_lines"]
              << " data lines parsed\n";
  }

  std::map<std::string, double> lib;
  std::vector<std::string> lib_argv = {self, "--child-library", c.inventory,
                                       o.keep_tables ? "keep" : "drop"};
  // The save path is an optional last argument, which main passes on as an empty string when it is
  // absent. Every run rewrites the file, so the last one stays.
  if (!o.save.empty()) {
    fs::create_directories(o.save);
    lib_argv.push_back((fs::path(o.save) / "library_tables.txt").string());
  }
  const Series library = measure(c, "library", lib_argv, &lib);

  std::vector<std::pair<std::string, Series>> tool;
  if (o.tool) {
    for (const std::string format : {"csv", "jsonl", "influx"}) {
      tool.emplace_back(format,
                        measure(c, "tool " + format,
                                tool_download(c, format, work / "out" / ("out." + format), "")));
    }
    const fs::path db = work / "out" / "out.sqlite";
    // The loop stands here and not in measure because the database must be removed before every
    // run. Each call therefore measures once, and its single time is collected into s.
    Series s;
    for (int k = 0; k < o.repeat; ++k) {
      fs::remove(db);  // every run starts without rows
      Context once = c;
      once.options.repeat = 1;
      Series one =
          measure(once, "tool --db", tool_download(c, "csv", work / "out" / "db.csv", db.string()));
      s.seconds.push_back(one.seconds[0]);
      s.max_rss_kb = std::max(s.max_rss_kb, one.max_rss_kb);
    }
    tool.emplace_back("csv --db", s);
    // The service's first download into an empty store.
    const fs::path served = work / "out" / "serve.sqlite";
    Series first;
    for (int k = 0; k < o.repeat; ++k) {
      fs::remove(served);
      std::vector<std::pair<std::string, std::string>> env = c.env;
      // Listening on port 0 lets the system pick a free port, so the service cannot collide with
      // one already in use.
      const ProcessRun run = run_serve_once(
          {QUOR_BENCH_TOOL, "serve", "--inventory", c.inventory, "--db", served.string(),
           "--listen", "127.0.0.1:0", "--download-interval", "604800"},
          env);
      // Unlike in measure, a failing run here only warns, and the benchmark goes on.
      if (run.status != 0) std::cerr << "warning: serve ended with " << run.status << "\n";
      first.seconds.push_back(run.seconds);
      first.max_rss_kb = std::max(first.max_rss_kb, run.max_rss_kb);
    }
    tool.emplace_back("serve --db, first", first);
    if (!o.save.empty()) {
      // Copies what the last run left behind; overwrite_existing allows the same save folder to be
      // used again.
      for (const char* name : {"out.csv", "out.jsonl", "out.influx", "out.sqlite", "db.csv"}) {
        fs::copy_file(work / "out" / name, fs::path(o.save) / name,
                      fs::copy_options::overwrite_existing);
      }
    }
  }
  std::map<std::string, double> engine;
  Context once = c;
  // Once is enough: this child prints only row counts and bytes, and its wall time is not
  // reported.
  once.options.repeat = 1;
  measure(once, "engine", {self, "--child-engine", c.inventory}, &engine);
  std::map<std::string, double> online;
  const Series online_run = measure(c, "online", {self, "--child-online", c.inventory}, &online);

  // Report.
  stop_simulator();
  rusage self_usage{};
  getrusage(RUSAGE_SELF, &self_usage);
  // Decimal megabytes, as in the rates below; the RSS columns divide kilobytes by 1024.
  const double mb = files["bytes"] / 1e6;
  const double raw_rows = files["data_lines"];
  std::cout << "\nplant: " << o.inverters << " inverters x " << o.days << " days, " << o.interval
            << " s rows, clock " << o.clock
            << ", TZ=" << (std::getenv("TZ") ? std::getenv("TZ") : "(unset)") << "\n"
            << "files: " << fmt(mb, 1) << " MB, " << static_cast<long>(files["lines"]) << " lines, "
            << static_cast<long>(raw_rows) << " data lines; "
            << static_cast<long>(lib["detail_rows"]) << " normalized rows, "
            << static_cast<long>(lib["summary_rows"]) << " summary rows\n"
            << "the peak RSS of a child includes the "
            << fmt(static_cast<double>(self_usage.ru_maxrss) / 1024, 1)
            << " MB of the forked benchmark process\n\n";
  row("step (seconds; RSS MB)", "best", "median", "vs curl", "peak RSS");
  series_row("curl --parallel (raw transfer)", curl, curl.best());
  series_row("wc -l on the files", wc, curl.best());
  series_row("library child process, whole", library, curl.best());
  // These keys are the ones child_library prints and must match them: operator[] on the map gives
  // 0 for an unknown key, without an error.
  for (const char* key : {"add_s", "connect_s", "download_s", "summary_s", "detail_s"}) {
    // The peak RSS until downloadData has returned, before any table is built.
    const std::string rss =
        std::string(key) == "download_s" ? fmt(lib["rss_download_kb"] / 1024, 1) : "";
    row(std::string("  ") + key, fmt(lib[key]), "", fmt(lib[key] / curl.best(), 1) + "x", rss);
  }
  for (const auto& [format, s] : tool) series_row("tool download " + format, s, curl.best());
  series_row("online child process, whole", online_run, curl.best());
  row("  Add x N and Connect (best)", fmt(online["online_add_connect_s"]), "", "", "");
  row("  ConnectOnline (best)", fmt(online["connect_online_s"]), "", "", "");
  row("  downloadOnlineData (best)", fmt(online["online_s"]), "", "", "");

  std::cout << "\nparse (in process, same data lines): " << fmt(mb / files["parse_s"], 0)
            << " MB/s, " << fmt(raw_rows / files["parse_s"] / 1e6, 2)
            << " M lines/s; wc -l: " << fmt(mb / wc.best(), 0)
            << " MB/s (process included); parse takes "
            << fmt(wc.best() > 0 ? files["parse_s"] / wc.best() : 0, 1) << "x the time of wc -l\n";
  std::cout << "library heap held after downloadData: " << fmt(lib["heap_download"] / 1e6, 1)
            << " MB = " << fmt(lib["heap_download"] / raw_rows, 0) << " B per raw row, "
            << fmt(lib["detail_rows"] > 0 ? lib["heap_download"] / lib["detail_rows"] : 0, 0)
            << " B per normalized row (the same heap divided by either count)\n";
  // Divides a byte sum by its row count and gives 0 when there are no rows, which avoids a
  // division by zero. 96000000 bytes over 2000000 rows print as 48.
  auto per_row = [&](const char* bytes, const char* rows) {
    return fmt(engine[rows] > 0 ? engine[bytes] / engine[rows] : 0, 0);
  };
  std::cout << "rows held by the engine: raw " << per_row("engine_raw_bytes", "engine_raw_rows")
            << " B per row (" << fmt(engine["engine_raw_bytes"] / 1e6, 1) << " MB), normalized "
            << per_row("engine_normalized_bytes", "engine_normalized_rows") << " B per row ("
            << fmt(engine["engine_normalized_bytes"] / 1e6, 1) << " MB)\n";
  // With dropped tables heap_tables no longer contains the detail rows, so a figure per detail row
  // would mean nothing.
  if (o.keep_tables) {
    std::cout << "detail and summary tables: " << fmt(lib["heap_tables"] / 1e6, 1) << " MB = "
              << fmt(lib["detail_rows"] > 0 ? lib["heap_tables"] / lib["detail_rows"] : 0, 0)
              << " B per detail row\n";
  }
  if (o.processing) processing_rates(c);
  // Only the folder made by this run is deleted, never one named with --work.
  if (o.work.empty()) fs::remove_all(work);
  return 0;
}

// Reads the options from left to right, and later ones win: "--two-year --with-tool" runs the
// tool, while the reverse order leaves it out, because --two-year sets four fields at once.
// Returns false for an unknown option or a value out of range.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the option's value. When nothing follows it gives "", which atoi turns into 0:
    // --inverters is then refused by the range check, while --repeat is raised to 1.
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--inverters")
      o.inverters = std::atoi(value().c_str());
    else if (a == "--days")
      o.days = std::atoi(value().c_str());
    else if (a == "--interval")
      o.interval = std::atoi(value().c_str());
    else if (a == "--clock")
      o.clock = value();
    else if (a == "--repeat")
      o.repeat = std::max(1, std::atoi(value().c_str()));
    else if (a == "--online-delay-ms")
      o.online_delay_ms = std::atoi(value().c_str());
    else if (a == "--two-year")
      o.days = kTwoYearDays, o.interval = kTwoYearInterval, o.tool = false, o.keep_tables = false;
    else if (a == "--with-tool")
      o.tool = true;
    else if (a == "--drop-tables")
      o.keep_tables = false;
    else if (a == "--no-tool")
      o.tool = false;
    else if (a == "--no-processing")
      o.processing = false;
    else if (a == "--work")
      o.work = value();
    else if (a == "--save")
      o.save = value();
    else
      return false;
  }
  // The limit of 64 inverters equals kParallel, so curl can fetch every log at the same time. Zero
  // days is accepted.
  return o.inverters >= 1 && o.inverters <= 64 && o.days >= 0 && o.interval >= 10;
}

}  // namespace

// The --child forms are tested first because parse_options would refuse them. They are how the
// benchmark calls itself, with arguments built in run_benchmark, so the two places must change
// together.
int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child-library") == 0) {
    return child_library(argv[2], std::strcmp(argv[3], "keep") == 0, argc >= 5 ? argv[4] : "");
  }
  if (argc == 3 && std::strcmp(argv[1], "--child-online") == 0) return child_online(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--child-engine") == 0) return child_engine(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "--child-parse") == 0) {
    // Everything after the option is a file path.
    return child_parse(std::vector<std::string>(argv + 2, argv + argc));
  }
  Options o;
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (help || !parse_options(argc, argv, o)) {
    std::cerr << "usage: download_bench [--inverters N] [--days D] [--interval S] [--clock "
                 "\"YYYY-MM-DD HH:MM:SS\"]\n"
                 "         [--repeat R] [--online-delay-ms MS] [--two-year] [--no-tool] "
                 "[--no-processing]\n"
                 "         [--with-tool] [--drop-tables]\n"
                 "         [--work DIR] [--save DIR]\n"
                 "--two-year: 731 days of 15-minute rows, without the tool (--with-tool adds it), "
                 "each detail table\ndropped once counted (--drop-tables)\n";
    // Help asked for is a success; a wrong command line gives 2, distinct from the 1 of a failed
    // measurement.
    return help ? 0 : 2;
  }
  // Resolves to the full path of the running program whatever argv[0] and the current folder are,
  // so that the child runs start this same executable.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return run_benchmark(o, self);
}
