#ifndef QUOR_TOOLS_SERVE_HISTORY_H_
#define QUOR_TOOLS_SERVE_HISTORY_H_

// What the service needs of the stored history: the newest stored instant, the days of a download
// with their completeness, and per-day figures and the group's series for the JSON API. Any store
// of `download --db` serves (an SQLite file or a PostgreSQL database); the HTTP threads and the
// download take turns on it.

#include <cstdint>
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

class ServeStore {
 public:
  // Opens the store that `target` names for the plant, as `download --db` does. nullptr and error
  // on failure.
  static std::unique_ptr<ServeStore> open(const std::string& target, const std::string& plant,
                                          const StoreColumns& columns, std::string& error);
  explicit ServeStore(std::unique_ptr<Store> store) : store_(std::move(store)) {}

  // unix_time of the newest stored group row; nullopt when there is none (error empty) or on a
  // read failure (error set).
  std::optional<std::int64_t> last_time(std::string& error);
  // Writes a download's rows by day in one transaction; stored complete days stay as they are.
  bool store(const std::vector<Row>& summary, const std::vector<Row>& detail,
             const DownloadOutcome& outcome, WriteSummary& written, std::string& error);
  // Per local day and serial number, the rows with from <= unix_time < to, ordered by serial
  // number (the group's first) and day.
  std::optional<std::vector<SerialDay>> days(std::int64_t from, std::int64_t to,
                                             std::string& error);
  // The group's sum rows with from <= unix_time < to, ascending.
  std::optional<std::vector<ChartPoint>> group_series(std::int64_t from, std::int64_t to,
                                                      std::string& error);

 private:
  std::mutex mutex_;
  std::unique_ptr<Store> store_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_HISTORY_H_
