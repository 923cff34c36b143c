#ifndef QUOR_TOOLS_JOBS_ORDERED_POOL_H_
#define QUOR_TOOLS_JOBS_ORDERED_POOL_H_

// Jobs run on a few worker threads, their results taken back in the order the jobs were given.
// With one thread the jobs also run one after the other in that order. The caller bounds the work
// in flight by taking results back (pending()) before it submits more.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quor_tool {

template <class T>
class OrderedPool {
 public:
  explicit OrderedPool(unsigned threads) {
    try {
      for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        threads_.emplace_back([this] { work(); });
      }
    } catch (...) {
      stop();
      throw;
    }
  }
  // Jobs not yet started are dropped; running ones end first.
  ~OrderedPool() { stop(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  void submit(std::function<T()> job) {
    {
      std::lock_guard lock(mutex_);
      slots_.push_back(Slot{std::move(job), std::nullopt, nullptr, false});
      ++submitted_;
    }
    work_ready_.notify_one();
  }

  // Submitted and not yet taken back.
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

  // The result of the oldest job not taken back, once it is done; what the job threw is thrown
  // here, on the caller's thread. Only when pending() > 0.
  T take() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return slots_.front().done; });
    Slot s = std::move(slots_.front());
    slots_.pop_front();
    lock.unlock();
    if (s.error) std::rethrow_exception(s.error);
    return std::move(*s.result);
  }

 private:
  struct Slot {
    std::function<T()> job;
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stopping_ || started_ < submitted_; });
      if (stopping_) return;
      // A deque keeps its elements in place while others are added or taken at the ends, and a
      // slot is taken only when it is done.
      Slot& s = slots_[slots_.size() - (submitted_ - started_)];
      ++started_;
      std::function<T()> job = std::move(s.job);
      lock.unlock();
      try {
        s.result.emplace(job());
      } catch (...) {
        s.error = std::current_exception();
      }
      job = nullptr;  // what the job holds goes now, not when its result is taken
      lock.lock();
      s.done = true;
      done_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable done_;
  std::deque<Slot> slots_;  // submitted, not taken back, oldest first
  std::size_t submitted_ = 0;
  std::size_t started_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_JOBS_ORDERED_POOL_H_
