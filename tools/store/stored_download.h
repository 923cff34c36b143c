#ifndef QUOR_TOOLS_STORE_STORED_DOWNLOAD_H_
#define QUOR_TOOLS_STORE_STORED_DOWNLOAD_H_

// The database side of `download`: the store is opened and checked before any inverter is
// contacted, so that a refused or unusable database costs nothing, and a PostgreSQL connection is
// let go again until the download's days are written, after the other outputs, so that a
// database that stays locked does not cost them and a slow download holds no connection.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/inventory.h"
#include "tools/store/store.h"

namespace quor_tool {

// The completeness of a download per inverter: an inverter is complete when it delivered its log
// and no error names its address, and none names no address at all; `all_complete` when the
// whole download was (nothing broken off, no error).
DownloadOutcome outcome_of(const std::vector<InventoryEntry>& entries,
                           const std::vector<std::string>& delivered_serials,
                           const std::vector<quor_inverter_driver::DriverError>& errors,
                           bool all_complete, std::int64_t started,
                           std::optional<std::int64_t> since);

// Where an incremental download after the newest stored row (at `newest`) starts: the library
// reads from the local midnight of the day before that row's day, because the normalization
// places a day's first rows on the grid only after a row before them, and the rows from the
// midnight of the row's own day on are kept, so that the day yields of that day count from its
// start.
struct IncrementalStart {
  std::int64_t read_from = 0;
  std::int64_t keep_from = 0;
};
IncrementalStart incremental_start(std::int64_t newest);

// The plant name when --plant is not given: the inventory's file name without its extension.
std::string default_plant_name(const std::string& inventory_path);

// How long a busy PostgreSQL server is tried again without --max-time: at the start, and for the
// write.
inline constexpr int kBusyRetrySeconds[2] = {10, 30};

// Writes one download as it comes, in one transaction: the group's sums, then each inverter's
// rows, which are read straight from the library's typed rows.
class StoredDownload {
 public:
  // The run's --max-time (0: none), before open(): a PostgreSQL server that is busy or cannot be
  // reached is tried again with a growing pause, at the start for a quarter of it and for the
  // write until it ends. Its answers are due by the same times (the write's at least a quarter
  // of it after the write begins); one that stays silent is left. Without it only a busy server
  // is tried again (kBusyRetrySeconds), and its answers are waited for.
  void set_max_time(int seconds) { max_time_ = seconds; }

  // Opens the store. False, with the reason printed, when the database is refused or cannot be
  // used; a database held by another writer, or a PostgreSQL server that cannot be reached, is
  // only noted and tried again at the first rows.
  bool open(const std::string& target, const std::string& plant, const StoreColumns& columns,
            std::ostream& err);
  // The same with the texts handed back: the reason of a refusal in `error`, a store tried again
  // later in `note`.
  bool open(const std::string& target, const std::string& plant, const StoreColumns& columns,
            std::string& error, std::string& note);
  // Per inverter, the begin of its newest stored day (see Store::newest_days).
  std::optional<std::map<std::string, std::int64_t>> newest_days(std::string& error);
  // The outcome that decides the completeness of the days; before the rows.
  void set_outcome(const DownloadOutcome& outcome) { outcome_ = outcome; }
  // The group's sums are written at finish(), once every inverter's newest row is known (the
  // group's days are followed only when every inverter's are); they must stay until then.
  void add_summary(std::span<const quor_inverter_driver::SummaryRow> summary);
  void add_detail(const std::string& serial, std::span<const quor_inverter_driver::DetailRow> rows);
  // Writes the group's days and commits what was added; false with the reason printed (then
  // nothing of it is kept).
  bool finish(std::ostream& err);
  // What finish() wrote, and why it failed.
  const WriteSummary& written() const { return done_; }
  const std::string& failure() const { return failure_; }

 private:
  // The store, opened now if it was not at open(); nullptr with error set.
  Store* store(std::string& error);
  void add(const std::vector<DayRows>& days);

  ConnectRetry retry(bool writing) const;

  int max_time_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<std::map<std::string, std::int64_t>> newest_;  // read at open()
  std::string target_;
  std::string plant_;
  StoreColumns columns_;
  std::unique_ptr<Store> store_;
  DownloadOutcome outcome_;
  std::span<const quor_inverter_driver::SummaryRow> summary_;  // written at finish()
  bool writing_ = false;                                       // the transaction is open
  std::string failure_;  // the message of a failed write; the rest is dropped
  WriteSummary done_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_STORE_STORED_DOWNLOAD_H_
