/*
 * Carries out the steps that the commands share around their real work: options, inventory and
 * passwords, the driver's group, error lines, progress and output files. parse_command comes
 * first, because it sets the io.verbose that callers hand on to add_group and report_errors. The
 * loading and group functions print their own errors and return nullopt or false, while OutputFile
 * hands its error text back to the caller.
 */
#include "tools/cmd/tool_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/core/plain_errors.h"
#include "tools/core/shown_text.h"

namespace quor_tool {
namespace {

namespace qid = quor_inverter_driver;

// Redrawing the progress line more often than this only flickers.
constexpr std::int64_t kRedrawMs = 100;

// Uses the steady clock because only differences count here; a change of the system time must not
// freeze or hurry the progress line.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const OptionInfo kVerboseOption = {
    "verbose", "", "also show the library's console lines and its own error entries"};

std::optional<ParsedOptions> parse_command(const std::vector<std::string>& args,
                                           const std::string& synopsis,
                                           const std::string& description,
                                           const std::vector<OptionInfo>& options, ToolIo& io,
                                           int& exit_code) {
  ParsedOptions o = parse_options(args, options);
  // Help is tested before the error, so it wins when both are set.
  if (o.help) {
    print_usage(io.data, synopsis, description, options);
    exit_code = 0;
    return std::nullopt;
  }
  if (o.error) {
    io.err << "error: " << *o.error << " (see --help)\n";
    exit_code = kExitNothing;
    return std::nullopt;
  }
  io.verbose = o.has(kVerboseOption.name);
  return o;
}

std::optional<std::vector<InventoryEntry>> load_inventory(const std::string& path,
                                                          std::ostream& err) {
  Inventory inv = read_inventory(path);
  if (inv.error) {
    err << "error: inventory " << inv.error->text() << '\n';
    return std::nullopt;
  }
  if (auto e = resolve_passwords(inv.entries, path, [](const char* n) { return std::getenv(n); })) {
    err << "error: inventory " << e->text() << '\n';
    return std::nullopt;
  }
  // The explicit move is needed: a member of a local object is not moved by itself on return, and
  // the entries would be copied.
  return std::move(inv.entries);
}

void route_console_lines(qid::driver_core& driver, std::map<std::string, std::string> labels,
                         std::ostream& err, bool verbose) {
  if (!verbose) {
    // Installs a sink that does nothing, so that the lines are dropped here and not left to the
    // library.
    driver.setConsoleSink([](const std::string&, const std::string&) {});
    return;
  }
  // The sink owns its labels but holds err by reference, so err must outlive the driver's use of
  // the sink.
  driver.setConsoleSink(
      [&err, labels = std::move(labels)](const std::string& serial, const std::string& line) {
        auto it = labels.find(serial);
        err << (it == labels.end() ? printable(serial) : it->second) << ": " << printable(line)
            << std::endl;
      });
}

void report_errors(std::ostream& err, const std::vector<qid::DriverError>& errors,
                   const std::vector<InventoryEntry>& group, bool verbose) {
  for (const std::string& line : plain_errors(errors, group)) err << "error: " << line << '\n';
  if (verbose) print_errors(err, errors, "driver: ");
}

bool add_group(qid::driver_core& driver, const std::vector<InventoryEntry>& entries,
               std::ostream& err, bool verbose) {
  // The labels are complete and the sink is set before the first inverter is added, so lines
  // printed while adding are already labelled. When a serial number occurs twice, the later label
  // wins.
  std::map<std::string, std::string> labels;
  for (const InventoryEntry& e : entries) {
    labels[e.serial] = inverter_label(e.serial, e.host, e.online_port);
  }
  route_console_lines(driver, std::move(labels), err, verbose);
  for (const InventoryEntry& e : entries) {
    qid::InverterData d;
    d.host = e.host;
    d.http_port = e.web_port;
    d.online_port = e.online_port;
    d.addr = e.bus_address;
    d.user = e.user;
    d.passwd = e.password;
    d.serialnumber = e.serial;
    d.name = e.serial;
    // On a refusal the entries added before it stay in the group; the caller is expected to give
    // up.
    if (!driver.AddInverterToActualGroup(d)) {
      err << "error: inverter " << printable(e.serial) << " (line " << e.line << ") was refused\n";
      // Named after the refused entry, not after the one that came first with its address.
      report_errors(err, driver.GetErrors(), {e}, verbose);
      return false;
    }
  }
  return true;
}

// A count below the inverter's last one marks a new pass. With a at 10 and b at 5, an update of a
// to 3 starts pass 2 and clears both counts, while most_ still holds 10 and 5. An equal count is
// not a new pass.
void ProgressLine::update(const std::string& serial, std::int64_t lines) {
  auto it = lines_.find(serial);
  bool new_pass = it != lines_.end() && lines < it->second;
  if (new_pass) {
    ++pass_;
    lines_.clear();
  }
  lines_[serial] = lines;
  most_[serial] = std::max(most_[serial], lines);
  std::int64_t now = now_ms();
  // The first line and each new pass are drawn at once. Other updates within kRedrawMs are only
  // recorded, and a later drawing shows them.
  if (drawn_ && !new_pass && now - last_draw_ms_ < kRedrawMs) return;
  last_draw_ms_ = now;
  std::string line = "\rdownloading (pass " + std::to_string(pass_) + "):";
  for (const auto& [s, n] : lines_) line += " " + s + " " + std::to_string(n);
  // The carriage return goes back to the line's start and this escape erases to its end, so a
  // shorter line leaves no remains of a longer one.
  line += " lines\x1b[K";
  err_ << line << std::flush;
  drawn_ = true;
}

void ProgressLine::finish() {
  if (!drawn_) return;
  std::string line = "\rdownloaded:";
  for (const auto& [s, n] : most_) line += " " + s + " " + std::to_string(n);
  err_ << line << " lines\x1b[K\n" << std::flush;
  // Makes a second call, such as the destructor's after an explicit finish(), print nothing.
  drawn_ = false;
}

// A temp_ that is still set means that commit() did not succeed; the partial file is removed and
// the target keeps its old content.
OutputFile::~OutputFile() {
  if (!temp_.empty()) {
    out_.close();
    std::remove(temp_.c_str());
  }
}

bool OutputFile::open(const std::string& path, std::string& error) {
  path_ = path;
  struct stat st {};
  // A path that does not exist makes stat fail, so it counts as not direct and goes through the
  // temporary file.
  bool direct = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  std::string target = path;
  if (!direct) {
    temp_ = path + ".tmp." + std::to_string(getpid());
    target = temp_;
  }
  out_.open(target, std::ios::binary | std::ios::trunc);
  if (!out_) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    // Nothing was opened, so the destructor must find no file to remove.
    temp_.clear();
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string& error) {
  out_.flush();
  // Taken after the flush, which brings late write errors to light, and before the close.
  bool ok = static_cast<bool>(out_);
  out_.close();
  if (!ok) {
    error = "cannot write " + path_;
    return false;
  }
  if (temp_.empty()) return true;
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    // temp_ stays set on this path, so the destructor removes the temporary file.
    error = "cannot replace " + path_ + ": " + std::strerror(errno);
    return false;
  }
  temp_.clear();
  return true;
}

}  // namespace quor_tool
