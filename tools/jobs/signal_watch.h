#ifndef QUOR_TOOLS_JOBS_SIGNAL_WATCH_H_
#define QUOR_TOOLS_JOBS_SIGNAL_WATCH_H_

// SIGINT and SIGTERM as a stop request. The signals are blocked in every thread and taken by one
// watcher thread, so no library call is ever interrupted by them; the watcher sets the stop flag,
// wakes waiters and runs the stop action (for example a download's break request). A second signal
// ends the process at once.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace quor_tool {

class SignalWatch {
 public:
  // Must be constructed before any other thread starts, so that they inherit the blocked signals.
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool stop_requested() const { return stop_.load(); }
  // Runs on the watcher thread at the first signal; an empty action clears it.
  void set_stop_action(std::function<void()> action);
  // A stop request as from a signal, for example after standard output failed; the stop action
  // runs on the calling thread. Never ends the process.
  void request_stop();
  // Waits up to seconds; true when a stop was requested (at once if it already was).
  bool wait_for(double seconds);
  // Waits until a stop is requested.
  void wait();

 private:
  void run();
  // Wakes the waiters and runs the stop action.
  void stopped();

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::function<void()> action_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread thread_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_JOBS_SIGNAL_WATCH_H_
