#ifndef QUOR_TOOLS_CMD_COMMANDS_H_
#define QUOR_TOOLS_CMD_COMMANDS_H_

// The subcommands of quor-inverter. Each returns the process exit code.

#include <ostream>
#include <string>
#include <vector>

#include "tools/core/exit_codes.h"

namespace quor_tool {

class SignalWatch;

// data: standard output, which carries only data; err: standard error. verbose (--verbose): err
// also shows the library's console lines and its own error entries beside the plain ones.
struct ToolIo {
  std::ostream& data;
  std::ostream& err;
  SignalWatch& signals;
  bool verbose = false;
};

int run_demo(const std::vector<std::string>& args, ToolIo& io);
int run_download(const std::vector<std::string>& args, ToolIo& io);
int run_online(const std::vector<std::string>& args, ToolIo& io);
int run_simulate(const std::vector<std::string>& args, ToolIo& io);
int run_describe(const std::vector<std::string>& args, ToolIo& io);
int run_serve(const std::vector<std::string>& args, ToolIo& io);
int run_health(const std::vector<std::string>& args, ToolIo& io);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CMD_COMMANDS_H_
