#include "tools/serve/history.h"

#include <algorithm>

namespace quor_tool {

std::unique_ptr<ServeStore> ServeStore::open(const std::string& target, const std::string& plant,
                                             const StoreColumns& columns, std::string& error) {
  OpenedStore opened = open_store(target, plant, columns);
  if (!opened.store) {
    error = opened.error;
    return nullptr;
  }
  return std::make_unique<ServeStore>(std::move(opened.store));
}

std::optional<std::int64_t> ServeStore::last_time(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_->last_row_time(error);
}

bool ServeStore::store(const std::vector<Row>& summary, const std::vector<Row>& detail,
                       const DownloadOutcome& outcome, WriteSummary& written, std::string& error) {
  const std::vector<DayRows> days = split_into_days(summary, detail, outcome);
  std::lock_guard<std::mutex> lock(mutex_);
  return store_->write(days, written, error);
}

std::optional<std::vector<SerialDay>> ServeStore::days(std::int64_t from, std::int64_t to,
                                                       std::string& error) {
  std::vector<SerialDay> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (bool summary : {true, false}) {
    auto rows = store_->rows(summary, from, to, error);
    if (!rows) return std::nullopt;
    // The rows come by serial number and time: one run of rows per serial number.
    auto begin = rows->begin();
    while (begin != rows->end()) {
      const std::string serial = (*begin)[kSerialKey];
      auto end = std::find_if(begin, rows->end(),
                              [&](const Row& r) { return r.at(kSerialKey) != serial; });
      for (DayTotal& d : day_totals(std::vector<Row>(begin, end))) {
        out.push_back({serial, std::move(d)});
      }
      begin = end;
    }
  }
  return out;
}

std::optional<std::vector<ChartPoint>> ServeStore::group_series(std::int64_t from, std::int64_t to,
                                                                std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto rows = store_->rows(true, from, to, error);
  if (!rows) return std::nullopt;
  return chart_points(*rows);
}

}  // namespace quor_tool
