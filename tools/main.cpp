// quor-inverter: downloads, stores and watches a group of inverters, and runs a simulated plant.

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/cmd/commands.h"
#include "tools/output/data_output.h"
#include "tools/jobs/signal_watch.h"
#include "tools/store/store.h"

namespace {

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>&, quor_tool::ToolIo&);
  const char* summary;
};

constexpr Command kCommands[] = {
    {"demo", quor_tool::run_demo,
     "run a simulated plant on loopback and show what the driver reads"},
    {"download", quor_tool::run_download,
     "download the logs of an inventory as CSV, JSON or Influx"},
    {"online", quor_tool::run_online, "poll the momentary values of an inventory"},
    {"simulate", quor_tool::run_simulate, "run simulated inverters on loopback ports"},
    {"describe", quor_tool::run_describe, "print the column descriptions of the result tables"},
    {"serve", quor_tool::run_serve, "poll, download on a schedule and serve a dashboard"},
    {"health", quor_tool::run_health, "look for faults in the stored history of a plant"},
};

void usage(std::ostream& out) {
  out << "usage: quor-inverter COMMAND [OPTIONS]\n\ncommands:\n";
  for (const Command& c : kCommands) {
    out << "  " << c.name << std::string(10 - std::string(c.name).size(), ' ') << c.summary << "\n";
  }
  out << "\n'quor-inverter COMMAND --help' describes a command's options.\n";
}

}  // namespace

// Standard output carries only data; a write that fails there ends the command with exit code 2.
int main(int argc, char** argv) {
  // A closed pipe shows as EPIPE on the write instead of ending the process unannounced.
  signal(SIGPIPE, SIG_IGN);
  // Past the file size limit (ulimit -f) a write fails with EFBIG and is reported like any other
  // write failure, instead of the process ending without a word.
  signal(SIGXFSZ, SIG_IGN);
  quor_tool::set_up_sqlite();
  quor_tool::SignalWatch signals;
  quor_tool::DataOutput out(STDOUT_FILENO, [&signals] { signals.request_stop(); });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    if (args.empty()) {
      usage(std::cerr);
      return quor_tool::kExitNothing;
    }
    usage(out.stream());
    return quor_tool::exit_code_after_output(out, 0, std::cerr);
  }
  quor_tool::ToolIo io{out.stream(), std::cerr, signals};
  for (const Command& c : kCommands) {
    if (args[0] == c.name) {
      int code = c.run({args.begin() + 1, args.end()}, io);
      return quor_tool::exit_code_after_output(out, code, std::cerr);
    }
  }
  std::cerr << "error: unknown command '" << args[0] << "'\n";
  usage(std::cerr);
  return quor_tool::kExitNothing;
}
