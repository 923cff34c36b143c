#ifndef QUOR_TOOLS_JOBS_DOWNLOAD_JOB_H_
#define QUOR_TOOLS_JOBS_DOWNLOAD_JOB_H_

// One log download of the group into any set of sinks: the rows as CSV, JSON lines or Influx
// text, a store, and the group's sum rows for whoever wants them (the chart). The rows are
// streamed from the library's typed rows while it still holds the download, an inverter at a
// time, so that a long log is never held as texts. Used by `download` and by `serve`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/inventory.h"
#include "tools/core/rows.h"
#include "tools/jobs/deadline.h"
#include "tools/jobs/signal_watch.h"
#include "tools/output/row_writers.h"
#include "tools/store/stored_download.h"

namespace quor_tool {

// What to download.
struct DownloadPlan {
  // The library reads from this instant on (its whole local day: the day yields start at
  // midnight); none: the whole log.
  std::optional<std::int64_t> read_from;
  // Rows before this instant are left out.
  std::optional<std::int64_t> keep_from;
  // Days before this instant were not asked for: they count as cut off in the store.
  std::optional<std::int64_t> since;
};

// The rows as text: every row, the group's first, in the writer's columns. The header comes with
// the first row, so that a download without rows writes nothing unless finish() is called.
class TextSink {
 public:
  TextSink(OutputFormat format, std::ostream& out, const std::vector<Column>& columns)
      : format_(format), out_(out), columns_(columns) {}

  RowWriter& writer();
  // Rows written by a writer of the same format and columns without a header.
  void write_text(const std::string& text);
  // One inverter's rows as this sink writes them, without the header; safe on any thread.
  std::string rows_text(const std::string& serial,
                        std::span<const quor_inverter_driver::DetailRow> rows) const;
  // The header alone when no row came; flushes.
  void finish();

 private:
  OutputFormat format_;
  std::ostream& out_;
  const std::vector<Column>& columns_;
  std::unique_ptr<RowWriter> writer_;
};

// Where the rows go. Every sink is optional.
struct DownloadSinks {
  TextSink* text = nullptr;
  // The store, opened before any inverter was contacted.
  StoredDownload* store = nullptr;
};

// What a download read of one inverter's log.
struct InverterRead {
  bool to_end = false;    // the log was read to its end
  std::size_t rows = 0;   // its rows from the plan's keep_from on
  std::int64_t last = 0;  // the unix time of the newest of them
};

// What a download did.
struct DownloadResult {
  std::int64_t started = 0;  // unix time
  // Every answer was read to its end without an error, and nothing was broken off.
  bool complete = false;
  bool cut = false;      // a stop ended the first download pass before its end
  bool ran_out = false;  // max_time ended it
  std::vector<quor_inverter_driver::DriverError> errors;
  std::vector<quor_inverter_driver::SummaryRow> summary;  // the group's sums from keep_from on
  std::size_t detail_rows = 0;
  int inverters_with_rows = 0;
  std::vector<InverterRead> reads;  // in group order, the rows counted by stream()
  std::size_t rows() const { return summary.size() + detail_rows; }
};

// The rule for "broken off": a stop (signal, deadline) breaks the download at once, connect
// waits and silent inverters included, and counts as a break only when it cut the first pass,
// which delivers the rows; a stop in a repetition pass, which reads the same rows again, or after
// the last line cuts nothing.
class DownloadJob {
 public:
  using Progress = std::function<void(const std::string& serial, std::int64_t lines)>;

  // The group is already in the driver. `progress` (may be empty) sees every line count;
  // `max_time` (seconds, 0: none) bounds the job from now on, as curl's --max-time does.
  DownloadJob(quor_inverter_driver::driver_core& driver, const std::vector<InventoryEntry>& entries,
              SignalWatch& signals, Progress progress = {}, int max_time = 0);
  ~DownloadJob();
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;

  // The check pass over the group (Connect).
  enum class Connected { kYes, kNoAnswer, kStopped, kRanOut };
  Connected connect();

  // Downloads; the errors stay in the driver's list too. The rows stay in the driver for
  // stream().
  DownloadResult download(const DownloadPlan& plan);
  // Streams the download's rows into the sinks (the store's transaction is left open for
  // StoredDownload::finish); counts them in `result`. `err` takes the notes about inverters
  // without rows.
  void stream(const DownloadPlan& plan, const DownloadSinks& sinks, DownloadResult& result,
              std::ostream& err);

 private:
  quor_inverter_driver::driver_core& driver_;
  const std::vector<InventoryEntry>& entries_;
  SignalWatch& signals_;
  Progress progress_;
  std::unique_ptr<Deadline> deadline_;
};

// Where a download that continues the stored history starts: at the local midnight of the day
// before the oldest of the inverters' newest stored days (the normalization places a day's first
// rows on the grid only after a row before them), keeping the rows from that day on; so an
// inverter that missed downloads is filled from its own log. An inverter of the group with no
// stored day at all, or no stored day anywhere: the whole log (an empty plan).
DownloadPlan continuing_plan(const std::map<std::string, std::int64_t>& newest_days,
                             const std::vector<InventoryEntry>& entries);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_JOBS_DOWNLOAD_JOB_H_
