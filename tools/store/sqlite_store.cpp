// The store in an SQLite file.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "tools/store/store_backends.h"

namespace quor_tool {
namespace {

// PRAGMA application_id of our files: "QUOR".
constexpr std::int32_t kApplicationId = 0x51554F52;

// sqlite3_close leaves a connection open while prepared statements on it remain, so a Statement
// has to be destroyed before the Database it was prepared on.
struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// sqlite3_finalize accepts null, and it also ends a statement that was stepped but not reset.
struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

constexpr SqlDialect kDialect = {
    "INTEGER", "REAL", "INTEGER", "INTEGER PRIMARY KEY", " REFERENCES plants", ""};

// Extended result codes keep the primary code in the low byte, so the mask also catches the
// variants: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, which is SQLITE_BUSY.
bool is_busy(int rc) {
  return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// A failure with SQLite's text and whether it was a lock held by another writer.
struct Failure {
  std::string text;
  // Stays false for failures that this code words itself, such as a missing transaction or a
  // foreign file.
  bool busy = false;
};

// Owns the database handle and turns SQLite's result codes into a Failure. It can be moved but not
// copied, so the handle has one owner, and statements made by prepare() must not outlive it.
class Connection {
 public:
  explicit Connection(Database db) : db_(std::move(db)) {}
  sqlite3* get() const { return db_.get(); }

  // Runs one or several statements separated by semicolons and stops at the first that fails.
  // Earlier ones keep their effect unless a surrounding transaction is rolled back.
  bool exec(const std::string& sql, Failure& f) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    // sqlite3_exec may fail without allocating a message, in which case the connection's last
    // error serves. The text is copied before sqlite3_free releases the message.
    f.text = message ? message : sqlite3_errmsg(db_.get());
    f.busy = is_busy(rc);
    sqlite3_free(message);
    return false;
  }
  // Compiles one statement; text after its semicolon would be ignored, so scripts go through
  // exec() instead. A null result means failure, with the reason in f.
  Statement prepare(const std::string& sql, Failure& f) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr);
    if (rc != SQLITE_OK) {
      f.text = sqlite3_errmsg(db_.get());
      f.busy = is_busy(rc);
      sqlite3_finalize(s);
      return nullptr;
    }
    return Statement(s);
  }
  // Steps a statement to its end; false with the failure on an error.
  bool run(sqlite3_stmt* s, Failure& f) {
    int rc = sqlite3_step(s);
    while (rc == SQLITE_ROW) rc = sqlite3_step(s);
    // The reset makes the statement ready for the next call but keeps its bindings, which lets
    // write_day and insert_rows bind the plant and the serial number once for many runs. After a
    // failed step it reports the same error again, so the message read below is still the right
    // one.
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return true;
    f.text = sqlite3_errmsg(db_.get());
    f.busy = is_busy(rc);
    return false;
  }
  void rollback() {
    Failure ignored;
    // Some errors, a full disk for example, make SQLite roll back by itself. Autocommit is then on
    // again and a second ROLLBACK would fail, so it is sent only while a transaction is open.
    if (!sqlite3_get_autocommit(db_.get())) exec("ROLLBACK;", ignored);
  }

 private:
  Database db_;
};

// The first column of the first row of a query.
bool read_int(Connection& c, const std::string& sql, std::int64_t& out, Failure& f) {
  Statement s = c.prepare(sql, f);
  if (!s) return false;
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) {
    f.text = sqlite3_errmsg(c.get());
    f.busy = is_busy(rc);
    return false;
  }
  out = sqlite3_column_int64(s.get(), 0);
  return true;
}

// Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the string may
// change or go away before the statement runs.
void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Binds by the value's own kind, so a missing value is stored as NULL and not as 0 or an empty
// text.
void bind_value(sqlite3_stmt* s, int index, const StoredValue& v) {
  switch (v.kind) {
    case StoredValue::Kind::kNull:
      sqlite3_bind_null(s, index);
      break;
    case StoredValue::Kind::kInteger:
      sqlite3_bind_int64(s, index, v.integer);
      break;
    case StoredValue::Kind::kReal:
      sqlite3_bind_double(s, index, v.real);
      break;
    case StoredValue::Kind::kText:
      // The length is passed because the text need not end in a zero byte. The copy matters for
      // block inserts, which bind many rows from one RowValues before the statement runs.
      sqlite3_bind_text(s, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
      break;
  }
}

// unix_time, timestamp and the values of a row from parameter `first` on.
void bind_row(sqlite3_stmt* s, int first, const RowValues& v) {
  bind_value(s, first, v.unix_time);
  sqlite3_bind_text(s, first + 1, v.timestamp.data(), static_cast<int>(v.timestamp.size()),
                    SQLITE_TRANSIENT);
  // With first = 3, unix_time is parameter 3, the timestamp 4 and the values start at 5. The order
  // has to match the column list built in prepare_table.
  int index = first + 2;
  for (const StoredValue& value : v.values) bind_value(s, index++, value);
}

// NULL becomes an empty string, so a caller that must tell the two apart checks the column type
// first. The text is fetched before its size because the fetch may convert the value and change
// its length in bytes.
std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

std::string schema_sql(const StoreColumns& columns) {
  return schema_sql(columns, kDialect) +
         "CREATE INDEX summary_rows_time ON summary_rows (unix_time);"
         "CREATE INDEX detail_rows_time ON detail_rows (unix_time);"
         "PRAGMA application_id = " +
         std::to_string(kApplicationId) +
         ";PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
}

// Rows per statement of a day's insert: one statement for many rows spares SQLite the start and
// end of a statement per row, which costs about as much as the row's own insert.
constexpr int kRowsPerInsert = 64;

// The prepared statements for one row table. insert_block stays null when block is 1 or less, and
// write_day then inserts row by row.
struct TableStatements {
  Statement erase;
  Statement insert;        // one row
  Statement insert_block;  // `block` rows; the plant and the serial number bound once
  int block = 0;
  int per_row = 0;  // parameters of a row in the block
};

// What a write transaction prepares once for all its parts.
struct WriteStatements {
  TableStatements tables[2];  // summary_rows, detail_rows
  Statement find;
  Statement record;
  Statement inverter;
  // Serial numbers already added to inverters in this transaction. The set goes away with the
  // transaction, so a serial number whose insert was rolled back is added again next time.
  std::set<std::string> inverters_seen;
};

// Builds the statements from the table's value columns, so the parameter order follows `values` in
// the single and in the block form alike.
bool prepare_table(Connection& c, const char* table, const std::vector<Column>& values,
                   TableStatements& out, Failure& f) {
  const std::string cols = "plant_id, serialnumber, unix_time, timestamp" + quoted_columns(values);
  const std::string head = std::string("INSERT INTO ") + table + " (" + cols + ") VALUES ";
  // Two rows of one delivery can share a plant, serial number and time. The later one then updates
  // the earlier one instead of failing the insert on the key.
  const std::string upsert = " ON CONFLICT (plant_id, serialnumber, unix_time) DO UPDATE SET " +
                             upsert_updates(values) + ";";
  // Four marks for the key columns and the timestamp, then one per value: 3 value columns give 7
  // parameters.
  std::string marks = "(?, ?, ?, ?";
  for (std::size_t i = 0; i < values.size(); ++i) marks += ", ?";
  out.insert = c.prepare(head + marks + ")" + upsert, f);
  // Rows of one statement go in one after the other, as single inserts would.
  out.per_row = static_cast<int>(values.size()) + 2;
  // A new value of -1 asks for the current limit without changing it.
  const int limit = sqlite3_limit(c.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  // Two parameters are shared by the block and the rest is divided among its rows. With 30 values
  // a row takes 32 parameters: a limit of 999 allows (999 - 2) / 32 = 31 rows, while a limit of
  // 32766 would allow 1023 and is capped at 64.
  out.block = std::min(kRowsPerInsert, (limit - 2) / out.per_row);
  if (out.block > 1) {
    std::string rows;
    // Numbered parameters let all rows refer to ?1 and ?2. With 4 parameters per row the first row
    // takes ?3 to ?6 and the second ?7 to ?10, the numbering write_day follows when it binds.
    int index = 3;
    for (int r = 0; r < out.block; ++r) {
      rows += r ? ", (?1, ?2" : "(?1, ?2";
      for (int k = 0; k < out.per_row; ++k) rows += ", ?" + std::to_string(index++);
      rows += ")";
    }
    out.insert_block = c.prepare(head + rows + upsert, f);
    if (!out.insert_block) return false;
  }
  // The time range is half-open, so a row exactly at the end of a day belongs to the next day and
  // survives.
  out.erase = c.prepare(std::string("DELETE FROM ") + table +
                            " WHERE plant_id = ? AND serialnumber = ? AND unix_time >= ? AND "
                            "unix_time < ?;",
                        f);
  return out.insert && out.erase;
}

// Called after set_indexes_aside, so the statements are compiled against the schema they run on
// and the dropped indexes do not force SQLite to compile them again.
bool prepare_write(Connection& c, const StoreColumns& columns, WriteStatements& w, Failure& f) {
  if (!prepare_table(c, kSummaryTable, columns.summary_values, w.tables[0], f) ||
      !prepare_table(c, kDetailTable, columns.detail_values, w.tables[1], f)) {
    return false;
  }
  // What is already recorded for a day; write_day hands it to replaces_stored.
  w.find = c.prepare(
      "SELECT complete, row_count FROM stored_days WHERE plant_id = ? AND record = ? AND "
      "serialnumber = ? AND day = ?;",
      f);
  // A day that is delivered again overwrites its record, so there is one record per plant, kind,
  // serial number and day.
  w.record = c.prepare(
      "INSERT INTO stored_days (plant_id, record, serialnumber, day, day_begin, day_end, "
      "complete, row_count, day_yield, peak_power) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
      "CONFLICT (plant_id, record, serialnumber, day) DO UPDATE SET day_begin = "
      "excluded.day_begin, day_end = excluded.day_end, complete = excluded.complete, row_count = "
      "excluded.row_count, day_yield = excluded.day_yield, peak_power = excluded.peak_power;",
      f);
  w.inverter = c.prepare(
      "INSERT INTO inverters (plant_id, serialnumber) VALUES (?, ?) ON CONFLICT DO NOTHING;", f);
  return w.find && w.record && w.inverter;
}

// Which file a path names; a file replaced under the same name (a restored backup) differs.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  // Both numbers have to match, because inode numbers are unique only within one device.
  bool operator==(const FileIdentity&) const = default;
};

// Returns nothing when the path cannot be examined, for instance because the file was removed.
std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// A store for one plant over one connection. Writing goes begin(), any number of write_days(),
// then commit() or rollback(); the reading methods need no transaction of their own. Errors come
// back as text in `error`, with false or an empty optional as the result.
class SqliteStore : public Store {
 public:
  // The row buffers are built from columns_, since the parameter has been moved from by then. This
  // relies on columns_ being declared before values_, as members are initialised in order of
  // declaration.
  SqliteStore(Connection c, std::string path, StoreColumns columns, std::int64_t plant_id)
      : c_(std::move(c)),
        path_(std::move(path)),
        columns_(std::move(columns)),
        plant_id_(plant_id),
        values_{RowValues(columns_.summary_values, true),
                RowValues(columns_.detail_values, false)} {}

  bool begin(std::string& error) override;
  bool write_days(const std::vector<DayRows>& days, WriteSummary& summary,
                  std::string& error) override;
  bool commit(std::string& error) override;
  void rollback() override;
  std::optional<std::map<std::string, std::int64_t>> newest_days(std::string& error) override;
  std::optional<std::vector<Row>> rows(bool summary, std::int64_t from, std::int64_t to,
                                       std::string& error) override;
  std::optional<std::vector<StoredDay>> stored_days(std::int64_t from, std::int64_t to,
                                                    std::string& error) override;
  std::optional<std::vector<Row>> serial_rows(bool summary, const std::string& serial,
                                              std::int64_t from, std::int64_t to,
                                              std::string& error) override;
  std::optional<std::vector<std::int64_t>> peak_times(const std::vector<const StoredDay*>& days,
                                                      std::string& error) override;
  bool scan_detail(const std::vector<std::string>& columns, std::int64_t from, std::int64_t to,
                   const RowVisitor& visit, std::string& error) override;
  bool lost() override;

 private:
  std::optional<std::vector<Row>> read_rows(const std::string& where, bool summary,
                                            const std::string* serial, std::int64_t from,
                                            std::int64_t to, std::string& error);
  bool write_day(const DayRows& d, WriteSummary& summary, Failure& f);
  bool insert_rows(TableStatements& t, const DayRows& d, std::size_t from, std::size_t to,
                   Failure& f);
  bool failed(const Failure& f, std::string& error) const;
  bool set_indexes_aside(Failure& f);

  // An index as sqlite_master describes it: its name and the CREATE INDEX statement that made it.
  struct Index {
    std::string name;
    std::string sql;
  };

  // Declared before open_ so that it is destroyed after it: the prepared statements have to end
  // before the connection closes.
  Connection c_;
  std::string path_;
  StoreColumns columns_;
  std::int64_t plant_id_;
  // One reusable row buffer per table, filled by read() just before a row is bound.
  RowValues values_[2];                    // summary_rows, detail_rows
  std::unique_ptr<WriteStatements> open_;  // while a write transaction is open
  std::vector<Index> aside_;               // dropped for this transaction, made again at commit
  // Taken once at construction, so that lost() can later compare it with what the path names then.
  // It needs path_, which is therefore declared earlier.
  std::optional<FileIdentity> file_ = file_identity(path_);  // the file that was opened
};

// Returns false in every case, so a caller can report and leave in one statement. The waiting time
// is shown in whole seconds, as 5000 ms would give 5.
bool SqliteStore::failed(const Failure& f, std::string& error) const {
  error = "cannot write database " + path_ + ": " + f.text;
  if (f.busy)
    error += " (another writer held it for " + std::to_string(kSqliteBusyTimeoutMs / 1000) + " s)";
  return false;
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the rows. After a failure in a later step the transaction is still open, and
// rollback() ends it.
bool SqliteStore::begin(std::string& error) {
  Failure f;
  aside_.clear();
  auto w = std::make_unique<WriteStatements>();
  if (!c_.exec("BEGIN IMMEDIATE;", f) || !set_indexes_aside(f) ||
      !prepare_write(c_, columns_, *w, f)) {
    return failed(f, error);
  }
  // Set last, once everything is prepared; write_days() takes a null open_ to mean that there is
  // no transaction.
  open_ = std::move(w);
  return true;
}

// A row table without rows (the first download into a file) gets its time index at the commit,
// built from the sorted rows at once instead of row by row: the same index, much faster. Its
// statement is the one the file holds, so the schema stays as it was.
bool SqliteStore::set_indexes_aside(Failure& f) {
  for (const char* table : {kSummaryTable, kDetailTable}) {
    std::int64_t has_rows = 0;
    // EXISTS yields exactly one row holding 0 or 1, as read_int needs, and stops at the first row
    // found instead of counting the table.
    if (!read_int(c_, std::string("SELECT EXISTS (SELECT 1 FROM ") + table + ");", has_rows, f)) {
      return false;
    }
    if (has_rows) continue;
    // Indexes that SQLite makes itself for a primary key or a UNIQUE constraint have no sql text
    // and cannot be dropped, so they are filtered out. Upserts depend on them during the download.
    Statement indexes = c_.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT "
        "NULL ORDER BY name;",
        f);
    if (!indexes) return false;
    sqlite3_bind_text(indexes.get(), 1, table, -1, SQLITE_STATIC);
    // The names are collected before the first DROP, so that no index is dropped while the query
    // is still reading sqlite_master.
    std::vector<Index> found;
    while (sqlite3_step(indexes.get()) == SQLITE_ROW) {
      found.push_back({column_text(indexes.get(), 0), column_text(indexes.get(), 1)});
    }
    for (Index& index : found) {
      if (!plain_identifier(index.name)) continue;  // not of this tool's schema: left alone
      // An identifier cannot be a bound parameter, so the name becomes part of the SQL text. The
      // index joins aside_ after the drop has succeeded, because commit() creates again whatever
      // is listed there.
      if (!c_.exec("DROP INDEX \"" + index.name + "\";", f)) return false;
      aside_.push_back(std::move(index));
    }
  }
  return true;
}

bool SqliteStore::write_days(const std::vector<DayRows>& days, WriteSummary& summary,
                             std::string& error) {
  Failure f;
  if (!open_) {
    f.text = "no write transaction";
    return failed(f, error);
  }
  // Stops at the first day that fails. Days written before it stay in the open transaction and
  // remain counted in summary, so it is up to the caller to roll back.
  for (const DayRows& d : days) {
    if (!write_day(d, summary, f)) return failed(f, error);
  }
  return true;
}

// Replaces one day of one serial number: looks up its record, decides whether the delivery may
// replace it, erases the old rows, inserts the new ones and updates the record. Needs an open
// transaction, which write_days() has checked.
bool SqliteStore::write_day(const DayRows& d, WriteSummary& summary, Failure& f) {
  WriteStatements& w = *open_;
  const char* kind = d.summary ? "summary" : "detail";
  sqlite3_stmt* find = w.find.get();
  sqlite3_bind_int64(find, 1, plant_id_);
  sqlite3_bind_text(find, 2, kind, -1, SQLITE_STATIC);
  bind_text(find, 3, d.serial);
  bind_text(find, 4, d.day.date);
  std::optional<StoredDay> stored;
  int rc = sqlite3_step(find);
  // The key allows one matching row at most, so there is no second step. Setting rc to SQLITE_DONE
  // lets a found and an unknown day pass the same check below, and anything else is an error.
  if (rc == SQLITE_ROW) {
    stored = StoredDay{};
    stored->complete = sqlite3_column_int(find, 0) != 0;
    stored->rows = sqlite3_column_int64(find, 1);
    rc = SQLITE_DONE;
  }
  // Ends the lookup, so it no longer reads stored_days when the record is written later and can be
  // bound again for the next day.
  sqlite3_reset(find);
  if (rc != SQLITE_DONE) {
    f.text = sqlite3_errmsg(c_.get());
    f.busy = is_busy(rc);
    return false;
  }
  // insert().second is true the first time a serial number appears, so a download of 30 days for
  // one inverter runs this statement once. It comes before the decision below, so that an inverter
  // is registered even if its day is kept.
  if (!d.summary && w.inverters_seen.insert(d.serial).second) {
    sqlite3_bind_int64(w.inverter.get(), 1, plant_id_);
    bind_text(w.inverter.get(), 2, d.serial);
    if (!c_.run(w.inverter.get(), f)) return false;
  }
  // An empty `stored` means that the day has no record yet. A kept day leaves both its rows and
  // its record untouched.
  if (!replaces_stored(stored, d)) {
    ++summary.days_kept;
    return true;
  }
  TableStatements& t = w.tables[d.summary ? 0 : 1];
  RowValues& v = values_[d.summary ? 0 : 1];
  // The day's whole range is erased first. The upsert alone would overwrite rows at the same times
  // but leave old rows at times the new delivery no longer has.
  sqlite3_bind_int64(t.erase.get(), 1, plant_id_);
  bind_text(t.erase.get(), 2, d.serial);
  sqlite3_bind_int64(t.erase.get(), 3, d.day.begin);
  sqlite3_bind_int64(t.erase.get(), 4, d.day.end);
  if (!c_.run(t.erase.get(), f)) return false;
  const std::size_t n = d.size();
  std::size_t i = 0;
  // Full blocks first, then the remainder singly: 150 rows with a block of 64 make two block
  // statements for rows 0 to 127 and 22 single inserts. A day without rows skips both and still
  // gets its record, with a row count of 0.
  if (t.block > 1) {
    sqlite3_stmt* b = t.insert_block.get();
    const std::size_t block = static_cast<std::size_t>(t.block);
    // These bindings survive the reset in run(), so they hold for all blocks of the day.
    sqlite3_bind_int64(b, 1, plant_id_);
    bind_text(b, 2, d.serial);
    // i grows by a full block only after that many rows were known to remain, so the unsigned n -
    // i cannot wrap around.
    for (; n - i >= block; i += block) {
      // Parameters 1 and 2 are the shared ones, so the first row starts at 3, the next at 3 +
      // per_row. A full block leaves no parameter with a value from the block before.
      int index = 3;
      for (std::size_t k = i; k < i + block; ++k) {
        v.read(d, k);
        bind_row(b, index, v);
        index += t.per_row;
      }
      if (c_.run(b, f)) continue;
      // A refused block is undone as a whole; its rows one by one then name the refused row, as
      // long as the failure left the transaction open.
      if (!sqlite3_get_autocommit(c_.get())) {
        // If the single inserts all succeed, the block counts as written and the loop goes on with
        // the next one.
        if (!insert_rows(t, d, i, i + block, f)) return false;
        continue;
      }
      // SQLite has rolled the transaction back, so single inserts would now each be committed on
      // their own. The message can name only where the block starts.
      v.read(d, i);
      f.text = "rows " + d.serial + " from " + std::string(v.timestamp) + ": " + f.text;
      return false;
    }
  }
  // The rows left over after the last full block; with no block statement, i is still 0 and this
  // covers the whole day.
  if (!insert_rows(t, d, i, n, f)) return false;
  // The record goes in after the rows and in the same transaction, so a committed record describes
  // rows that are there.
  sqlite3_stmt* r = w.record.get();
  sqlite3_bind_int64(r, 1, plant_id_);
  sqlite3_bind_text(r, 2, kind, -1, SQLITE_STATIC);
  bind_text(r, 3, d.serial);
  bind_text(r, 4, d.day.date);
  sqlite3_bind_int64(r, 5, d.day.begin);
  sqlite3_bind_int64(r, 6, d.day.end);
  sqlite3_bind_int(r, 7, d.complete ? 1 : 0);
  // The number of rows delivered. It is read back as stored->rows when the same day is delivered
  // again.
  sqlite3_bind_int64(r, 8, static_cast<sqlite3_int64>(d.size()));
  sqlite3_bind_double(r, 9, d.day_yield);
  sqlite3_bind_double(r, 10, d.peak_power);
  if (!c_.run(r, f)) return false;
  // Counted after the record has succeeded, so a day that failed on the way does not show up as
  // written.
  ++summary.days_written;
  summary.rows_written += static_cast<std::int64_t>(d.size());
  return true;
}

// Rows [from, to) of the day, one statement each.
bool SqliteStore::insert_rows(TableStatements& t, const DayRows& d, std::size_t from,
                              std::size_t to, Failure& f) {
  // Serves both the remainder of a day and the retry of a refused block. It uses the same row
  // buffer as the block insert, which has bound copies by then.
  RowValues& v = values_[d.summary ? 0 : 1];
  sqlite3_stmt* s = t.insert.get();
  // The key's leading values are the same for the whole day.
  sqlite3_bind_int64(s, 1, plant_id_);
  bind_text(s, 2, d.serial);
  for (std::size_t i = from; i < to; ++i) {
    v.read(d, i);
    bind_row(s, 3, v);
    // The text gains the serial number and timestamp of the refused row. Rows inserted before it
    // remain in the transaction.
    if (!c_.run(s, f)) {
      f.text = "row " + d.serial + " " + std::string(v.timestamp) + ": " + f.text;
      return false;
    }
  }
  return true;
}

// Ends the transaction in three steps: finalise the statements, create the indexes set aside,
// commit. A failure keeps the transaction open unless SQLite ended it, and rollback() then clears
// up.
bool SqliteStore::commit(std::string& error) {
  Failure f;
  open_.reset();  // the statements end before the transaction
  // The indexes are built inside the transaction, so other connections never see a file without
  // them. The text in sqlite_master has no closing semicolon.
  for (const Index& index : aside_) {
    if (!c_.exec(index.sql + ";", f)) return failed(f, error);
  }
  aside_.clear();
  // COMMIT can itself fail as busy while a reader still holds the file, hence the same check as
  // for the other statements.
  if (!c_.exec("COMMIT;", f)) return failed(f, error);
  return true;
}

// Also fits after a failed begin() or commit(), and does nothing harmful when no transaction is
// open, since the connection checks that first.
void SqliteStore::rollback() {
  open_.reset();
  aside_.clear();  // the rollback brings them back
  c_.rollback();
}

std::optional<std::map<std::string, std::int64_t>> SqliteStore::newest_days(std::string& error) {
  Failure f;
  // Takes the latest day from the records and not from the row table, so a recorded day counts
  // even if it has no rows.
  Statement s = c_.prepare(
      "SELECT serialnumber, MAX(day_begin) FROM stored_days WHERE plant_id = ? AND record = "
      "'detail' GROUP BY serialnumber;",
      f);
  if (s) {
    sqlite3_bind_int64(s.get(), 1, plant_id_);
    std::map<std::string, std::int64_t> out;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(s.get())) == SQLITE_ROW) {
      const auto* serial = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      out[serial ? serial : ""] = sqlite3_column_int64(s.get(), 1);
    }
    // A plant without recorded days gives an empty map, which differs from the nullopt of a failed
    // read. A loop that ended on an error falls through to the message shared with a failed
    // prepare.
    if (step == SQLITE_DONE) return out;
    f.text = sqlite3_errmsg(c_.get());
  }
  error = "cannot read database " + path_ + ": " + f.text;
  return std::nullopt;
}

std::optional<std::vector<Row>> SqliteStore::rows(bool summary, std::int64_t from, std::int64_t to,
                                                  std::string& error) {
  return read_rows("", summary, nullptr, from, to, error);
}

std::optional<std::vector<Row>> SqliteStore::serial_rows(bool summary, const std::string& serial,
                                                         std::int64_t from, std::int64_t to,
                                                         std::string& error) {
  // The condition names ?4 because ?1 to ?3 are taken by the plant and the time range.
  return read_rows(" AND serialnumber = ?4", summary, &serial, from, to, error);
}

// The rows of the plant in [from, to) that also match `where` (with ?4 bound to serial when
// given), by serial number and time.
std::optional<std::vector<Row>> SqliteStore::read_rows(const std::string& where, bool summary,
                                                       const std::string* serial, std::int64_t from,
                                                       std::int64_t to, std::string& error) {
  const std::vector<Column>& values = summary ? columns_.summary_values : columns_.detail_values;
  std::string sql = "SELECT serialnumber, unix_time, timestamp";
  // The values are selected in the order of `values`, so value i is result column i + 3 when the
  // rows are read below.
  for (const Column& c : values) sql += ", \"" + c.key + "\"";
  sql += std::string(" FROM ") + (summary ? kSummaryTable : kDetailTable) +
         " WHERE plant_id = ?1 AND unix_time >= ?2 AND unix_time < ?3" + where +
         " ORDER BY serialnumber, unix_time;";
  Failure f;
  Statement s = c_.prepare(sql, f);
  if (s) {
    sqlite3_bind_int64(s.get(), 1, plant_id_);
    sqlite3_bind_int64(s.get(), 2, from);
    sqlite3_bind_int64(s.get(), 3, to);
    if (serial) bind_text(s.get(), 4, *serial);
    std::vector<Row> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      Row r;
      r[kSerialKey] = column_text(s.get(), 0);
      // SQLite converts the integer to decimal text, 86400 to "86400", since a Row holds text
      // throughout.
      r[kUnixTimeKey] = column_text(s.get(), 1);
      r[kTimestampKey] = column_text(s.get(), 2);
      for (std::size_t i = 0; i < values.size(); ++i) {
        int col = static_cast<int>(i) + 3;
        // A NULL leaves the key out of the row, so that a missing value is not taken for an empty
        // one.
        if (sqlite3_column_type(s.get(), col) != SQLITE_NULL)
          r[values[i].key] = column_text(s.get(), col);
      }
      out.push_back(std::move(r));
    }
    if (rc == SQLITE_DONE) return out;
    f.text = sqlite3_errmsg(c_.get());
  }
  error = "cannot read database " + path_ + ": " + f.text;
  return std::nullopt;
}

std::optional<std::vector<StoredDay>> SqliteStore::stored_days(std::int64_t from, std::int64_t to,
                                                               std::string& error) {
  Failure f;
  // A day is chosen by its beginning alone: one that starts before `from` is left out even if it
  // reaches into the range. Descending order of record puts summary before detail within a day.
  Statement s = c_.prepare(
      "SELECT record, serialnumber, day, day_begin, day_end, complete, row_count, day_yield, "
      "peak_power FROM stored_days WHERE plant_id = ? AND day_begin >= ? AND day_begin < ? "
      "ORDER BY day_begin, record DESC, serialnumber;",
      f);
  if (s) {
    sqlite3_bind_int64(s.get(), 1, plant_id_);
    sqlite3_bind_int64(s.get(), 2, from);
    sqlite3_bind_int64(s.get(), 3, to);
    std::vector<StoredDay> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      StoredDay d;
      d.summary = column_text(s.get(), 0) == "summary";
      d.serial = column_text(s.get(), 1);
      d.date = column_text(s.get(), 2);
      d.begin = sqlite3_column_int64(s.get(), 3);
      d.end = sqlite3_column_int64(s.get(), 4);
      d.complete = sqlite3_column_int(s.get(), 5) != 0;
      d.rows = sqlite3_column_int64(s.get(), 6);
      d.day_yield = sqlite3_column_double(s.get(), 7);
      d.peak_power = sqlite3_column_double(s.get(), 8);
      out.push_back(std::move(d));
    }
    if (rc == SQLITE_DONE) return out;
    f.text = sqlite3_errmsg(c_.get());
  }
  error = "cannot read database " + path_ + ": " + f.text;
  return std::nullopt;
}

std::optional<std::vector<std::int64_t>> SqliteStore::peak_times(
    const std::vector<const StoredDay*>& days, std::string& error) {
  Failure f;
  Statement find[2];  // summary_rows, detail_rows; prepared once, stepped per day
  for (int i = 0; i < 2; ++i) {
    const std::vector<Column>& values = i == 0 ? columns_.summary_values : columns_.detail_values;
    // Finds the earliest row that reaches the recorded peak. For powers of 0, 3, 5, 5 and 2 with a
    // peak of 5 it is the third row, the first of the two that tie.
    find[i] =
        c_.prepare(std::string("SELECT unix_time FROM ") + (i == 0 ? kSummaryTable : kDetailTable) +
                       " WHERE plant_id = ? AND serialnumber = ? AND unix_time >= ? AND "
                       "unix_time < ? AND " +
                       power_or_zero(values) + " >= ? ORDER BY unix_time LIMIT 1;",
                   f);
    if (!find[i]) {
      error = "cannot read database " + path_ + ": " + f.text;
      return std::nullopt;
    }
  }
  // Holds one time per given day in the same order, so the caller can match the two lists by
  // position.
  std::vector<std::int64_t> out;
  out.reserve(days.size());
  for (const StoredDay* day : days) {
    const StoredDay& d = *day;
    sqlite3_stmt* s = find[d.summary ? 0 : 1].get();
    sqlite3_bind_int64(s, 1, plant_id_);
    bind_text(s, 2, d.serial);
    sqlite3_bind_int64(s, 3, d.begin);
    sqlite3_bind_int64(s, 4, d.end);
    sqlite3_bind_double(s, 5, d.peak_power);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      error = "cannot read database " + path_ + ": " + sqlite3_errmsg(c_.get());
      sqlite3_reset(s);
      return std::nullopt;
    }
    // When no row reaches the peak, for example because the day has no rows, its beginning stands
    // in and the positions still match.
    out.push_back(rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : d.begin);
    // LIMIT 1 returns its row before the statement has finished, and SQLite refuses new bindings
    // on a statement that is still running. The reset makes it ready for the next day.
    sqlite3_reset(s);
  }
  return out;
}

bool SqliteStore::scan_detail(const std::vector<std::string>& columns, std::int64_t from,
                              std::int64_t to, const RowVisitor& visit, std::string& error) {
  // scan_sql builds the query for the requested columns; without a result it has put the reason in
  // `error`. The result holds the serial number, the time and then the columns in the order
  // requested.
  const std::optional<std::string> sql = scan_sql(columns_.detail_values, columns, error);
  if (!sql) return false;
  Failure f;
  Statement s = c_.prepare(*sql, f);
  if (s) {
    sqlite3_bind_int64(s.get(), 1, plant_id_);
    sqlite3_bind_int64(s.get(), 2, from);
    sqlite3_bind_int64(s.get(), 3, to);
    std::string serial;
    // One buffer for all rows spares an allocation per row; each entry is overwritten for every
    // row.
    std::vector<double> values(columns.size());
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      const int size = sqlite3_column_bytes(s.get(), 0);
      const std::string_view now(text ? text : "", static_cast<std::size_t>(size));
      // The string is assigned only when the serial number changes, which spares a copy for runs
      // of rows from the same inverter.
      if (serial != now) serial.assign(now);
      for (std::size_t i = 0; i < values.size(); ++i) {
        const int col = static_cast<int>(i) + 2;
        // NaN marks a missing value, so the visitor can tell it from a measured 0.
        values[i] = sqlite3_column_type(s.get(), col) == SQLITE_NULL
                        ? std::numeric_limits<double>::quiet_NaN()
                        : sqlite3_column_double(s.get(), col);
      }
      // A visitor that returns false has seen enough; the scan ends early and still counts as a
      // success.
      if (!visit(ScannedRow{serial, sqlite3_column_int64(s.get(), 1), values})) return true;
    }
    if (rc == SQLITE_DONE) return true;
    f.text = sqlite3_errmsg(c_.get());
  }
  error = "cannot read database " + path_ + ": " + f.text;
  return false;
}

// An open connection keeps using the old file after the path has been given to another one, so
// writes would go where nobody looks for them. A removed file counts as lost as well, while a
// store whose file could not be examined at opening is never reported lost.
bool SqliteStore::lost() {
  return file_ && file_identity(path_) != file_;
}

// --- recognising and preparing the file ---------------------------------------------------------

struct FileState {
  // Zero in a file that never set an application_id, which covers both new files and the earlier
  // layout.
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
  std::vector<std::string> tables;
};

bool read_state(Connection& c, FileState& state, Failure& f) {
  if (!read_int(c, "PRAGMA application_id;", state.application_id, f) ||
      !read_int(c, "PRAGMA user_version;", state.user_version, f)) {
    return false;
  }
  // Leaves out SQLite's internal tables. The order by name is what lets prepare_file compare the
  // list with a fixed one.
  Statement s = c.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY "
      "name;",
      f);
  if (!s) return false;
  while (sqlite3_step(s.get()) == SQLITE_ROW) state.tables.push_back(column_text(s.get(), 0));
  return true;
}

// The columns of a table, in order.
std::vector<std::string> table_columns(Connection& c, const std::string& table) {
  std::vector<std::string> out;
  Failure f;
  Statement s = c.prepare("SELECT name FROM pragma_table_info(?);", f);
  if (!s) return out;
  bind_text(s.get(), 1, table);
  while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(column_text(s.get(), 0));
  return out;
}

// The earlier layout: summary_rows and detail_rows alone, each serialnumber, unix_time, timestamp
// and value columns this tool knows. Returns the value columns each table holds.
bool earlier_layout(Connection& c, const StoreColumns& columns,
                    std::vector<std::string> (&held)[2]) {
  const char* names[2] = {kSummaryTable, kDetailTable};
  const std::vector<Column>* known[2] = {&columns.summary_values, &columns.detail_values};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> cols = table_columns(c, names[i]);
    // The count is checked first, so that the three comparisons do not read past the end of a
    // shorter list.
    if (cols.size() < 3 || cols[0] != "serialnumber" || cols[1] != "unix_time" ||
        cols[2] != "timestamp") {
      return false;
    }
    for (std::size_t k = 3; k < cols.size(); ++k) {
      // One unknown column is enough to refuse the file, since its values would have no place in
      // the new layout. Known columns may be absent, and held lists those present in the file's
      // order.
      bool ours = std::any_of(known[i]->begin(), known[i]->end(),
                              [&](const Column& col) { return col.key == cols[k]; });
      if (!ours) return false;
      held[i].push_back(cols[k]);
    }
  }
  return true;
}

// Per-day records of rows that came over from the earlier layout: incomplete, since nothing
// recorded whether their days were delivered whole, so that a later download with as many rows
// may replace them.
bool record_migrated_days(Connection& c, std::int64_t plant_id, Failure& f) {
  // `complete` is a literal 0 in the statement, so there are nine parameters for ten columns.
  Statement insert = c.prepare(
      "INSERT INTO stored_days (plant_id, record, serialnumber, day, day_begin, day_end, "
      "complete, row_count, day_yield, peak_power) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?);",
      f);
  if (!insert) return false;
  for (const char* record : {"summary", "detail"}) {
    std::string table = std::string(record) + "_rows";
    bool has_yield = false;
    bool has_power = false;
    // A column the table lacks is replaced by the constant 0 in the query, which keeps the yield
    // at result column 2 and the power at 3.
    for (const std::string& col : table_columns(c, table)) {
      has_yield |= col == "day_yield";
      has_power |= col == "power";
    }
    Statement rows = c.prepare(
        std::string("SELECT serialnumber, unix_time, ") + (has_yield ? "day_yield" : "0") + ", " +
            (has_power ? "power" : "0") + " FROM " + table + " ORDER BY serialnumber, unix_time;",
        f);
    if (!rows) return false;
    // The day being added up. Rows arrive by serial number and time, so the rows of one day are
    // adjacent and one record at a time is enough.
    std::optional<StoredDay> day;
    // Writes the collected day. Before the first row there is none, and that counts as a success.
    auto flush = [&]() {
      if (!day) return true;
      sqlite3_stmt* s = insert.get();
      sqlite3_bind_int64(s, 1, plant_id);
      sqlite3_bind_text(s, 2, record, -1, SQLITE_STATIC);
      bind_text(s, 3, day->serial);
      bind_text(s, 4, day->date);
      sqlite3_bind_int64(s, 5, day->begin);
      sqlite3_bind_int64(s, 6, day->end);
      sqlite3_bind_int64(s, 7, day->rows);
      sqlite3_bind_double(s, 8, day->day_yield);
      sqlite3_bind_double(s, 9, day->peak_power);
      return c.run(s, f);
    };
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
      std::string serial = column_text(rows.get(), 0);
      std::int64_t t = sqlite3_column_int64(rows.get(), 1);
      // A new record starts when the serial number changes or the time leaves the half-open day:
      // for a day from 0 to 86400, the time 86399 still belongs to it and 86400 opens the next.
      if (!day || day->serial != serial || t >= day->end || t < day->begin) {
        if (!flush()) return false;
        LocalDay d = local_day_of(t);
        day = StoredDay{};
        day->serial = serial;
        day->date = d.date;
        day->begin = d.begin;
        day->end = d.end;
      }
      ++day->rows;
      // Rows come in order of time, so the last assignment wins and the record holds the day's
      // final yield: 1.2, 3.4 and 5.0 leave 5.0. The peak is the highest power instead.
      day->day_yield = sqlite3_column_double(rows.get(), 2);
      day->peak_power = std::max(day->peak_power, sqlite3_column_double(rows.get(), 3));
    }
    // The last day has no following row to trigger its record, so it is written here. For an empty
    // table this does nothing.
    if (!flush()) return false;
  }
  return true;
}

// Adds the plant if it is new and then looks up its id. The lookup is needed because an insert
// that met an existing name adds no row and so gives no id.
bool plant_id_of(Connection& c, const std::string& plant, std::int64_t& id, Failure& f) {
  Statement add =
      c.prepare("INSERT INTO plants (name) VALUES (?) ON CONFLICT (name) DO NOTHING;", f);
  if (!add) return false;
  bind_text(add.get(), 1, plant);
  if (!c.run(add.get(), f)) return false;
  Statement find = c.prepare("SELECT plant_id FROM plants WHERE name = ?;", f);
  if (!find) return false;
  bind_text(find.get(), 1, plant);
  if (sqlite3_step(find.get()) != SQLITE_ROW) {
    f.text = "plant not found after adding it";
    return false;
  }
  id = sqlite3_column_int64(find.get(), 0);
  return true;
}

// Brings the file into this layout inside the open transaction; false with the reason when the
// file is not ours (`foreign`) or a statement failed.
bool prepare_file(Connection& c, const std::string& plant, const StoreColumns& columns,
                  std::int64_t& plant_id, bool& foreign, Failure& f) {
  // Tells four cases apart: a file with our application_id, one with another id, an empty one, and
  // one with tables but no id, which has to match the earlier layout exactly. If this read fails,
  // `foreign` is still false and the caller reports an error instead of a refusal.
  FileState state;
  if (!read_state(c, state, f)) return false;
  foreign = true;  // until it is recognised
  if (state.application_id == kApplicationId) {
    // `foreign` is still true here, so a file from a newer schema is refused with the note that
    // nothing was written.
    if (state.user_version > kSchemaVersion) {
      f.text = "written by a newer quor-inverter (schema " + std::to_string(state.user_version) +
               ", this one knows " + std::to_string(kSchemaVersion) + ")";
      return false;
    }
    foreign = false;
    // The version is raised in the same script and after the upgrade, so a failed upgrade does not
    // reach it. A file already at kSchemaVersion skips this.
    if (state.user_version < kSchemaVersion &&
        !c.exec(upgrade_sql() + "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";",
                f)) {
      return false;
    }
    return plant_id_of(c, plant, plant_id, f);
  }
  if (state.application_id != 0) {
    f.text = "it belongs to another application (application_id " +
             std::to_string(state.application_id) + ")";
    return false;
  }
  // Neither an id nor a table: a file just created, or one that is still empty, gets the full
  // schema.
  if (state.tables.empty()) {
    foreign = false;
    return c.exec(schema_sql(columns), f) && plant_id_of(c, plant, plant_id, f);
  }
  std::vector<std::string> held[2];
  // In order of name, detail before summary, as read_state returns them. One table more or less
  // makes the lists differ and the file foreign.
  std::vector<std::string> earlier = {kDetailTable, kSummaryTable};
  if (state.tables != earlier || !earlier_layout(c, columns, held)) {
    std::string names;
    for (const std::string& t : state.tables) names += (names.empty() ? "" : ", ") + t;
    f.text =
        "it holds tables of another application (" + names + "); use a database file of its own";
    return false;
  }
  foreign = false;
  // The earlier layout: its rows become the rows of this plant.
  if (!c.exec("ALTER TABLE summary_rows RENAME TO earlier_summary_rows;"
              "ALTER TABLE detail_rows RENAME TO earlier_detail_rows;",
              f) ||
      !c.exec(schema_sql(columns), f) || !plant_id_of(c, plant, plant_id, f)) {
    return false;
  }
  const char* names[2] = {kSummaryTable, kDetailTable};
  for (int i = 0; i < 2; ++i) {
    // The same column list serves the INSERT and the SELECT, so the values meet their columns
    // whatever order the earlier table had them in.
    std::string cols = "serialnumber, unix_time, timestamp";
    for (const std::string& col : held[i]) cols += ", \"" + col + "\"";
    // For plant 1 this reads INSERT INTO summary_rows (plant_id, serialnumber, ...) SELECT 1,
    // serialnumber, ... FROM earlier_summary_rows, and then drops the source. The drop is reached
    // only if the copy succeeded.
    std::string sql = std::string("INSERT INTO ") + names[i] + " (plant_id, " + cols + ") SELECT " +
                      std::to_string(plant_id) + ", " + cols + " FROM earlier_" + names[i] +
                      ";DROP TABLE earlier_" + names[i] + ";";
    if (!c.exec(sql, f)) return false;
  }
  // Runs after the copy because it reads the new detail_rows. Inverters come from detail rows
  // alone, as in write_day, and the day records follow from both tables.
  return c.exec(
             "INSERT INTO inverters (plant_id, serialnumber) SELECT DISTINCT plant_id, "
             "serialnumber FROM detail_rows;",
             f) &&
         record_migrated_days(c, plant_id, f);
}

}  // namespace

// Has to run before SQLite is first used in the process: once the library is initialised,
// sqlite3_config refuses the change.
void set_up_sqlite() {
  // Nothing reads SQLite's memory statistics, and keeping them takes a lock per allocation.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

// Opens or creates the file, brings its layout up to date and returns a store bound to the plant.
// On failure the store is null and the result carries the error text and whether a lock was the
// cause.
OpenedStore open_sqlite_store(const std::string& path, const std::string& plant,
                              const StoreColumns& columns) {
  sqlite3* raw = nullptr;
  // One thread at a time uses a store (serve guards its own), so SQLite's per-call locks can go.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it has to be closed too, so it
  // gets its owner before the check. It is null when there was no memory for it, and the error
  // text then comes from the code alone.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return {nullptr, "cannot open database " + path + ": " +
                         (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc))};
  }
  // Set before the first transaction, so that BEGIN IMMEDIATE waits this long for another writer
  // instead of failing at once.
  sqlite3_busy_timeout(db.get(), kSqliteBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  Connection c(std::move(db));
  Failure f;
  // Larger pages for a new file make its first and largest write faster (the commit writes fewer
  // pages); a file that holds pages keeps its own size, and a refusal here changes nothing.
  Failure ignored;
  // Comes before BEGIN IMMEDIATE because the page size is settled once the file gets its first
  // page.
  c.exec("PRAGMA page_size = 16384;", ignored);
  bool foreign = false;
  std::int64_t plant_id = 0;
  // One write transaction: recognising, creating or upgrading the layout and adding the plant
  // either all happen or none; a refused file is left as it was.
  if (c.exec("BEGIN IMMEDIATE;", f) && prepare_file(c, plant, columns, plant_id, foreign, f) &&
      c.exec("COMMIT;", f)) {
    // The connection moves into the store, which from here on closes it. This is reached after
    // COMMIT, so plant_id refers to a row that is in the file.
    return {std::make_unique<SqliteStore>(std::move(c), path, columns, plant_id), {}};
  }
  // Does nothing if BEGIN itself failed. It records its own errors elsewhere, so f still holds the
  // original reason for the message below.
  c.rollback();
  OpenedStore out;
  out.busy = f.busy;
  // True if the file was read but not recognised as ours; a statement that failed after
  // recognition gets the other wording.
  if (foreign) {
    out.error = "refusing database " + path + ": " + f.text + "; nothing was written";
  } else {
    out.error = "cannot use database " + path + ": " + f.text;
    if (f.busy) {
      out.error +=
          " (another writer held it for " + std::to_string(kSqliteBusyTimeoutMs / 1000) + " s)";
    }
  }
  return out;
}

}  // namespace quor_tool
