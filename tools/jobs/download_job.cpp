#include "tools/jobs/download_job.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <sstream>
#include <thread>

#include "tools/core/civil_time.h"
#include "tools/core/plain_errors.h"
#include "tools/core/result_rows.h"
#include "tools/jobs/ordered_pool.h"

namespace quor_tool {
namespace {

namespace qid = quor_inverter_driver;

// Follows the download line by line: feeds the progress, and turns a stop request into a break
// of the download, noting in which pass it came. So the job knows whether the break cut the first
// download pass (rows may be missing), or came only in a repetition pass (which re-reads what the
// first one delivered) or after the last line (then nothing was broken).
class DownloadWatch {
 public:
  DownloadWatch(qid::driver_core& driver, SignalWatch& signals,
                const DownloadJob::Progress& progress)
      : driver_(driver), signals_(signals), progress_(progress) {
    driver_.setProgressCallback(
        [this](const std::string& serial, std::int64_t lines) { line(serial, lines); });
    // A connect or a wait on a silent inverter has no line to break after: the signal breaks it
    // at once.
    signals_.set_stop_action([this] { stop(); });
  }
  ~DownloadWatch() { stop_watching(); }
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  // Called before downloadData: the check pass of Connect is over.
  void download_starts() {
    downloading_ = true;
    pass_ = 0;
    lines_.clear();
    // A stop that came before the watch was set has no action that broke the download.
    if (signals_.stop_requested()) stop();
  }
  // True when a break ended the first download pass before its end.
  bool cut() const { return cut_.load(); }
  void stop_watching() {
    signals_.set_stop_action({});
    driver_.setProgressCallback({});
  }
  void stop() {
    if (downloading_.load() && pass_.load() == 0) cut_.store(true);
    driver_.BreakDownload();
  }

 private:
  void line(const std::string& serial, std::int64_t lines) {
    // Counts start again with every pass.
    auto it = lines_.find(serial);
    if (it != lines_.end() && lines <= it->second) {
      ++pass_;
      lines_.clear();
    }
    lines_[serial] = lines;
    if (progress_) progress_(serial, lines);
    // Each pass starts afresh: a stop is renewed at every line, so no later pass runs through.
    if (signals_.stop_requested()) stop();
  }

  qid::driver_core& driver_;
  SignalWatch& signals_;
  const DownloadJob::Progress& progress_;
  std::map<std::string, std::int64_t> lines_;
  // The signal thread reads these while the download thread writes them.
  std::atomic<int> pass_{0};
  std::atomic<bool> downloading_{false};
  std::atomic<bool> cut_{false};
};

// Rows of an inverter formatted as one piece of work; bounds the texts in flight.
constexpr std::size_t kRowsPerPart = 2048;

unsigned format_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1U, 8U);
}

// Streams the rows while the library still holds the download, each inverter's rows straight
// from its typed rows, to the text and the store alike. The texts are formatted in parts on a few
// threads and written in group order, and the store takes each inverter's rows in the same order
// on a thread of its own, so that neither waits for the other; a few parts and inverters in
// flight bound the memory.
void stream_rows(qid::driver_core& driver, const std::vector<InventoryEntry>& entries,
                 const DownloadPlan& plan, const DownloadSinks& sinks, DownloadResult& result,
                 std::ostream& err) {
  TextSink* text = sinks.text;
  StoredDownload* store = sinks.store;
  if (text) {
    SummaryRowTexts texts(text->writer().columns());
    const std::string group = kGroupSerial;
    for (const qid::SummaryRow& row : result.summary) {
      text->writer().write_values(texts.values(group, row));
    }
  }
  const unsigned threads = format_threads();
  const std::size_t window = 2 * static_cast<std::size_t>(threads);
  OrderedPool<std::string> format(text ? threads : 0);
  std::optional<OrderedPool<bool>> stored;
  if (store) {
    stored.emplace(1);
    stored->submit([store, &result] {
      store->add_summary(result.summary);
      return true;
    });
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const InventoryEntry& e = entries[k];
    auto typed = driver.DetailRows(e.serial);
    if (!typed) {
      err << "note: no rows from " << inverter_label(e.serial, e.host, e.web_port) << "\n";
      continue;
    }
    std::vector<qid::DetailRow>& rows = typed->rows;
    if (plan.keep_from) {
      std::erase_if(rows,
                    [&](const qid::DetailRow& row) { return row.timestamp < *plan.keep_from; });
    }
    if (rows.empty()) continue;
    if (k < result.reads.size()) {
      result.reads[k].rows = rows.size();
      result.reads[k].last = rows.back().timestamp;
    }
    ++result.inverters_with_rows;
    result.detail_rows += rows.size();
    // Shared by the formatting and the store; whichever is done last lets it go.
    auto held = std::make_shared<const std::vector<qid::DetailRow>>(std::move(rows));
    if (text) {
      // Parts of a bounded size, so that a long download's inverters do not each make one text.
      for (std::size_t from = 0; from < held->size(); from += kRowsPerPart) {
        const std::size_t to = std::min(held->size(), from + kRowsPerPart);
        while (format.pending() >= window) text->write_text(format.take());
        format.submit([text, &e, held, from, to] {
          return text->rows_text(e.serial, std::span(*held).subspan(from, to - from));
        });
      }
    }
    if (stored) {
      // The store takes an inverter's rows whole (it writes them by days); it is slower than the
      // formatting, so one waiting inverter keeps it busy.
      while (stored->pending() >= 2) stored->take();
      stored->submit([store, &e, held] {
        store->add_detail(e.serial, *held);
        return true;
      });
    }
  }
  while (format.pending() > 0) text->write_text(format.take());
  while (stored && stored->pending() > 0) stored->take();
}

}  // namespace

RowWriter& TextSink::writer() {
  if (!writer_) writer_ = make_writer(format_, out_, columns_);
  return *writer_;
}

void TextSink::write_text(const std::string& text) {
  writer();  // the header before the first rows
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string TextSink::rows_text(const std::string& serial,
                                std::span<const qid::DetailRow> rows) const {
  std::ostringstream text;
  DetailRowTexts texts(columns_);
  std::unique_ptr<RowWriter> out = make_writer(format_, text, columns_, false);
  for (const qid::DetailRow& row : rows) out->write_values(texts.values(serial, row));
  return std::move(text).str();
}

void TextSink::finish() {
  writer();
  out_.flush();
}

DownloadJob::DownloadJob(qid::driver_core& driver, const std::vector<InventoryEntry>& entries,
                         SignalWatch& signals, Progress progress, int max_time)
    : driver_(driver),
      entries_(entries),
      signals_(signals),
      progress_(std::move(progress)),
      deadline_(std::make_unique<Deadline>(max_time, [&driver] { driver.BreakDownload(); })) {}

DownloadJob::~DownloadJob() {
  deadline_->cancel();  // before the engine can go away
}

DownloadJob::Connected DownloadJob::connect() {
  DownloadWatch watch(driver_, signals_, progress_);
  if (signals_.stop_requested()) watch.stop();
  const bool connected = driver_.Connect();
  // The break ended the check pass; the download would start afresh and ignore it.
  if (deadline_->expired()) return Connected::kRanOut;
  if (signals_.stop_requested()) return Connected::kStopped;
  return connected ? Connected::kYes : Connected::kNoAnswer;
}

DownloadResult DownloadJob::download(const DownloadPlan& plan) {
  DownloadResult result;
  DownloadWatch watch(driver_, signals_, progress_);
  result.started = static_cast<std::int64_t>(std::time(nullptr));
  driver_.ClearErrors();
  watch.download_starts();
  bool delivered = false;
  if (plan.read_from) {
    delivered = driver_.downloadData(unix_to_civil(*plan.read_from));
  } else {
    delivered = driver_.downloadData();
  }
  deadline_->cancel();
  watch.stop_watching();  // no break may reach the engine from now on
  result.ran_out = deadline_->expired();
  result.cut = watch.cut();
  result.errors = driver_.GetErrors();
  for (const InventoryEntry& e : entries_) {
    result.reads.push_back(InverterRead{driver_.LogReadToEnd(e.serial).value_or(false)});
  }
  // Complete: every answer was read to its end without an error, whenever a stop came.
  result.complete = delivered && result.errors.empty() && !result.cut && !result.ran_out;

  result.summary = driver_.SummaryRows().value_or(std::vector<qid::SummaryRow>{});
  if (plan.keep_from) {
    std::erase_if(result.summary,
                  [&](const qid::SummaryRow& row) { return row.timestamp < *plan.keep_from; });
  }
  return result;
}

void DownloadJob::stream(const DownloadPlan& plan, const DownloadSinks& sinks,
                         DownloadResult& result, std::ostream& err) {
  if (sinks.store) {
    // An inverter without rows has no days, so every serial number may count as delivered.
    std::vector<std::string> serials;
    for (const InventoryEntry& e : entries_) serials.push_back(e.serial);
    sinks.store->set_outcome(
        outcome_of(entries_, serials, result.errors, result.complete, result.started, plan.since));
  }
  stream_rows(driver_, entries_, plan, sinks, result, err);
}

DownloadPlan continuing_plan(const std::map<std::string, std::int64_t>& newest_days,
                             const std::vector<InventoryEntry>& entries) {
  std::optional<std::int64_t> oldest;
  for (const InventoryEntry& e : entries) {
    auto it = newest_days.find(e.serial);
    if (it == newest_days.end()) return {};
    oldest = oldest ? std::min(*oldest, it->second) : it->second;
  }
  if (!oldest) return {};
  const IncrementalStart start = incremental_start(*oldest);
  DownloadPlan plan;
  plan.read_from = start.read_from;
  plan.keep_from = start.keep_from;
  plan.since = start.keep_from;
  return plan;
}

}  // namespace quor_tool
