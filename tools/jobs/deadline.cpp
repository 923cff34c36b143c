/*
 * A watcher thread sleeps on a condition variable until cancel() sets done_ or the time runs out;
 * only the second way out marks the deadline expired and starts the repeated action.
 */
#include "tools/jobs/deadline.h"

#include <chrono>

namespace quor_tool {
namespace {

constexpr auto kRepeat = std::chrono::milliseconds(50);

}  // namespace

Deadline::Deadline(double seconds, std::function<void()> on_expiry)
    : on_expiry_(std::move(on_expiry)) {
  if (seconds > 0) thread_ = std::thread([this, seconds] { run(seconds); });
}

Deadline::~Deadline() {
  cancel();
}

void Deadline::cancel() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Deadline::run(double seconds) {
  std::unique_lock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  if (cv_.wait_until(lock, until, [this] { return done_; })) return;
  expired_.store(true);
  do {
    // Runs with mutex_ held, so cancel() waits out a running action, and the action must not call
    // it.
    if (on_expiry_) on_expiry_();
  } while (!cv_.wait_for(lock, kRepeat, [this] { return done_; }));
}

}  // namespace quor_tool
