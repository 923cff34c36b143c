#ifndef QUOR_TOOLS_JOBS_DEADLINE_H_
#define QUOR_TOOLS_JOBS_DEADLINE_H_

// A bound on the wall time of a whole operation, like curl's --max-time: when it runs out, a
// watcher thread runs the expiry action, and runs it again every few milliseconds until the
// deadline is destroyed, so that a break request cannot fall between two download passes and be
// lost.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quor_tool {

class Deadline {
 public:
  // No seconds (0 or less): never expires, and no thread is started.
  Deadline(double seconds, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return expired_.load(); }
  // Stops the watcher: once this returns, the expiry action runs no more. Idempotent.
  void cancel();

 private:
  void run(double seconds);

  std::function<void()> on_expiry_;
  std::atomic<bool> expired_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_JOBS_DEADLINE_H_
