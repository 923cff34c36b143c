/*
 * Keeps the service's row database behind two SQLite connections to one file: rows are written
 * through RowStore and read back through a read-only handle. Each side has its own mutex, so reads
 * take turns with each other but not with store(). The read methods pass their SQL and a row
 * callback to query(), and when it fails they return nullopt and drop what they had gathered.
 */
#include "tools/serve_store.h"

#include <sqlite3.h>

#include <functional>

namespace quor_tool {
namespace {

// A read that meets a lock of the writing connection is retried by SQLite for up to 2 s; without
// this it would fail at once as busy.
constexpr int kBusyTimeoutMs = 2000;

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Runs sql with two integer parameters and hands every result row to each_row.
bool query(sqlite3* db, const std::string& sql, std::int64_t a, std::int64_t b,
           const std::function<void(sqlite3_stmt*)>& each_row, std::string& error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    error = std::string("cannot read database: ") + sqlite3_errmsg(db);
    sqlite3_finalize(raw);
    return false;
  }
  Statement s(raw);
  int count = sqlite3_bind_parameter_count(raw);
  if (count >= 1) sqlite3_bind_int64(raw, 1, a);
  if (count >= 2) sqlite3_bind_int64(raw, 2, b);
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) each_row(raw);
  // The loop also ends on an error, when each_row may already have seen some rows; only
  // SQLITE_DONE means the result is whole.
  if (rc != SQLITE_DONE) {
    error = std::string("cannot read database: ") + sqlite3_errmsg(db);
    return false;
  }
  return true;
}

std::string text_column(sqlite3_stmt* s, int i) {
  // SQL NULL comes back as a null pointer, from which no std::string may be built. The text is
  // copied because SQLite's pointer lasts only until the next step.
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? reinterpret_cast<const char*>(t) : std::string();
}

}  // namespace

std::unique_ptr<ServeStore> ServeStore::open(const std::string& path,
                                             const std::vector<Column>& summary_values,
                                             const std::vector<Column>& detail_values,
                                             std::string& error) {
  // This goes first because the read-only handle below cannot create a missing file.
  std::unique_ptr<RowStore> rows = RowStore::open(path, summary_values, detail_values, error);
  if (!rows) return nullptr;
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed
    // after it is read.
    error =
        "cannot read database " + path + ": " + (reader ? sqlite3_errmsg(reader) : "out of memory");
    sqlite3_close(reader);
    return nullptr;
  }
  sqlite3_busy_timeout(reader, kBusyTimeoutMs);
  return std::make_unique<ServeStore>(std::move(rows), reader);
}

ServeStore::ServeStore(std::unique_ptr<RowStore> rows, sqlite3* reader)
    : rows_(std::move(rows)), reader_(reader) {}

ServeStore::~ServeStore() {
  sqlite3_close(reader_);
}

std::optional<std::map<std::string, std::int64_t>> ServeStore::last_times(std::string& error) {
  std::map<std::string, std::int64_t> last;
  std::lock_guard<std::mutex> lock(read_mutex_);
  for (const char* table : {kSummaryTable, kDetailTable}) {
    std::string sql = std::string("SELECT serialnumber, MAX(unix_time) FROM ") + table +
                      " GROUP BY serialnumber;";
    auto row = [&](sqlite3_stmt* s) {
      std::int64_t t = sqlite3_column_int64(s, 1);
      auto [it, added] = last.emplace(text_column(s, 0), t);
      // A serial number found in both tables keeps the later instant: 1000 from one and 1300 from
      // the other give 1300.
      if (!added && t > it->second) it->second = t;
    };
    if (!query(reader_, sql, 0, 0, row, error)) return std::nullopt;
  }
  return last;
}

bool ServeStore::store(const std::vector<Row>& rows, std::string& error) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return rows_->store(rows, error);
}

std::optional<std::vector<SerialDay>> ServeStore::days(std::int64_t from, std::int64_t to,
                                                       std::string& error) {
  std::vector<SerialDay> out;
  std::lock_guard<std::mutex> lock(read_mutex_);
  for (const char* table : {kSummaryTable, kDetailTable}) {
    std::string sql = std::string("SELECT serialnumber, unix_time, power, day_yield FROM ") +
                      table +
                      " WHERE unix_time >= ?1 AND unix_time < ?2 ORDER BY serialnumber, unix_time;";
    std::string serial;
    std::vector<Row> rows;
    auto flush = [&] {
      for (DayTotal& d : day_totals(rows)) out.push_back({serial, std::move(d)});
      rows.clear();
    };
    auto row = [&](sqlite3_stmt* s) {
      std::string this_serial = text_column(s, 0);
      // Rows come sorted by serial number, so a change ends a group. The flush must precede the
      // assignment below, as it labels the days with the old serial.
      if (this_serial != serial) flush();
      serial = this_serial;
      rows.push_back({{kUnixTimeKey, std::to_string(sqlite3_column_int64(s, 1))},
                      {"power", text_column(s, 2)},
                      {"day_yield", text_column(s, 3)}});
    };
    if (!query(reader_, sql, from, to, row, error)) return std::nullopt;
    // No further row follows to close the last serial number's group.
    flush();
  }
  return out;
}

std::optional<std::vector<ChartPoint>> ServeStore::group_series(std::int64_t from, std::int64_t to,
                                                                std::string& error) {
  std::vector<ChartPoint> out;
  std::lock_guard<std::mutex> lock(read_mutex_);
  std::string sql = std::string("SELECT unix_time, power, day_yield FROM ") + kSummaryTable +
                    " WHERE serialnumber = '" + kGroupSerial +
                    "' AND unix_time >= ?1 AND unix_time < ?2 ORDER BY unix_time;";
  auto row = [&](sqlite3_stmt* s) {
    // A NULL power or yield is charted as 0 here, while days() passes it on as empty text.
    out.push_back(
        {sqlite3_column_int64(s, 0), sqlite3_column_double(s, 1), sqlite3_column_double(s, 2)});
  };
  if (!query(reader_, sql, from, to, row, error)) return std::nullopt;
  return out;
}

}  // namespace quor_tool
