// quor-inverter: downloads, stores and watches a group of inverters, and runs a simulated plant.

#include <iostream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/signal_watch.h"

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
};

void usage(std::ostream& out) {
  out << "usage: quor-inverter COMMAND [OPTIONS]\n\ncommands:\n";
  for (const Command& c : kCommands) {
    out << "  " << c.name << std::string(10 - std::string(c.name).size(), ' ') << c.summary << "\n";
  }
  out << "\n'quor-inverter COMMAND --help' describes a command's options.\n";
}

// Standard output carries only data: the library writes its console lines to std::cout, so that
// buffer goes to standard error for the whole run and data go through their own stream.
class StdoutForData {
 public:
  StdoutForData() : data_buf_(std::cout.rdbuf()), data_(data_buf_) {
    std::cout.rdbuf(std::cerr.rdbuf());
  }
  ~StdoutForData() {
    data_.flush();
    std::cout.rdbuf(data_buf_);
  }
  StdoutForData(const StdoutForData&) = delete;
  StdoutForData& operator=(const StdoutForData&) = delete;
  std::ostream& data() { return data_; }

 private:
  std::streambuf* data_buf_;
  std::ostream data_;
};

}  // namespace

int main(int argc, char** argv) {
  quor_tool::SignalWatch signals;
  StdoutForData out;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    usage(args.empty() ? std::cerr : out.data());
    return args.empty() ? quor_tool::kExitNothing : 0;
  }
  quor_tool::ToolIo io{out.data(), std::cerr, signals};
  for (const Command& c : kCommands) {
    if (args[0] == c.name) return c.run({args.begin() + 1, args.end()}, io);
  }
  std::cerr << "error: unknown command '" << args[0] << "'\n";
  usage(std::cerr);
  return quor_tool::kExitNothing;
}
