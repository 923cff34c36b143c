/*
 * Ignores its arguments, writes one error line and returns kExitNothing.
 */
#include "tools/commands.h"

namespace quor_tool {

int run_simulate(const std::vector<std::string>&, ToolIo& io) {
  io.err << "error: not built yet\n";
  return kExitNothing;
}

}  // namespace quor_tool
