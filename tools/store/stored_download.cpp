/*
 * Carries one download's rows into the store inside a single transaction. The store is tried once
 * up front and, if it is only busy or unreachable, again when days have to be written. Inverter
 * rows are split into days and written as they are added, while the group's sums are held as a
 * view until the end, because their completeness depends on the newest row of every inverter. The
 * outcome must be set before the first rows. The first failure is kept, and turns later additions
 * into no-ops until it is reported at the end.
 */
#include "tools/store/stored_download.h"

#include <algorithm>
#include <filesystem>

namespace quor_tool {

DownloadOutcome outcome_of(const std::vector<InventoryEntry>& entries,
                           const std::vector<std::string>& delivered_serials,
                           const std::vector<quor_inverter_driver::DriverError>& errors,
                           bool all_complete, std::int64_t started,
                           std::optional<std::int64_t> since) {
  DownloadOutcome out;
  out.now = started;
  out.since = since;
  out.all_complete = all_complete && errors.empty();
  // An error without a host could concern any inverter, so a single one leaves complete_serials
  // empty.
  bool unaddressed =
      std::any_of(errors.begin(), errors.end(), [](const auto& e) { return e.host.empty(); });
  for (const InventoryEntry& e : entries) {
    if (unaddressed) break;
    if (std::find(delivered_serials.begin(), delivered_serials.end(), e.serial) ==
        delivered_serials.end()) {
      continue;
    }
    // Errors are matched against the exact text "host - port": host inv1 with web port 80 gives
    // "inv1 - 80". An error on either of the two ports keeps the inverter out of complete_serials.
    const std::string web = e.host + " - " + std::to_string(e.web_port);
    const std::string online = e.host + " - " + std::to_string(e.online_port);
    bool named = std::any_of(errors.begin(), errors.end(),
                             [&](const auto& x) { return x.host == web || x.host == online; });
    if (!named) out.complete_serials.push_back(e.serial);
  }
  return out;
}

// For a newest row at 14:00 on 10 May, reading starts at local midnight of 9 May and rows are kept
// from local midnight of 10 May.
IncrementalStart incremental_start(std::int64_t newest) {
  const LocalDay day = local_day_of(newest);
  return {shift_days(day, -1).begin, day.begin};
}

std::string default_plant_name(const std::string& inventory_path) {
  return std::filesystem::path(inventory_path).stem().string();
}

bool StoredDownload::open(const std::string& target, const std::string& plant,
                          const StoreColumns& columns, std::ostream& err) {
  std::string error;
  std::string note;
  const bool ok = open(target, plant, columns, error, note);
  if (!note.empty()) err << "note: " << note << "\n";
  if (!ok) err << "error: " << error << "\n";
  return ok;
}

bool StoredDownload::open(const std::string& target, const std::string& plant,
                          const StoreColumns& columns, std::string& error, std::string& note) {
  target_ = target;
  plant_ = plant;
  columns_ = columns;
  OpenedStore opened = open_store(target, plant, columns, retry(false));
  if (opened.store) {
    store_ = std::move(opened.store);
    note = store_->take_note();
    // Read now for an incremental download, which needs them before any inverter is contacted.
    std::string ignored;
    // A failure here does not fail the open: newest_ stays empty, and newest_days() then asks the
    // store again and reports the error itself.
    newest_ = store_->newest_days(ignored);
    store_->release();
    return true;
  }
  // A PostgreSQL server that cannot be reached (down, or refusing the login) is like a locked
  // file: the download still goes to the other outputs and the store is tried again at its rows.
  // A refused URI or a foreign database is refused before any inverter is contacted.
  constexpr std::string_view kConnectFailed = "cannot open database ";
  // Tests for a prefix, so this text must stay the same as the start of the message that
  // open_store() gives for a failed connection; otherwise an unreachable server ends the run as a
  // refusal.
  const bool unreachable = is_postgres_target(target) && opened.error.rfind(kConnectFailed, 0) == 0;
  if (opened.busy || unreachable) {
    // Success is returned with store_ still null; store() opens it on the next use.
    note = opened.error + "; trying again after the download";
    return true;
  }
  error = opened.error;
  return false;
}

ConnectRetry StoredDownload::retry(bool writing) const {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ConnectRetry r;
  r.unreachable = max_time_ > 0;
  // With max_time_ 600, opening is tried until 150 s after started_ and writing until 600 s after
  // it. Without a limit the time counts from this call: 10 s for opening, 30 s for writing.
  r.until = max_time_ > 0 ? started_ + milliseconds(max_time_ * (writing ? 1000 : 250))
                          : std::chrono::steady_clock::now() + seconds(kBusyRetrySeconds[writing]);
  // The server's answers are due by then too; the write after a download that used the whole
  // time still gets a quarter of it.
  if (max_time_ > 0) {
    // If a write with max_time_ 600 begins 590 s after started_, its deadline becomes 740 s, not
    // 600 s.
    r.deadline =
        writing
            ? std::max(r.until, std::chrono::steady_clock::now() + milliseconds(max_time_ * 250))
            : r.until;
  }
  return r;
}

// Uses the longer writing retry even when newest_days() is the caller, since the first attempt was
// already made in open().
Store* StoredDownload::store(std::string& error) {
  if (!store_) {
    OpenedStore opened = open_store(target_, plant_, columns_, retry(true));
    if (!opened.store) {
      error = opened.error;
      return nullptr;
    }
    store_ = std::move(opened.store);
  }
  return store_.get();
}

std::optional<std::map<std::string, std::int64_t>> StoredDownload::newest_days(std::string& error) {
  if (newest_) return newest_;
  Store* s = store(error);
  if (s == nullptr) return std::nullopt;
  return s->newest_days(error);
}

void StoredDownload::add_summary(std::span<const quor_inverter_driver::SummaryRow> summary) {
  summary_ = summary;
}

void StoredDownload::add_detail(const std::string& serial,
                                std::span<const quor_inverter_driver::DetailRow> rows) {
  // Rows ascend, so the last one is the newest. It is recorded before the split and stays in
  // outcome_, where finish() needs it for the group's days.
  if (!rows.empty()) outcome_.newest_rows[serial] = rows.back().timestamp;
  add(split_into_days(serial, rows, outcome_));
}

void StoredDownload::add(const std::vector<DayRows>& days) {
  if (days.empty() || !failure_.empty()) return;
  std::string error;
  if (store(error) == nullptr) {
    failure_ = error + " (the rows went to the other outputs only)";
    return;
  }
  if (!writing_) store_->retry_connecting(retry(true));
  // The transaction begins with the first non-empty batch, and writing_ keeps later batches from
  // beginning another. If a later batch fails, the rollback also discards the batches before it.
  if ((!writing_ && !store_->begin(error)) || !store_->write_days(days, done_, error)) {
    store_->rollback();
    failure_ = error + " (the database keeps its earlier rows)";
    return;
  }
  writing_ = true;
}

bool StoredDownload::finish(std::ostream& err) {
  add(split_into_days(summary_, outcome_));
  summary_ = {};
  std::string error;
  // Commits only when a transaction was begun and nothing failed; a download without days reports
  // 0 rows and succeeds.
  if (failure_.empty() && writing_ && !store_->commit(error)) {
    store_->rollback();
    failure_ = error + (store_->commit_unanswered()
                            ? " (whether the database stored them is not known; the next run "
                              "writes them again)"
                            : " (the database keeps its earlier rows)");
  }
  writing_ = false;
  // The store can still be null here, when it could not be opened or no days came.
  if (store_) {
    if (const std::string note = store_->take_note(); !note.empty())
      err << "note: " << note << "\n";
  }
  if (!failure_.empty()) {
    err << "error: " << failure_ << "\n";
    return false;
  }
  err << "stored: " << done_.rows_written << " rows of " << done_.days_written << " days";
  if (done_.days_kept > 0) err << ", " << done_.days_kept << " stored days kept as they were";
  err << "\n";
  return true;
}

}  // namespace quor_tool
