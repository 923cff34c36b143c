#ifndef QUOR_TOOLS_SERVE_HISTORY_H_
#define QUOR_TOOLS_SERVE_HISTORY_H_

// What the service's JSON API reads of the stored history: per-day figures and the group's series
// of a day. Any store of `download --db` serves (an SQLite file or a PostgreSQL database); the
// HTTP threads take turns on its connection, which is opened again after a pause when it is lost.
// The downloads write through a store of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/result_rows.h"
#include "tools/store/store.h"
#include "tools/output/svg_chart.h"

namespace quor_tool {

// One local day of one serial number ("group" for the sums).
struct SerialDay {
  std::string serial;
  DayTotal day;
};

// The most days one /api/days request may span: a year with a month to spare on either side.
inline constexpr int kMaxDaysPerRequest = 400;

// The pause after a lost connection, and the longest one after failed attempts to open the store
// again: a restarted server is back soon, one that stays down is not asked more than once a minute.
inline constexpr std::chrono::milliseconds kFirstReopenPause{1000};
inline constexpr std::chrono::milliseconds kLongestReopenPause{60000};

class ServeStore {
 public:
  // Opens the store that `target` names for the plant, as `download --db` does. nullptr and error
  // on failure.
  static std::unique_ptr<ServeStore> open(const std::string& target, const std::string& plant,
                                          const StoreColumns& columns, std::string& error);
  // A store that cannot be opened again once its connection is lost.
  explicit ServeStore(std::unique_ptr<Store> store) : store_(std::move(store)) {}
  ServeStore(std::unique_ptr<Store> store, std::string target, std::string plant,
             StoreColumns columns);

  // Per stored local day that begins in [from, to) and serial number, its figures from the
  // day's record and the time of its peak, ordered by serial number (the group's first) and day.
  std::optional<std::vector<SerialDay>> days(std::int64_t from, std::int64_t to,
                                             std::string& error);
  // The group's sum rows with from <= unix_time < to, ascending.
  std::optional<std::vector<ChartPoint>> group_series(std::int64_t from, std::int64_t to,
                                                      std::string& error);
  // One inverter's detail rows with from <= unix_time < to, ascending, as the store gives them.
  std::optional<std::vector<Row>> inverter_rows(const std::string& serial, std::int64_t from,
                                                std::int64_t to, std::string& error);

  // Failed reads and writes, lost connections and failed attempts to open the store again, since
  // the start (calls refused during a pause do not count).
  std::int64_t failures() const { return failures_.load(); }

  // When a call finds the connection lost (the server restarted, the file replaced), the store is
  // dropped, and calls fail until the pause has passed; then one opens it again. Each failed
  // attempt doubles the pause, up to `longest`.
  void set_reopen_pauses(std::chrono::milliseconds first, std::chrono::milliseconds longest);

 private:
  using Clock = std::chrono::steady_clock;

  // The open store, opened again when it was lost and the pause is over; nullptr with error set
  // otherwise. Called with the mutex held.
  Store* usable(std::string& error);
  // The rows of one serial number through the open store; counts a failure. Takes the mutex.
  std::optional<std::vector<Row>> serial_rows(bool summary, const std::string& serial,
                                              std::int64_t from, std::int64_t to,
                                              std::string& error);
  // Counts a failed call, and drops the store when its connection is lost. Mutex held.
  void failed(const std::string& error);
  // Closes the store and forgets what was read from it. Mutex held.
  void drop();

  // The peak times of complete days (which are never rewritten), so that a day's rows are read
  // for its peak once; per record and serial number, by the day's begin, ascending.
  struct KnownPeak {
    std::int64_t begin = 0;
    std::int64_t time = 0;
  };
  using PeakKey = std::pair<bool, std::string>;  // summary, serial number
  // The peak times of `days`, from the known ones and the store. Mutex held.
  std::optional<std::vector<std::int64_t>> peak_times(Store& s, const std::vector<StoredDay>& days,
                                                      std::string& error);

  std::mutex mutex_;
  std::unique_ptr<Store> store_;
  std::map<PeakKey, std::vector<KnownPeak>> known_peaks_;
  std::size_t known_count_ = 0;
  std::string target_;  // empty: not opened by open(), so not opened again
  std::string plant_;
  StoreColumns columns_;
  std::string lost_why_;  // why the store is dropped
  std::chrono::milliseconds first_pause_ = kFirstReopenPause;
  std::chrono::milliseconds longest_pause_ = kLongestReopenPause;
  std::chrono::milliseconds pause_ = kFirstReopenPause;
  Clock::time_point next_attempt_{};
  std::atomic<std::int64_t> failures_{0};
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_HISTORY_H_
