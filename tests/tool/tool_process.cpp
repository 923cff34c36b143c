#include "tests/tool/tool_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern char** environ;

namespace quor_tool_test {
namespace {

using Clock = std::chrono::steady_clock;

int left_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         int stdout_fd)
    : ToolProcess(QUOR_TOOL_PATH, args, env, stdout_fd) {}

ToolProcess::ToolProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int stdout_fd) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      return x.substr(0, x.find('=')) == name;
    });
    if (!replaced) environment.push_back(entry);
  }
  for (const std::string& e : env) {
    if (e.find('=') != std::string::npos) environment.push_back(e);
  }
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : out_pipe[1],
                                   STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool ToolProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  int r = poll(fds, 2, timeout_ms);
  if (r <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? out_fd_ : err_fd_;
    if (n <= 0) {
      close(fd);
      fd = -1;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

void ToolProcess::reap(bool block) {
  if (pid_ <= 0 || exited_) return;
  int status = 0;
  if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) {
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

bool ToolProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (pump(left_ms(deadline)) && Clock::now() < deadline) {
  }
  // Both pipes closed: the child is exiting (or has handed them on, which the tool never does).
  while (!exited_ && Clock::now() < deadline) {
    reap(false);
    if (!exited_) usleep(1000);
  }
  reap(false);
  return exited_;
}

bool ToolProcess::wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) < lines) {
    if (Clock::now() >= deadline || !pump(left_ms(deadline))) return false;
  }
  return true;
}

void ToolProcess::send(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

ToolRun run_tool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::chrono::milliseconds timeout) {
  ToolProcess p(args, env);
  ToolRun r;
  if (!p.started() || !p.wait(timeout)) {
    r.err = "tool did not finish";
    return r;
  }
  r.exit_code = p.exit_code();
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace quor_tool_test
