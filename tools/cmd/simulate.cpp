/*
 * Runs a simulated plant in the foreground until a signal arrives. The repeatable --fault options
 * are taken out of the arguments first, the rest are parsed and range-checked, and all of it is
 * gathered in a PlantOptions before the plant starts. The plant's inventory then goes to standard
 * output and, if asked for, to a ports file whose appearance tells a waiting script that the
 * servers listen. After the signal the plant stops and the ports file is removed.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "sim/plant.h"
#include "tools/core/civil_time.h"
#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/jobs/signal_watch.h"
#include "tools/cmd/tool_support.h"

namespace quor_tool {
namespace {

// These bounds are repeated as plain numbers in the option texts and error messages below, which
// must be changed along with them.
constexpr long kMaxInverters = 64;
constexpr long kMaxDays = 731;
constexpr long kMinInterval = 10;
constexpr long kMaxInterval = 3600;
constexpr long kMaxOnlineDelayMs = 60000;
// One constant names both the variable read here and the password source written to the inventory,
// so the two cannot drift apart.
constexpr const char* kPasswordVariable = "QUOR_SIM_PASSWORD";
constexpr const char* kDefaultPassword = "demo";

const std::vector<OptionInfo> kOptions = {
    {"inverters", "N", "number of simulated inverters, 1..64 (default 4)"},
    {"ports-file", "PATH", "write an inventory of the servers here once they all listen"},
    {"days", "D", "full days of logs before today, 0..731 (default 3)"},
    {"interval", "S", "seconds between log rows, 10..3600 (default: 300, 600, 300, 900 in turn)"},
    {"clock", "\"YYYY-MM-DD HH:MM:SS\"|@SECONDS",
     "the simulated clock stands at this local time (or Unix time): logs and online values\n"
     "never change, two runs serve the same bytes (default: the running clock)"},
    {"online-delay-ms", "MS", "every online answer is sent this much later, 0..60000 (default 0)"},
    {"unreachable", "K", "the last K inverters never complete a connection (switched off)"},
    {"fault", "N:KIND[=VALUE][@-D]",
     "inverter N (from 1) has a fault from local midnight D days before today (default: the\n"
     "whole log); repeatable. KIND: dead-input=K (DC input K gives 0 A, 0 W), derate=F (power,\n"
     "currents and yields times F), off (no rows, no online answer), trip=HH:MM-HH:MM (no\n"
     "production in that window each day, a FAIL event and its fault code), frozen (every row\n"
     "repeats the last one's values), clock=+S (the inverter's clock jumps S seconds)"},
};

constexpr const char* kDescription =
    "Runs simulated inverters on loopback (127.0.0.1): each has a web server with its log file\n"
    "and an online protocol server. Prints the inventory of the servers on standard output and\n"
    "writes it to --ports-file (complete, with password_source env:QUOR_SIM_PASSWORD) once every\n"
    "server listens; the file is removed again at the end. The simulated inverters accept the\n"
    "user pv and the password from QUOR_SIM_PASSWORD (\"demo\" when unset). Runs until SIGINT or\n"
    "SIGTERM.";

// "@SECONDS" or a local calendar time.
std::optional<std::int64_t> parse_clock(const std::string& text) {
  // The count runs from 0 to the largest 32-bit signed value, 2147483647: "@86400" gives 86400,
  // while "@-1" lies below the range.
  if (!text.empty() && text[0] == '@') {
    auto seconds = parse_count(text.substr(1), 0, std::numeric_limits<std::int32_t>::max());
    if (!seconds) return std::nullopt;
    return static_cast<std::int64_t>(*seconds);
  }
  const std::optional<CivilTime> civil = parse_civil_time(text);
  if (!civil) return std::nullopt;
  // A well-formed calendar text can still name no real moment, as in the hour skipped when summer
  // time begins, so the conversion is a step of its own after the parsing.
  return local_to_unix(*civil);
}

// Puts the text in place in one step. The process id in the temporary name keeps two runs with the
// same target apart: "ports" written by process 42 goes through "ports.tmp.42".
bool write_ports_file(const std::string& path, const std::string& text, std::string& error) {
  // Written beside the target and renamed, so that a waiting reader never sees half a file.
  std::string temp = path + ".tmp." + std::to_string(getpid());
  {
    // The inner block ends the stream's life, so the file is closed before it is renamed.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Buffered text may fail only when it reaches the disk; flushing first lets the test below see
    // that. A failed open shows up in the same test.
    out.flush();
    if (!out) {
      error = "cannot write " + temp;
      std::remove(temp.c_str());
      return false;
    }
  }
  // The temporary file lies in the target's directory, so the rename stays on one file system and
  // replaces an older file whole.
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot create " + path;
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Takes every --fault out of args (the option may repeat, which parse_command refuses).
std::optional<std::vector<quor_sim::PlantFault>> take_faults(std::vector<std::string>& args,
                                                             std::ostream& err) {
  static const std::string kName = "--fault";
  std::vector<quor_sim::PlantFault> faults;
  std::vector<std::string> rest;
  // Splits the arguments into faults and the rest: "--fault 1:off --days 2" yields one fault and
  // leaves "--days 2".
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::optional<std::string> text;
    // A final --fault without a value matches neither form, stays in the rest and is left for
    // parse_command to judge.
    if (args[i] == kName && i + 1 < args.size()) {
      // Moving i past the value keeps it from being read as an argument of its own.
      text = args[++i];
    } else if (args[i].rfind(kName + "=", 0) == 0) {
      // Cuts the name and the equals sign, 8 characters: "--fault=2:derate=0.5" leaves
      // "2:derate=0.5", whose own equals sign is untouched.
      text = args[i].substr(kName.size() + 1);
    }
    if (!text) {
      rest.push_back(args[i]);
      continue;
    }
    std::string error;
    std::optional<quor_sim::PlantFault> f = quor_sim::parse_fault(*text, error);
    if (!f) {
      err << "error: --fault " << *text << ": " << error << "\n";
      return std::nullopt;
    }
    faults.push_back(*f);
  }
  // Assigned only after each fault has parsed, so on an error the caller's arguments are
  // unchanged.
  args = std::move(rest);
  return faults;
}

}  // namespace

int run_simulate(const std::vector<std::string>& command_args, ToolIo& io) {
  std::vector<std::string> args = command_args;
  // Runs before parse_command, so a malformed fault is reported even when --help is also given.
  // The fault entry in kOptions still supplies its usage text.
  const std::optional<std::vector<quor_sim::PlantFault>> faults = take_faults(args, io.err);
  if (!faults) return kExitNothing;
  int exit_code = 0;
  const std::optional<ParsedOptions> parsed = parse_command(
      args, "quor-inverter simulate [OPTIONS]", kDescription, kOptions, io, exit_code);
  if (!parsed) return exit_code;
  const ParsedOptions& o = *parsed;
  auto inverters = parse_count(o.get("inverters", "4"), 1, kMaxInverters);
  auto days = parse_count(o.get("days", "3"), 0, kMaxDays);
  if (!inverters || !days) {
    io.err << "error: " << (!inverters ? "--inverters must be 1..64" : "--days must be 0..731")
           << "\n";
    return kExitNothing;
  }
  // The upper bound is the inverter count just parsed, so with 4 inverters 0..4 is accepted and
  // all of them may be unreachable.
  auto unreachable = parse_count(o.get("unreachable", "0"), 0, *inverters);
  if (!unreachable) {
    io.err << "error: --unreachable must be 0..the number of inverters\n";
    return kExitNothing;
  }
  std::optional<long> interval;
  if (o.has("interval")) {
    interval = parse_count(o.get("interval"), kMinInterval, kMaxInterval);
    if (!interval) {
      io.err << "error: --interval must be 10..3600 seconds\n";
      return kExitNothing;
    }
  }
  std::optional<std::int64_t> clock;
  if (o.has("clock")) {
    clock = parse_clock(o.get("clock"));
    if (!clock) {
      io.err << "error: --clock must be \"YYYY-MM-DD HH:MM:SS\" (an existing local time) or "
                "@SECONDS\n";
      return kExitNothing;
    }
  }
  const auto delay = parse_count(o.get("online-delay-ms", "0"), 0, kMaxOnlineDelayMs);
  if (!delay) {
    io.err << "error: --online-delay-ms must be 0..60000\n";
    return kExitNothing;
  }
  // Possible only now that the count is known: 5:off is refused when there are 4 inverters.
  for (const quor_sim::PlantFault& f : *faults) {
    if (f.inverter > *inverters) {
      io.err << "error: --fault names inverter " << f.inverter << " of " << *inverters << "\n";
      return kExitNothing;
    }
  }
  // Further down an empty path means that no file is wanted, so an option given with an empty
  // value has to be caught here.
  if (o.has("ports-file") && o.get("ports-file").empty()) {
    io.err << "error: --ports-file needs a path\n";
    return kExitNothing;
  }
  quor_sim::PlantOptions options;
  options.inverters = static_cast<int>(*inverters);
  options.days = static_cast<int>(*days);
  options.unreachable = static_cast<int>(*unreachable);
  // 0 stands for "no --interval given". It cannot clash with a real value, since those start at
  // kMinInterval, 10.
  options.log_period_s = static_cast<int>(interval.value_or(0));
  options.fixed_clock = clock;
  options.online_delay = std::chrono::milliseconds(*delay);
  options.faults = *faults;
  const char* password = std::getenv(kPasswordVariable);
  // Only an unset variable gives the default; a variable set to an empty text is used as it is.
  options.password = password ? password : kDefaultPassword;

  quor_sim::Plant plant(options);
  if (!plant.start()) {
    io.err << "error: the simulated inverters cannot listen on 127.0.0.1\n";
    return kExitNothing;
  }
  // The inventory carries the variable's name and not the password, so the printed text does not
  // reveal it.
  std::string inventory = plant.inventory(std::string("env:") + kPasswordVariable);
  io.data << inventory << std::flush;
  std::string ports_file = o.get("ports-file");
  if (!ports_file.empty()) {
    std::string error;
    if (!write_ports_file(ports_file, inventory, error)) {
      io.err << "error: " << error << "\n";
      return kExitNothing;
    }
  }
  io.err << "simulating " << options.inverters << " inverters on 127.0.0.1; Ctrl-C stops\n";
  io.signals.wait();
  plant.stop();
  // Removed after the servers have stopped, so that no later reader takes the file for a running
  // plant.
  if (!ports_file.empty()) std::remove(ports_file.c_str());
  io.err << "stopped\n";
  return 0;
}

}  // namespace quor_tool
