#ifndef QUOR_TOOLS_SERVE_STORE_H_
#define QUOR_TOOLS_SERVE_STORE_H_

// What the service needs of the row database: the newest stored instant per serial number, upserts
// of downloaded rows, and per-day figures for the JSON API. Writes go through RowStore (the tables
// of `download --db`); reads use a connection of their own, so that the HTTP threads never wait
// for a download's transaction.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/results.h"
#include "tools/row_store.h"
#include "tools/svg_chart.h"

struct sqlite3;

namespace quor_tool {

// One local day of one serial number ("group" for the sums).
struct SerialDay {
  std::string serial;
  DayTotal day;
};

class ServeStore {
 public:
  // Opens or creates the database with the tables of `download --db`. nullptr and error on
  // failure.
  static std::unique_ptr<ServeStore> open(const std::string& path,
                                          const std::vector<Column>& summary_values,
                                          const std::vector<Column>& detail_values,
                                          std::string& error);
  ServeStore(std::unique_ptr<RowStore> rows, sqlite3* reader);
  ~ServeStore();
  ServeStore(const ServeStore&) = delete;
  ServeStore& operator=(const ServeStore&) = delete;

  // The newest stored unix_time of every serial number; nullopt on a read failure.
  std::optional<std::map<std::string, std::int64_t>> last_times(std::string& error);
  // Upserts rows in one transaction (see RowStore::store).
  bool store(const std::vector<Row>& rows, std::string& error);
  // Per local day and serial number, the rows with from <= unix_time < to, ordered by serial
  // number (the group's first) and day.
  std::optional<std::vector<SerialDay>> days(std::int64_t from, std::int64_t to,
                                             std::string& error);
  // The group's sum rows with from <= unix_time < to, ascending.
  std::optional<std::vector<ChartPoint>> group_series(std::int64_t from, std::int64_t to,
                                                      std::string& error);

 private:
  std::mutex write_mutex_;
  std::unique_ptr<RowStore> rows_;
  std::mutex read_mutex_;
  sqlite3* reader_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_STORE_H_
