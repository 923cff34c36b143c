/*
 * Turns the first signal or request_stop call into a set flag, one byte in a pipe and a call of
 * the action. The byte is never read back, so the pipe stays readable and wakes every thread in
 * wait_for, not just one. The flag is set before the byte is written, so a woken waiter sees it.
 */
#include "tools/jobs/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace quor_tool {
namespace {

// Ends the watcher thread; never sent by anyone else in a normal run.
constexpr int kQuitSignal = SIGUSR2;
constexpr int kExitOnSecondSignal = 130;

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kQuitSignal);
  return set;
}

}  // namespace

SignalWatch::SignalWatch() {
  sigset_t set = watched();
  // Comes before the thread starts, which inherits the mask: sigwait needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
  thread_ = std::thread([this] { run(); });
}

SignalWatch::~SignalWatch() {
  pthread_kill(thread_.native_handle(), kQuitSignal);
  // Joined before the pipe is closed, so that run() cannot write to a closed descriptor.
  thread_.join();
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
}

void SignalWatch::run() {
  sigset_t set = watched();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == kQuitSignal) return;
    // After request_stop the flag is already set, so even the first signal exits here.
    if (stop_.exchange(true)) _exit(kExitOnSecondSignal);
    stopped();
  }
}

void SignalWatch::stopped() {
  if (wake_write_ >= 0) {
    char byte = 1;
    ssize_t ignored = write(wake_write_, &byte, 1);
    (void)ignored;
  }
  // Held while the action runs: the action must not call set_stop_action, which would deadlock,
  // and a call that clears the action returns only once a running one has ended.
  std::lock_guard<std::mutex> lock(mutex_);
  if (action_) action_();
}

void SignalWatch::request_stop() {
  if (!stop_.exchange(true)) stopped();
}

void SignalWatch::set_stop_action(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  action_ = std::move(action);
}

bool SignalWatch::wait_for(double seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(std::llround(seconds * 1000)));
  while (!stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{wake_read_, POLLIN, 0};
    int r = poll(&p, wake_read_ >= 0 ? 1 : 0, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return stop_requested();
  }
  return true;
}

void SignalWatch::wait() {
  while (!wait_for(3600)) {
  }
}

}  // namespace quor_tool
