#ifndef QUOR_TOOLS_CMD_TOOL_SUPPORT_H_
#define QUOR_TOOLS_CMD_TOOL_SUPPORT_H_

// Pieces the subcommands share: loading the inventory into a driver, progress on a terminal, and
// output files that appear only when complete.

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/core/inventory.h"

namespace quor_tool {

// --verbose, for the commands that talk to inverters (see ToolIo::verbose).
extern const OptionInfo kVerboseOption;

// The start of a subcommand: parses its options, answers --help and refuses bad options, and
// sets io.verbose from --verbose. Returns nullopt when the command is already done; `exit_code`
// then holds its exit code.
std::optional<ParsedOptions> parse_command(const std::vector<std::string>& args,
                                           const std::string& synopsis,
                                           const std::string& description,
                                           const std::vector<OptionInfo>& options, ToolIo& io,
                                           int& exit_code);

// Reads the inventory and its passwords; prints the reason and returns nullopt on failure.
std::optional<std::vector<InventoryEntry>> load_inventory(const std::string& path,
                                                          std::ostream& err);

// Adds every entry to the driver; false (with the library's errors printed) when one is refused.
// The library's console lines go to err, each naming its inverter and online port, when verbose
// is set, and nowhere otherwise: standard output carries only data.
bool add_group(quor_inverter_driver::driver_core& driver,
               const std::vector<InventoryEntry>& entries, std::ostream& err, bool verbose = false);

// Console lines to err as "LABEL: line" (label by serial number) when verbose, else dropped.
void route_console_lines(quor_inverter_driver::driver_core& driver,
                         std::map<std::string, std::string> labels, std::ostream& err,
                         bool verbose);

// The plain lines of the errors ("error: SERIAL (HOST:PORT): ..."), and with verbose also the
// library's own entries as they are ("driver: ...").
void report_errors(std::ostream& err, const std::vector<quor_inverter_driver::DriverError>& errors,
                   const std::vector<InventoryEntry>& group, bool verbose);

// Prints, on one terminal line of err, how many lines each inverter has delivered. The driver
// counts per pass and repeats passes, so a count that starts again begins a new pass; the end line
// shows the most lines each inverter delivered in one pass.
class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& err) : err_(err) {}
  ~ProgressLine() { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void update(const std::string& serial, std::int64_t lines);
  void finish();

 private:
  std::ostream& err_;
  std::map<std::string, std::int64_t> lines_;
  std::map<std::string, std::int64_t> most_;
  int pass_ = 1;
  std::int64_t last_draw_ms_ = 0;
  bool drawn_ = false;
};

// A file that replaces its target only on commit(); a target that is no regular file (a terminal,
// /dev/null, a pipe) is written directly.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  bool open(const std::string& path, std::string& error);
  std::ostream& stream() { return out_; }
  bool commit(std::string& error);

 private:
  std::string path_;
  std::string temp_;
  std::ofstream out_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CMD_TOOL_SUPPORT_H_
