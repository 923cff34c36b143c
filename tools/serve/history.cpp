/*
 * Reads stored history for threads that share one store connection, turning day records and rows
 * into per-day figures and chart points. Each read takes the mutex, asks for a usable store, which
 * may open it again, and reports a failed read so that a lost connection is dropped. Peak times of
 * complete days are remembered between calls and forgotten with the store they came from. Errors
 * come back as an empty optional with the text in the caller's string.
 */
#include "tools/serve/history.h"

#include <algorithm>
#include <tuple>

namespace quor_tool {
namespace {

// Peak times kept at most: about 1.6 MB, 400 days of 250 inverters.
constexpr std::size_t kMaxKnownPeaks = 100000;

}  // namespace

std::unique_ptr<ServeStore> ServeStore::open(const std::string& target, const std::string& plant,
                                             const StoreColumns& columns, std::string& error) {
  OpenedStore opened = open_store(target, plant, columns);
  if (!opened.store) {
    error = opened.error;
    return nullptr;
  }
  // Handing over the target is what lets a lost store be opened again later.
  return std::make_unique<ServeStore>(std::move(opened.store), target, plant, columns);
}

ServeStore::ServeStore(std::unique_ptr<Store> store, std::string target, std::string plant,
                       StoreColumns columns)
    : store_(std::move(store)),
      target_(std::move(target)),
      plant_(std::move(plant)),
      columns_(std::move(columns)) {}

// A wait already under way keeps its end, since next_attempt_ is not touched.
void ServeStore::set_reopen_pauses(std::chrono::milliseconds first,
                                   std::chrono::milliseconds longest) {
  std::lock_guard<std::mutex> lock(mutex_);
  first_pause_ = pause_ = first;
  longest_pause_ = longest;
}

// The pointer is good only while the caller holds the mutex, because a later call may drop the
// store.
Store* ServeStore::usable(std::string& error) {
  error.clear();
  // A file replaced under its name still reads as the old one: seen here, before any read.
  if (store_ && store_->lost()) {
    ++failures_;
    drop();
    lost_why_ = "the store's connection was lost";
  }
  if (store_) return store_.get();
  if (target_.empty()) {
    error = "store unavailable: " + lost_why_;
    return nullptr;
  }
  const Clock::time_point now = Clock::now();
  if (now < next_attempt_) {
    // Rounded up, so 200 ms left reads as 1 s and never as 0 s.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(next_attempt_ - now);
    error = "store unavailable: " + lost_why_ + "; next attempt in " +
            std::to_string(wait.count()) + " s";
    return nullptr;
  }
  OpenedStore opened = open_store(target_, plant_, columns_);
  if (!opened.store) {
    ++failures_;
    lost_why_ = opened.error;
    // With the default pauses, failed attempts in a row wait 2, 4, 8, 16, 32 and then 60 s, as 64
    // is capped.
    pause_ = std::min(pause_ * 2, longest_pause_);
    next_attempt_ = now + pause_;
    error = "store unavailable: " + opened.error;
    return nullptr;
  }
  store_ = std::move(opened.store);
  // The next loss starts again from the shortest pause.
  pause_ = first_pause_;
  return store_.get();
}

void ServeStore::drop() {
  store_.reset();
  // Another file or database may hold other days.
  known_peaks_.clear();
  known_count_ = 0;
}

void ServeStore::failed(const std::string& error) {
  ++failures_;
  // An error on a live connection is only counted; the store and its known peaks stay.
  if (!store_ || !store_->lost()) return;
  drop();
  lost_why_ = error;
  next_attempt_ = Clock::now() + pause_;
}

std::optional<std::vector<SerialDay>> ServeStore::days(std::int64_t from, std::int64_t to,
                                                       std::string& error) {
  // One lock spans both reads, so no other thread can drop the store between the records and their
  // peaks.
  std::lock_guard<std::mutex> lock(mutex_);
  Store* s = usable(error);
  if (!s) return std::nullopt;
  auto records = s->stored_days(from, to, error);
  if (!records) {
    failed(error);
    return std::nullopt;
  }
  // The group's days first, then each inverter's, each by day.
  std::stable_sort(records->begin(), records->end(), [](const StoredDay& a, const StoredDay& b) {
    // The summary flags are swapped between the sides so that true sorts first; serial and begin
    // ascend.
    return std::tie(b.summary, a.serial, a.begin) < std::tie(a.summary, b.serial, b.begin);
  });
  // Comes after the sort because peaks are matched to records by index.
  auto peaks = peak_times(*s, *records, error);
  if (!peaks) {
    failed(error);
    return std::nullopt;
  }
  std::vector<SerialDay> out;
  out.reserve(records->size());
  for (std::size_t i = 0; i < records->size(); ++i) {
    // The strings are moved out, so the records are spent after this loop.
    StoredDay& d = (*records)[i];
    out.push_back({std::move(d.serial), DayTotal{std::move(d.date), static_cast<int>(d.rows),
                                                 d.peak_power, (*peaks)[i], d.day_yield}});
  }
  return out;
}

std::optional<std::vector<std::int64_t>> ServeStore::peak_times(Store& s,
                                                                const std::vector<StoredDay>& days,
                                                                std::string& error) {
  std::vector<std::int64_t> out(days.size(), 0);
  std::vector<const StoredDay*> unknown;
  std::vector<std::size_t> where;  // of each unknown day in `days`
  for (std::size_t i = 0; i < days.size(); ++i) {
    const StoredDay& d = days[i];
    // An incomplete day can still gain rows, so its peak is read from the store every time.
    if (d.complete) {
      auto list = known_peaks_.find({d.summary, d.serial});
      if (list != known_peaks_.end()) {
        auto it = std::lower_bound(
            list->second.begin(), list->second.end(), d.begin,
            [](const KnownPeak& k, std::int64_t begin) { return k.begin < begin; });
        if (it != list->second.end() && it->begin == d.begin) {
          out[i] = it->time;
          continue;
        }
      }
    }
    unknown.push_back(&d);
    where.push_back(i);
  }
  if (unknown.empty()) return out;
  auto found = s.peak_times(unknown, error);
  if (!found) return std::nullopt;
  // Bounded: a store of many more days than a request spans starts over rather than grow.
  if (known_count_ + unknown.size() > kMaxKnownPeaks) {
    // Peaks found above are already copied to the result, so clearing loses none of them: 99,990
    // known and 20 unknown make 100,010, and only the 20 are considered for keeping.
    known_peaks_.clear();
    known_count_ = 0;
  }
  for (std::size_t k = 0; k < unknown.size(); ++k) {
    out[where[k]] = (*found)[k];
    const StoredDay& d = *unknown[k];
    if (!d.complete) continue;
    std::vector<KnownPeak>& list = known_peaks_[{d.summary, d.serial}];
    auto it =
        std::lower_bound(list.begin(), list.end(), d.begin,
                         [](const KnownPeak& p, std::int64_t begin) { return p.begin < begin; });
    // Inserting at the lower bound keeps the list ascending, which the binary search above relies
    // on.
    list.insert(it, {d.begin, (*found)[k]});
    ++known_count_;
  }
  return out;
}

std::optional<std::vector<ChartPoint>> ServeStore::group_series(std::int64_t from, std::int64_t to,
                                                                std::string& error) {
  // Takes no lock here: serial_rows locks the mutex, which is not recursive.
  auto rows = serial_rows(true, kGroupSerial, from, to, error);
  if (!rows) return std::nullopt;
  return chart_points(*rows);
}

std::optional<std::vector<Row>> ServeStore::inverter_rows(const std::string& serial,
                                                          std::int64_t from, std::int64_t to,
                                                          std::string& error) {
  return serial_rows(false, serial, from, to, error);
}

std::optional<std::vector<Row>> ServeStore::serial_rows(bool summary, const std::string& serial,
                                                        std::int64_t from, std::int64_t to,
                                                        std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store* s = usable(error);
  if (!s) return std::nullopt;
  auto rows = s->serial_rows(summary, serial, from, to, error);
  if (!rows) failed(error);
  return rows;
}

}  // namespace quor_tool
