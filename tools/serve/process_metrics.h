#ifndef QUOR_TOOLS_SERVE_PROCESS_METRICS_H_
#define QUOR_TOOLS_SERVE_PROCESS_METRICS_H_

// The service process's own figures under Prometheus' standard names, read from /proc/self.

#include <optional>

namespace quor_tool {

struct ProcessFigures {
  std::optional<double> cpu_seconds;  // user and system time
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
  std::optional<double> start_time_seconds;  // unix time
};

// What can be read now; a figure that cannot be read stays absent.
ProcessFigures read_process_figures();

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_PROCESS_METRICS_H_
