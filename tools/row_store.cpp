/*
 * Creates two SQLite tables from column lists and upserts text rows into them. open() vets the
 * column keys, opens the connection and creates the tables before it hands the object out; a
 * failure on the way yields nullptr. Column keys become part of the SQL text at table creation and
 * again at insertion, so both steps must use the same lists, while row values travel as bound
 * parameters. create_tables() and store() each run their own transaction and roll it back when a
 * step fails, keeping the first error message.
 */
#include "tools/row_store.h"

#include <sqlite3.h>

#include <cmath>

#include "tools/number_text.h"

namespace quor_tool {
namespace {

// How long SQLite keeps retrying on another connection's lock before the call fails with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 2000;

// Finalizes a statement on whichever return path its owner leaves. This matters beyond memory:
// sqlite3_close refuses to close a connection that still has unfinalized statements.
struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Column keys come from the library; only plain identifiers go into SQL text.
bool plain_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// kNumber breaks out to the last return, which also gives a value outside the enumeration a type.
const char* sql_type(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kText:
      return "TEXT";
    case ColumnKind::kInteger:
      return "INTEGER";
    case ColumnKind::kNumber:
      break;
  }
  return "REAL";
}

std::string db_error(sqlite3* db, const std::string& what) {
  return what + ": " + sqlite3_errmsg(db);
}

// Runs one or several statements and stops at the first that fails. On success error keeps its old
// content.
bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  // SQLite may leave message null, for example when memory runs out. The text is copied before
  // sqlite3_free releases it.
  error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// Makes an absent key look like an empty value; bind_value then turns both into NULL.
std::string value_of(const Row& row, const std::string& key) {
  auto it = row.find(key);
  return it == row.end() ? std::string() : it->second;
}

// Binds a library text: numbers as numbers, an absent or empty value as NULL, other texts as they
// are (nothing is lost).
void bind_value(sqlite3_stmt* s, int index, const std::string& text, ColumnKind kind) {
  if (text.empty()) {
    sqlite3_bind_null(s, index);
    return;
  }
  if (kind != ColumnKind::kText) {
    if (auto v = parse_number(text)) {
      // "12.0" is stored as the integer 12, "12.5" stays a double. Below 9e15, which is less than
      // 2^53, a double holds whole numbers exactly, and the cast cannot overflow.
      if (kind == ColumnKind::kInteger && std::trunc(*v) == *v && std::fabs(*v) < 9e15) {
        sqlite3_bind_int64(s, index, static_cast<sqlite3_int64>(*v));
      } else {
        sqlite3_bind_double(s, index, *v);
      }
      return;
    }
  }
  // SQLITE_TRANSIENT makes SQLite copy the text. Callers pass temporaries from value_of that are
  // gone before sqlite3_step runs.
  sqlite3_bind_text(s, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

RowStore::RowStore(Token, sqlite3* db, std::string path, std::string summary_table,
                   std::vector<Column> summary_values, std::string detail_table,
                   std::vector<Column> detail_values)
    : db_(db),
      path_(std::move(path)),
      summary_{std::move(summary_table), std::move(summary_values)},
      detail_{std::move(detail_table), std::move(detail_values)} {}

// Closes the connection taken over in the constructor. store_rows and count finalize their
// statements before they return, so none is left to block this.
RowStore::~RowStore() {
  sqlite3_close(db_);
}

std::unique_ptr<RowStore> RowStore::open(const std::string& path,
                                         const std::vector<Column>& summary_values,
                                         const std::vector<Column>& detail_values,
                                         std::string& error) {
  // Checked before the database is opened, so that a bad key does not leave a new file behind.
  for (const auto* columns : {&summary_values, &detail_values}) {
    for (const Column& c : *columns) {
      if (!plain_identifier(c.key)) {
        error = "unusable column name '" + c.key + "'";
        return nullptr;
      }
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open can still hand back a handle that must be closed, and the message above has to
    // be read from it first.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // From here the RowStore owns db, so the failure path below closes it through the destructor.
  auto store = std::make_unique<RowStore>(Token{}, db, path, kSummaryTable, summary_values,
                                          kDetailTable, detail_values);
  if (!store->create_tables(error)) {
    error = "cannot use database " + path + ": " + error;
    return nullptr;
  }
  return store;
}

bool RowStore::create_tables(std::string& error) {
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // halfway through.
  std::string sql = "BEGIN IMMEDIATE;";
  for (const Table* t : {&summary_, &detail_}) {
    sql += "CREATE TABLE IF NOT EXISTS " + t->name +
           " (serialnumber TEXT NOT NULL, unix_time INTEGER NOT NULL, timestamp TEXT NOT NULL";
    // A kInteger column with key status adds: , "status" INTEGER. An existing table is left as it
    // is, whatever its columns.
    for (const Column& c : t->values) sql += ", \"" + c.key + "\" " + sql_type(c.kind);
    // store_rows names this same pair in its ON CONFLICT clause; SQLite needs a matching unique
    // key for that.
    sql += ", PRIMARY KEY (serialnumber, unix_time));";
  }
  sql += "COMMIT;";
  if (exec(db_, sql.c_str(), error)) return true;
  std::string ignored;
  exec(db_, "ROLLBACK;", ignored);
  return false;
}

bool RowStore::store(const std::vector<Row>& rows, std::string& error) {
  if (!exec(db_, "BEGIN IMMEDIATE;", error)) {
    error = "cannot write database " + path_ + ": " + error;
    return false;
  }
  // By now store_rows has finalized its statements. A failing COMMIT takes the same rollback path
  // as a failing row.
  if (store_rows(rows, error) && exec(db_, "COMMIT;", error)) return true;
  error = "cannot write database " + path_ + ": " + error;
  std::string ignored;
  exec(db_, "ROLLBACK;", ignored);
  return false;
}

// Must run inside store()'s transaction: it returns at the first bad row and leaves undoing the
// earlier ones to the caller.
bool RowStore::store_rows(const std::vector<Row>& rows, std::string& error) {
  Statement statements[2];
  const Table* tables[2] = {&summary_, &detail_};
  for (int i = 0; i < 2; ++i) {
    const Table& t = *tables[i];
    std::string cols = "serialnumber, unix_time, timestamp";
    std::string marks = "?, ?, ?";
    std::string updates = "timestamp = excluded.timestamp";
    for (const Column& c : t.values) {
      cols += ", \"" + c.key + "\"";
      marks += ", ?";
      // excluded is the row that met the conflict, so a value missing from the new row overwrites
      // the stored one with NULL.
      updates += ", \"" + c.key + "\" = excluded.\"" + c.key + "\"";
    }
    std::string sql = "INSERT INTO " + t.name + " (" + cols + ") VALUES (" + marks +
                      ") ON CONFLICT (serialnumber, unix_time) DO UPDATE SET " + updates + ";";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      sqlite3_finalize(s);
      return false;
    }
    statements[i].reset(s);
  }
  for (const Row& row : rows) {
    std::string record = value_of(row, kRecordKey);
    int i = record == "summary" ? 0 : record == "detail" ? 1 : -1;
    if (i < 0) continue;
    sqlite3_stmt* s = statements[i].get();
    auto unix_time = parse_number(value_of(row, kUnixTimeKey));
    if (!unix_time) {
      error = "row without a time";
      return false;
    }
    // A statement that has been stepped takes no new bindings until it is reset.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // An empty serial number or timestamp is bound as NULL, which the NOT NULL columns reject, so
    // the whole call fails.
    bind_value(s, 1, value_of(row, kSerialKey), ColumnKind::kText);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(*unix_time));
    bind_value(s, 3, value_of(row, kTimestampKey), ColumnKind::kText);
    // Parameters 1 to 3 are bound above; the value columns follow from 4 in the order the INSERT
    // text lists them.
    int index = 4;
    for (const Column& c : tables[i]->values) bind_value(s, index++, value_of(row, c.key), c.kind);
    if (sqlite3_step(s) != SQLITE_DONE) {
      error =
          db_error(db_, "row " + value_of(row, kSerialKey) + " " + value_of(row, kTimestampKey));
      return false;
    }
  }
  return true;
}

std::int64_t RowStore::count(const std::string& table) const {
  // A table name cannot be a bound parameter, so it is vetted before it joins the SQL text.
  if (!plain_identifier(table)) return -1;
  std::string sql = "SELECT COUNT(*) FROM " + table + ";";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return -1;
  }
  Statement s(raw);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(s.get(), 0);
}

}  // namespace quor_tool
