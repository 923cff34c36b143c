/*
 * Turns the result of a download into rows in a store and judges which serials came through in
 * full. A caller runs StoredDownload::open first, since it saves the target, plant and columns
 * that write needs, then passes write the rows with a DownloadOutcome such as outcome_of builds.
 */
#include "tools/stored_download.h"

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
  // An error with an empty host cannot be pinned to one entry, so a single one leaves
  // complete_serials empty.
  bool unaddressed =
      std::any_of(errors.begin(), errors.end(), [](const auto& e) { return e.host.empty(); });
  for (const InventoryEntry& e : entries) {
    if (unaddressed) break;
    if (std::find(delivered_serials.begin(), delivered_serials.end(), e.serial) ==
        delivered_serials.end()) {
      continue;
    }
    // Errors are matched by exact text, so this spacing must equal that in the error's host: host
    // "inv1" with port 80 gives "inv1 - 80".
    const std::string web = e.host + " - " + std::to_string(e.web_port);
    const std::string online = e.host + " - " + std::to_string(e.online_port);
    bool named = std::any_of(errors.begin(), errors.end(),
                             [&](const auto& x) { return x.host == web || x.host == online; });
    if (!named) out.complete_serials.push_back(e.serial);
  }
  return out;
}

IncrementalStart incremental_start(std::int64_t newest) {
  const LocalDay day = local_day_of(newest);
  // For a newest time at 14:00 on the 10th, local time, this gives the start of the 9th and the
  // start of the 10th.
  return {shift_days(day, -1).begin, day.begin};
}

std::string default_plant_name(const std::string& inventory_path) {
  return std::filesystem::path(inventory_path).stem().string();
}

bool StoredDownload::open(const std::string& target, const std::string& plant,
                          const StoreColumns& columns, std::ostream& err) {
  target_ = target;
  plant_ = plant;
  columns_ = columns;
  OpenedStore opened = open_store(target, plant, columns);
  if (opened.store) {
    store_ = std::move(opened.store);
    return true;
  }
  // A busy store still counts as success: store_ stays empty, which makes write open it again.
  if (opened.busy) {
    err << "note: " << opened.error << "; trying again after the download\n";
    return true;
  }
  err << "error: " << opened.error << "\n";
  return false;
}

bool StoredDownload::write(std::vector<Row> summary, std::vector<Row> detail,
                           const DownloadOutcome& outcome, std::ostream& err) {
  if (!store_) {
    OpenedStore opened = open_store(target_, plant_, columns_);
    if (!opened.store) {
      err << "error: " << opened.error << " (the rows went to the other outputs only)\n";
      return false;
    }
    store_ = std::move(opened.store);
  }
  WriteSummary done;
  std::string error;
  if (!store_->write(split_into_days(std::move(summary), std::move(detail), outcome), done,
                     error)) {
    err << "error: " << error << " (the database keeps its earlier rows)\n";
    return false;
  }
  err << "stored: " << done.rows_written << " rows of " << done.days_written << " days";
  if (done.days_kept > 0) err << ", " << done.days_kept << " stored days kept as they were";
  err << "\n";
  return true;
}

}  // namespace quor_tool
