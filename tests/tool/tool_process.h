#ifndef QUOR_TESTS_TOOL_TOOL_PROCESS_H_
#define QUOR_TESTS_TOOL_TOOL_PROCESS_H_

// Runs quor-inverter as a child process with its standard output and error captured.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quor_tool_test {

class ToolProcess {
 public:
  // Starts the tool with args; env entries NAME=VALUE are added to (or replace in) the
  // environment, an entry NAME alone removes the variable. A stdout_fd of 0 or more becomes the
  // child's standard output instead of the captured pipe.
  ToolProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
              int stdout_fd = -1);
  // The same for another program (an absolute path).
  ToolProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, int stdout_fd = -1);
  // Ends a child that is still running (SIGKILL) and reaps it.
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Reads output until the child has exited; false when it is still running after timeout.
  bool wait(std::chrono::milliseconds timeout);
  // Reads output until standard output holds at least `lines` line ends.
  bool wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout);
  void send(int sig);

  int exit_code() const { return exit_code_; }  // -1 while running or when killed by a signal
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll over both pipes; false when nothing more can come.
  bool pump(int timeout_ms);
  void reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int exit_code_ = -1;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

// Runs the tool to its end (at most `timeout`).
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace quor_tool_test

#endif  // QUOR_TESTS_TOOL_TOOL_PROCESS_H_
