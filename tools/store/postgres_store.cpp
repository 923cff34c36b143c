// The store in a PostgreSQL database, through libpq.
//
// Built for many collectors on one server: a connection is held only while the store reads or
// writes (release() lets it go), the schema is checked with plain reads and locked only to be
// created or upgraded, writers of one plant take turns through a transaction-scoped advisory lock
// on the plant's key, and a write is a constant number of round trips (one pipeline of
// statements whose rows travel as array parameters), with nothing kept across transactions, so
// that a pooler in transaction mode can stand in between.

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "tools/store/store_backends.h"

namespace quor_tool {
namespace {

using Clock = std::chrono::steady_clock;

// Class of the schema lock: "QUOR", second key 0. The plants' locks use the one-key form, whose
// keys PostgreSQL keeps apart from the two-key form's.
constexpr int kLockClass = 0x51554F52;

// How long a writer waits for another writer of its plant (or for the schema) before it gives up.
constexpr const char* kLockTimeout = "SET LOCAL lock_timeout = '60s'";

// How long a writer waits for another one that creates or upgrades the schema, and how often it
// looks whether that one is done.
constexpr auto kSchemaWait = std::chrono::seconds(60);
constexpr auto kSchemaPoll = std::chrono::milliseconds(100);

// Rows per statement of a write: bounds the server's memory for one statement, not the round
// trips (the statements of a write go in one pipeline).
constexpr std::size_t kRowsPerStatement = 20000;

// The pause between connection attempts starts here and grows by half up to the cap; each pause
// is drawn between none and the whole of it, so that collectors started together spread out. A
// low cap keeps the slots busy that a full server frees: the collectors that found none come
// back within half a second, not after a long pause they drew early.
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kMaxPause = std::chrono::milliseconds(500);

struct ConnectionCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

struct OptionsCloser {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// The row tables and their records, summary first.
constexpr const char* kTables[2] = {kSummaryTable, kDetailTable};
constexpr const char* kRecords[2] = {"summary", "detail"};

// The row tables are partitioned by month of unix_time and refer to plants only through the
// writer, which holds the plant row (FOR KEY SHARE) in its own transaction: a foreign key would
// check every row against plants.
constexpr SqlDialect kDialect = {"BIGINT",  "DOUBLE PRECISION",
                                 "BOOLEAN", "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY",
                                 "",        " PARTITION BY RANGE (unix_time)"};

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool result_ok(const PGresult* r) {
  const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// By when the server must have answered (none: no bound, as without --max-time), and whether
// it did not: then the connection's state is unknown and it is dropped.
struct Deadline {
  std::optional<Clock::time_point> at;
  bool passed = false;
};

constexpr const char* kNoAnswer = "the server did not answer before the run's time ran out";

// Waits until the server's next answer is in, sending meanwhile what is still queued (the
// connection is nonblocking, so that a server that went silent cannot hold the run past its
// time); false when the connection failed or the deadline passed.
bool await_answer(PGconn* c, Deadline& deadline) {
  for (;;) {
    const int queued = PQflush(c);  // 0: all sent, 1: more to send, -1: failed
    if (queued < 0) return false;
    if (queued == 0 && !PQisBusy(c)) return true;
    if (PQsocket(c) < 0) return false;
    int wait_ms = -1;
    if (deadline.at) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline.at - Clock::now()).count();
      if (left <= 0) {
        deadline.passed = true;
        return false;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 60000));
    }
    pollfd p{PQsocket(c), static_cast<short>(POLLIN | (queued == 1 ? POLLOUT : 0)), 0};
    const int n = poll(&p, 1, wait_ms);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) && PQconsumeInput(c) == 0) return false;
  }
}

// The next result of what was sent, waited for until the deadline; nullptr at the end of a
// query's results, or on failure (error set).
Result next_result(PGconn* c, Deadline& deadline, std::string& error) {
  if (!await_answer(c, deadline)) {
    error = deadline.passed ? kNoAnswer : trimmed(PQerrorMessage(c));
    if (error.empty()) error = "the connection failed";
    return nullptr;
  }
  return Result(PQgetResult(c));
}

// A statement and its parameters (texts, never NULL) for a pipeline.
struct Statement {
  std::string sql;
  std::vector<const std::string*> params;
};

// Runs statements in one round trip: libpq's pipeline mode, one synchronisation point at the
// end, so that a failing statement skips the rest. The results in order; false with error set
// when one failed.
bool run_pipeline(PGconn* c, const std::vector<Statement>& statements, std::vector<Result>& results,
                  std::string& error, Deadline& deadline) {
  results.clear();
  if (PQenterPipelineMode(c) != 1) {
    error = trimmed(PQerrorMessage(c));
    return false;
  }
  bool sent = true;
  for (const Statement& s : statements) {
    std::vector<const char*> values;
    for (const std::string* p : s.params) values.push_back(p->c_str());
    if (PQsendQueryParams(c, s.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) != 1) {
      sent = false;
      break;
    }
  }
  if (sent && PQpipelineSync(c) != 1) sent = false;
  if (!sent) {
    error = trimmed(PQerrorMessage(c));
    PQexitPipelineMode(c);
    return false;
  }
  bool ok = true;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    Result r = next_result(c, deadline, error);
    if (!r) {
      if (error.empty()) error = trimmed(PQerrorMessage(c));
      if (!deadline.passed) PQexitPipelineMode(c);
      return false;
    }
    if (ok && !result_ok(r.get())) {
      ok = false;
      error = trimmed(PQresultErrorMessage(r.get()));
      if (error.empty()) error = trimmed(PQerrorMessage(c));
    }
    std::string ignored;
    while (Result more = next_result(c, deadline, ignored)) {
    }
    if (deadline.passed) {
      error = kNoAnswer;
      return false;
    }
    results.push_back(std::move(r));
  }
  // The synchronisation point's own result.
  std::string ignored;
  while (Result r = next_result(c, deadline, ignored)) {
    if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
  }
  if (deadline.passed) {
    error = kNoAnswer;
    return false;
  }
  PQexitPipelineMode(c);
  return ok;
}

// --- arrays of values in PostgreSQL's text form ----------------------------------------------

// One array parameter ("{1,NULL,\"a b\"}"), built as the rows come.
class ArrayText {
 public:
  void null() { sep() += "NULL"; }
  void number(std::string_view digits) { sep() += digits; }
  void integer(std::int64_t v) {
    char buf[24];
    sep().append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // The shortest text that reads back as the same double.
  void real(double v) {
    char buf[32];
    sep().append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // Quoted, so that any text survives.
  void text(std::string_view t) {
    std::string& out = sep();
    out += '"';
    for (char c : t) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  void value(const StoredValue& v, ColumnKind kind) {
    switch (v.kind) {
      case StoredValue::Kind::kNull:
        return null();
      case StoredValue::Kind::kInteger:
        return integer(v.integer);
      case StoredValue::Kind::kReal:
        return real(v.real);
      case StoredValue::Kind::kText:
        // A number column that got no number: kept empty rather than refusing the download.
        return kind == ColumnKind::kText ? text(v.text) : null();
    }
  }
  // The parameter; the array is closed once.
  const std::string* done() {
    if (!closed_) text_ += '}';
    closed_ = true;
    return &text_;
  }

 private:
  std::string& sep() {
    text_ += text_.size() > 1 ? "," : "";
    return text_;
  }
  std::string text_ = "{";
  bool closed_ = false;
};

const char* array_type(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kText:
      return "text[]";
    case ColumnKind::kInteger:
      return "int8[]";
    case ColumnKind::kNumber:
      break;
  }
  return "float8[]";
}

// The days of a write ($2 to $10 of its statements) and the rows of both tables.
constexpr int kDayFields = 9;
constexpr const char* kDayColumns =
    "record, serialnumber, day, day_begin, day_end, complete, row_count, day_yield, peak_power";
constexpr const char* kDayTypes[kDayFields] = {"text[]", "text[]", "text[]",   "int8[]",  "int8[]",
                                               "bool[]", "int8[]", "float8[]", "float8[]"};

// A part of a write: whole days and their rows, at most about kRowsPerStatement.
struct Batch {
  explicit Batch(const StoreColumns& columns)
      : rows{std::vector<ArrayText>(3 + columns.summary_values.size()),
             std::vector<ArrayText>(3 + columns.detail_values.size())} {}
  ArrayText days[kDayFields];
  std::vector<ArrayText> rows[2];  // serialnumber, unix_time, timestamp, the values
  std::size_t day_count = 0;
  std::size_t row_count = 0;
  bool has_rows[2] = {false, false};
};

// The incoming days (of one record, or of both with nullptr) that replace what is stored for
// them, by replaces_stored()'s rule: no stored day, or a stored day that is incomplete and has
// no more rows. None while the plant's row is missing or the schema is not the one checked at
// the start (the commit goes in the same round trip; the client then tells why nothing came).
std::string replacing_days(const char* record) {
  std::string sql = "SELECT n.* FROM unnest(";
  for (int i = 0; i < kDayFields; ++i) {
    sql += (i ? ", $" : "$") + std::to_string(i + 2) + "::" + kDayTypes[i];
  }
  sql += std::string(") AS n(") + kDayColumns +
         ") LEFT JOIN stored_days s ON s.plant_id = $1 AND s.record = n.record AND "
         "s.serialnumber = n.serialnumber AND s.day = n.day WHERE (s.plant_id IS NULL OR (NOT "
         "s.complete AND n.row_count >= s.row_count)) AND EXISTS (SELECT 1 FROM plants, "
         "schema_version v WHERE plant_id = $1 AND v.version = " +
         std::to_string(kSchemaVersion) + ")";
  if (record) sql += std::string(" AND n.record = '") + record + "'";
  return sql;
}

// One row table's part of a write: the replacing days' rows go in where they differ from the
// stored ones (equal rows are left alone: no dead row, no WAL), and their stored rows that the
// download no longer has go.
// "(a.x, a.y) IS NOT DISTINCT FROM (b.x, b.y)" over `names`: a stored row equal to an incoming
// one. Such rows are left out before the upsert, which would lock (and log) every row it meets.
std::string same(const char* a, const char* b, const std::vector<std::string>& names) {
  std::string left, right;
  for (const std::string& n : names) {
    left += (left.empty() ? "" : ", ") + std::string(a) + "." + n;
    right += (right.empty() ? "" : ", ") + std::string(b) + "." + n;
  }
  return "(" + left + ") IS NOT DISTINCT FROM (" + right + ")";
}

std::string rows_statement(int table, const std::vector<Column>& values) {
  const std::string cols = "serialnumber, unix_time, timestamp" + quoted_columns(values);
  std::string types = "$11::text[], $12::int8[], $13::text[]";
  for (std::size_t k = 0; k < values.size(); ++k) {
    types += ", $" + std::to_string(14 + k) + "::" + array_type(values[k].kind);
  }
  const std::string t = kTables[table];
  std::vector<std::string> compared = {"timestamp"};
  for (const Column& c : values) compared.push_back("\"" + c.key + "\"");
  return "WITH d AS (" + replacing_days(kRecords[table]) + "), i AS (SELECT * FROM unnest(" +
         types + ") AS i(" + cols + ")), gone AS (DELETE FROM " + t +
         " t USING d WHERE t.plant_id = $1 AND t.serialnumber = d.serialnumber AND t.unix_time "
         ">= d.day_begin AND t.unix_time < d.day_end AND (t.serialnumber, t.unix_time) NOT IN "
         // NOT IN, not NOT EXISTS: a hashed lookup, where the planner, which cannot know how many
         // days the write replaces, would compare every stored row with every incoming one. The
         // keys are unnested anew, so that i, used once, is not materialized.
         "(SELECT * FROM unnest($11::text[], $12::int8[]))) INSERT INTO " +
         t + " AS t (plant_id, " + cols +
         ") SELECT $1::int8, i.* FROM i JOIN d ON d.serialnumber " +
         "= i.serialnumber AND i.unix_time >= d.day_begin AND i.unix_time < d.day_end WHERE NOT " +
         "EXISTS (SELECT 1 FROM " + t + " s WHERE s.plant_id = $1 AND s.serialnumber = " +
         "i.serialnumber AND s.unix_time = i.unix_time AND " + same("s", "i", compared) +
         ") ON CONFLICT (plant_id, serialnumber, unix_time) DO UPDATE SET " +
         upsert_updates(values) + " WHERE (t.*) IS DISTINCT FROM (excluded.*)";
}

// The days' records, last in a batch, as they decide on the stored records as they were: what
// was replaced, and how many rows that took.
std::string days_statement() {
  return "WITH d AS (" + replacing_days(nullptr) +
         "), inv AS (INSERT INTO inverters (plant_id, serialnumber) SELECT DISTINCT $1::int8, "
         "serialnumber FROM d WHERE record = 'detail' ON CONFLICT DO NOTHING), up AS (INSERT "
         "INTO stored_days AS t (plant_id, " +
         std::string(kDayColumns) + ") SELECT $1::int8, d.* FROM d WHERE NOT EXISTS (SELECT 1 " +
         "FROM stored_days s WHERE s.plant_id = $1 AND s.record = d.record AND s.serialnumber = " +
         "d.serialnumber AND s.day = d.day AND " +
         same("s", "d",
              {"day_begin", "day_end", "complete", "row_count", "day_yield", "peak_power"}) +
         ") ON CONFLICT (plant_id, " +
         "record, serialnumber, day) DO UPDATE SET day_begin = excluded.day_begin, day_end = " +
         "excluded.day_end, complete = excluded.complete, row_count = excluded.row_count, " +
         "day_yield = excluded.day_yield, peak_power = excluded.peak_power WHERE (t.*) IS " +
         "DISTINCT FROM (excluded.*)) SELECT count(*), COALESCE(sum(row_count), 0) FROM d";
}

// --- monthly partitions ------------------------------------------------------------------------

// The UTC month that holds t: its begin, and the begin of the next.
std::pair<std::int64_t, std::int64_t> month_of(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm u{};
  gmtime_r(&tt, &u);
  std::tm first{};
  first.tm_year = u.tm_year;
  first.tm_mon = u.tm_mon;
  first.tm_mday = 1;
  std::tm next = first;
  next.tm_mon += 1;
  return {static_cast<std::int64_t>(timegm(&first)), static_cast<std::int64_t>(timegm(&next))};
}

// detail_rows_y2026m12: the partition of `table` for the month that begins at `begin`.
std::string partition_name(const char* table, std::int64_t begin) {
  std::time_t tt = static_cast<std::time_t>(begin);
  std::tm u{};
  gmtime_r(&tt, &u);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s_y%04dm%02d", table, u.tm_year + 1900, u.tm_mon + 1);
  return buf;
}

// --- connecting -------------------------------------------------------------------------------

// Failures of a connection attempt worth another try: the server is there but busy (or a pooler
// in front of it is), or, for `unreachable`, not there at the moment.
bool worth_retrying(const std::string& message, bool unreachable) {
  static const char* const kBusy[] = {
      "too many clients", "too many connections", "remaining connection slots", "starting up",
      "shutting down",    "in recovery mode",     "no more connections allowed"};
  static const char* const kAway[] = {"Connection refused",       "timeout expired",
                                      "Connection reset",         "server closed the connection",
                                      "No route to host",         "Network is unreachable",
                                      "No such file or directory"};
  for (const char* m : kBusy) {
    if (message.find(m) != std::string::npos) return true;
  }
  if (!unreachable) return false;
  for (const char* m : kAway) {
    if (message.find(m) != std::string::npos) return true;
  }
  return false;
}

void ignore_notice(void*, const char*) {}

// The URI's parts that messages may show: host, port and database, never credentials.
std::string describe(PQconninfoOption* options) {
  std::string host, port, db;
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword;
    if (k == "host") host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") db = o->val;
  }
  return "postgresql://" + host + (port.empty() ? "" : ":" + port) + "/" + db;
}

// Per serial number of the plant named $1, the begin of its newest stored day.
constexpr const char* kNewestDays =
    "SELECT serialnumber, MAX(day_begin) FROM stored_days WHERE plant_id = (SELECT plant_id FROM "
    "plants WHERE name = $1) AND record = 'detail' GROUP BY serialnumber";

std::map<std::string, std::int64_t> newest_of(const PGresult* r) {
  std::map<std::string, std::int64_t> out;
  for (int i = 0; i < PQntuples(r); ++i) out[PQgetvalue(r, i, 0)] = std::stoll(PQgetvalue(r, i, 1));
  return out;
}

const char* const kOurTables[] = {"schema_version", "plants",      "inverters",
                                  "summary_rows",   "detail_rows", "stored_days"};

// What a look at the database found, in one round trip.
struct Inspection {
  std::vector<std::string> present;  // of kOurTables
  bool read_only = false;
  bool partitioned = false;  // the row tables (an earlier schema has plain tables)
  bool versioned = false;    // schema_version could be read
  std::string version_error;
  std::string application;
  int version = 0;
  std::optional<std::int64_t> plant_id;
  std::vector<std::string> missing;  // partitions asked about that do not exist
  std::optional<std::map<std::string, std::int64_t>> newest;  // per inverter, of the plant
};

// A month's partition of a row table.
struct Partition {
  std::string name;
  const char* table;
  std::int64_t begin;
  std::int64_t end;
};

class PostgresStore : public Store {
 public:
  PostgresStore(const std::string& uri, std::string where, std::string plant, StoreColumns columns,
                ConnectRetry retry, bool has_timeout)
      : uri_(uri),
        where_(std::move(where)),
        plant_(std::move(plant)),
        columns_(std::move(columns)),
        retry_(retry),
        values_{RowValues(columns_.summary_values, true), RowValues(columns_.detail_values, false)},
        rows_sql_{rows_statement(0, columns_.summary_values),
                  rows_statement(1, columns_.detail_values)},
        days_sql_(days_statement()) {
    // The URI's own settings come first; a connect timeout applies unless the URI sets one.
    keys_ = {"dbname", "fallback_application_name"};
    values_text_ = {uri_.c_str(), kApplicationName};
    if (!has_timeout) {
      keys_.push_back("connect_timeout");
      values_text_.push_back("10");
    }
    keys_.push_back(nullptr);
    values_text_.push_back(nullptr);
  }

  // Connects and checks the database (creating the schema on first use) and the plant; `foreign`
  // tells a database that is not ours.
  bool open(bool& foreign, std::string& error) {
    return connect(error) && prepare(recent_partitions(), false, foreign, error);
  }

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
  bool lost() override { return c_ && (deadline_.passed || PQstatus(c_.get()) == CONNECTION_BAD); }
  void release() override { c_.reset(); }
  void retry_connecting(const ConnectRetry& retry) override {
    retry_ = retry;
    deadline_.at = retry.deadline;
  }
  bool timed_out() const { return deadline_.passed; }
  bool commit_unanswered() const override { return commit_unanswered_; }
  std::string take_note() override { return std::exchange(note_, {}); }

 private:
  bool connect(std::string& error);
  // Rolls the connection's open transaction back, if any.
  void abandon();
  bool under_schema_lock(const std::function<bool(std::string&)>& work,
                         const std::function<bool(bool&, std::string&)>& settled,
                         std::string& error);
  bool inspect(const std::vector<Partition>& partitions, Inspection& in, std::string& error);
  bool inspect_once(const std::vector<Partition>& partitions, Inspection& in, std::string& error);
  // `partitions` are looked up, and with `create` made where missing.
  bool prepare(const std::vector<Partition>& partitions, bool create, bool& foreign,
               std::string& error);
  bool create_or_upgrade(bool& foreign, std::string& error);
  bool register_plant(std::string& error);
  bool create_partitions(const std::vector<Partition>& wanted,
                         const std::vector<std::string>& missing, std::string& error);
  std::vector<Partition> partitions_needed() const;
  std::vector<Partition> recent_partitions() const;
  bool send_batches(std::string& error);
  Result run(const std::string& sql, const std::vector<std::string>& params, std::string& error);
  bool exec(const std::string& sql, std::string& error);
  Result last_result(std::string& error);
  Batch& batch_for(std::size_t rows);
  std::optional<std::vector<Row>> read_rows(const std::string& where, bool summary,
                                            std::vector<std::string> params, std::string& error);
  bool peak_batch(int table, const std::vector<const StoredDay*>& days,
                  std::vector<std::int64_t>& out, std::string& error);
  bool failed(std::string& error) const;
  std::string plant() const { return std::to_string(plant_id_); }

  std::string uri_;
  std::string where_;  // the database without credentials, for messages
  std::string plant_;
  StoreColumns columns_;
  ConnectRetry retry_;
  Deadline deadline_;  // of the statements, from retry_
  bool commit_unanswered_ = false;
  std::vector<const char*> keys_;
  std::vector<const char*> values_text_;
  Connection c_;
  std::int64_t plant_id_ = 0;
  bool partitioned_ = false;
  std::set<std::string> present_;  // partitions seen
  // The plant's newest stored days, read with the first look at the database.
  std::optional<std::map<std::string, std::int64_t>> newest_;
  std::string note_;
  RowValues values_[2];  // summary_rows, detail_rows
  std::string rows_sql_[2];
  std::string days_sql_;
  // What the open transaction will write, and the months its rows fall in, per table.
  std::vector<Batch> batches_;
  std::set<std::int64_t> months_[2];
  WriteSummary* summary_ = nullptr;
};

bool PostgresStore::failed(std::string& error) const {
  error = "cannot write database " + where_ + ": " + error;
  return false;
}

bool PostgresStore::connect(std::string& error) {
  c_.reset();
  const auto start = Clock::now();
  std::minstd_rand random(static_cast<unsigned>(start.time_since_epoch().count()));
  auto pause = std::chrono::duration<double>(kFirstPause);
  for (int attempt = 1;; ++attempt) {
    Connection c(PQconnectdbParams(keys_.data(), values_text_.data(), 1));
    const std::string why = !c                                   ? std::string("out of memory")
                            : PQstatus(c.get()) == CONNECTION_OK ? std::string()
                                                                 : trimmed(PQerrorMessage(c.get()));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    char tried[96];
    std::snprintf(tried, sizeof tried, "after %d attempts in %.1f s", attempt, took);
    if (why.empty()) {
      PQsetNoticeProcessor(c.get(), ignore_notice, nullptr);
      PQsetnonblocking(c.get(), 1);
      deadline_ = Deadline{retry_.deadline};
      c_ = std::move(c);
      if (attempt > 1) note_ = "connected to database " + where_ + " " + tried;
      return true;
    }
    const auto wait = pause * std::uniform_real_distribution<double>(0.0, 1.0)(random);
    if (!worth_retrying(why, retry_.unreachable) ||
        Clock::now() + std::chrono::duration_cast<Clock::duration>(wait) > retry_.until) {
      error = "cannot open database " + where_ + ": " + why;
      if (attempt > 1)
        error += std::string(" (connecting was tried again, given up ") + tried + ")";
      return false;
    }
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 1.5, std::chrono::duration<double>(kMaxPause));
  }
}

Result PostgresStore::run(const std::string& sql, const std::vector<std::string>& params,
                          std::string& error) {
  if (!c_ && !connect(error)) return nullptr;
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  if (PQsendQueryParams(c_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0) != 1) {
    error = trimmed(PQerrorMessage(c_.get()));
    return nullptr;
  }
  return last_result(error);
}

// SQL text without values, possibly several statements.
bool PostgresStore::exec(const std::string& sql, std::string& error) {
  if (!c_) {
    error = "no connection";
    return false;
  }
  if (PQsendQuery(c_.get(), sql.c_str()) != 1) {
    error = trimmed(PQerrorMessage(c_.get()));
    return false;
  }
  return last_result(error) != nullptr;
}

// Every result of what was sent, waited for until the deadline: the first that failed (nullptr,
// error set) or the last.
Result PostgresStore::last_result(std::string& error) {
  Result last;
  std::string failure;
  for (;;) {
    std::string e;
    Result r = next_result(c_.get(), deadline_, e);
    if (!r) {
      if (deadline_.passed || !e.empty()) failure = e;
      break;
    }
    if (failure.empty() && !result_ok(r.get())) {
      failure = trimmed(PQresultErrorMessage(r.get()));
      if (failure.empty()) failure = trimmed(PQerrorMessage(c_.get()));
    }
    last = std::move(r);
  }
  if (failure.empty() && last) return last;
  error = failure.empty() ? trimmed(PQerrorMessage(c_.get())) : failure;
  return nullptr;
}

// The statements of a look each see the database as it is when they run: a schema that another
// writer commits meanwhile shows in the later ones only, and such a look is taken again.
bool PostgresStore::inspect(const std::vector<Partition>& partitions, Inspection& in,
                            std::string& error) {
  constexpr int kLooks = 3;
  for (int look = 1;; ++look) {
    if (!inspect_once(partitions, in, error)) return false;
    const bool listed =
        std::find(in.present.begin(), in.present.end(), "schema_version") != in.present.end();
    if (listed == in.versioned || in.version_error.size() > 0 || look == kLooks) return true;
  }
}

bool PostgresStore::inspect_once(const std::vector<Partition>& partitions, Inspection& in,
                                 std::string& error) {
  std::string tables =
      "SELECT current_setting('transaction_read_only') = 'on', COALESCE((SELECT "
      "relkind::text FROM pg_class WHERE oid = to_regclass('detail_rows')), '')";
  for (const char* t : kOurTables) tables += std::string(", to_regclass('") + t + "') IS NOT NULL";
  std::string names = "{";
  for (const Partition& p : partitions) names += (names.size() > 1 ? "," : "") + p.name;
  names += "}";
  std::vector<Statement> statements = {
      {tables, {}},
      {"SELECT application, version FROM schema_version", {}},
      {"SELECT plant_id FROM plants WHERE name = $1", {&plant_}},
      {"SELECT n FROM unnest($1::text[]) AS n WHERE to_regclass(n) IS NULL", {&names}},
      {kNewestDays, {&plant_}}};
  std::vector<Result> r;
  run_pipeline(c_.get(), statements, r, error, deadline_);
  if (r.size() != statements.size() || !result_ok(r[0].get())) {
    if (error.empty()) error = "unexpected answer";
    return false;
  }
  in = Inspection{};
  const PGresult* t = r[0].get();
  in.read_only = std::string(PQgetvalue(t, 0, 0)) == "t";
  in.partitioned = std::string(PQgetvalue(t, 0, 1)) == "p";
  for (int i = 0; i < static_cast<int>(std::size(kOurTables)); ++i) {
    if (std::string(PQgetvalue(t, 0, i + 2)) == "t") in.present.push_back(kOurTables[i]);
  }
  error.clear();
  if (!result_ok(r[1].get())) {
    in.version_error = trimmed(PQresultErrorMessage(r[1].get()));
    return true;
  }
  in.versioned = true;
  if (PQntuples(r[1].get()) == 1) {
    in.application = PQgetvalue(r[1].get(), 0, 0);
    in.version = std::atoi(PQgetvalue(r[1].get(), 0, 1));
  }
  if (result_ok(r[2].get()) && PQntuples(r[2].get()) == 1) {
    in.plant_id = std::stoll(PQgetvalue(r[2].get(), 0, 0));
  }
  if (result_ok(r[4].get())) in.newest = newest_of(r[4].get());
  if (result_ok(r[3].get())) {
    for (int i = 0; i < PQntuples(r[3].get()); ++i)
      in.missing.push_back(PQgetvalue(r[3].get(), i, 0));
  }
  return true;
}

// Whether the schema found is ours: false with `foreign` and error set when not, and for a
// database that cannot be written.
bool usable(const Inspection& in, bool& foreign, std::string& error) {
  foreign = false;
  if (in.read_only) {
    error = "it is read-only (transaction_read_only is on: a standby, or a read-only role)";
    return false;
  }
  const bool has_version =
      std::find(in.present.begin(), in.present.end(), "schema_version") != in.present.end();
  foreign = true;
  if (has_version && !in.versioned) {
    error = "its table schema_version is not ours: " + in.version_error;
    return false;
  }
  if (has_version && in.application != kApplicationName) {
    error = "its table schema_version belongs to another application";
    return false;
  }
  if (has_version && in.version > kSchemaVersion) {
    error = "written by a newer quor-inverter (schema " + std::to_string(in.version) +
            ", this one knows " + std::to_string(kSchemaVersion) + ")";
    return false;
  }
  if (!has_version && !in.present.empty()) {
    std::string names;
    for (const std::string& t : in.present) names += (names.empty() ? "" : ", ") + t;
    error = "it holds tables of another application (" + names +
            "); use a database or schema of its own";
    return false;
  }
  foreign = false;
  return true;
}

bool ready(const Inspection& in) {
  return in.versioned && in.version == kSchemaVersion;
}

// Plain reads in the steady state; the database-wide lock only to create or upgrade the schema,
// which is looked at again under it (another writer may have done it meanwhile).
bool PostgresStore::prepare(const std::vector<Partition>& partitions, bool create, bool& foreign,
                            std::string& error) {
  Inspection in;
  if (!inspect(partitions, in, error)) return false;
  if (!usable(in, foreign, error)) return false;
  if (!ready(in)) {
    if (!create_or_upgrade(foreign, error) || !inspect(partitions, in, error)) return false;
  }
  partitioned_ = in.partitioned;
  newest_ = in.newest;
  for (const Partition& p : partitions) {
    if (std::find(in.missing.begin(), in.missing.end(), p.name) == in.missing.end()) {
      present_.insert(p.name);
    }
  }
  if (in.plant_id) {
    plant_id_ = *in.plant_id;
  } else if (!register_plant(error)) {
    return false;
  }
  // At the start the recent months are only looked at; the write creates what it needs.
  if (!partitioned_ || in.missing.empty() || !create) return true;
  if (!create_partitions(partitions, in.missing, error)) return false;
  for (const Partition& p : partitions) present_.insert(p.name);
  return true;
}

// Writers that find the schema lock taken do not queue on it (collectors started together would
// each hold it in turn): they look again with plain reads until its holder is done.
bool PostgresStore::under_schema_lock(const std::function<bool(std::string&)>& work,
                                      const std::function<bool(bool&, std::string&)>& settled,
                                      std::string& error) {
  const auto until = Clock::now() + kSchemaWait;
  for (;;) {
    Result held;
    if (!exec("BEGIN", error) || !(held = run("SELECT pg_try_advisory_xact_lock($1::int4, 0)",
                                              {std::to_string(kLockClass)}, error))) {
      abandon();
      return false;
    }
    if (std::string(PQgetvalue(held.get(), 0, 0)) == "t") {
      const bool done = work(error) && exec("COMMIT", error);
      if (!done) abandon();
      return done;
    }
    abandon();
    std::this_thread::sleep_for(kSchemaPoll);
    bool done = false;
    if (!settled(done, error)) return false;
    if (done) return true;
    if (Clock::now() > until) {
      error =
          "another writer held the schema lock for longer than " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kSchemaWait).count()) +
          " s";
      return false;
    }
  }
}

bool PostgresStore::create_or_upgrade(bool& foreign, std::string& error) {
  auto work = [&](std::string& e) {
    Inspection in;
    // A missing schema_version fails a statement of the look, and with it the transaction,
    // unless a savepoint takes that back.
    return exec("SAVEPOINT look", e) && inspect({}, in, e) &&
           exec("ROLLBACK TO SAVEPOINT look", e) && usable(in, foreign, e) &&
           (ready(in) || exec(in.versioned ? upgrade_sql() : schema_sql(columns_, kDialect), e));
  };
  auto settled = [&](bool& done, std::string& e) {
    Inspection in;
    if (!inspect({}, in, e) || !usable(in, foreign, e)) return false;
    done = ready(in);
    return true;
  };
  return under_schema_lock(work, settled, error);
}

// Looked up before it is inserted, so that a run of a known plant takes no value of the plants'
// sequence (INSERT ... ON CONFLICT takes one even when it inserts nothing).
bool PostgresStore::register_plant(std::string& error) {
  Result added =
      run("INSERT INTO plants (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING "
          "plant_id",
          {plant_}, error);
  if (added && PQntuples(added.get()) == 0) {
    added = run("SELECT plant_id FROM plants WHERE name = $1", {plant_}, error);
  }
  if (!added || PQntuples(added.get()) != 1) {
    if (added) error = "the plant was not registered";
    return false;
  }
  plant_id_ = std::stoll(PQgetvalue(added.get(), 0, 0));
  return true;
}

// A new month's partitions, under the schema lock, in a transaction of their own: the first
// writers of a month create them once, every later one finds them with a plain read.
bool PostgresStore::create_partitions(const std::vector<Partition>& wanted,
                                      const std::vector<std::string>& missing, std::string& error) {
  std::string ddl;
  for (const Partition& p : wanted) {
    if (std::find(missing.begin(), missing.end(), p.name) == missing.end()) continue;
    ddl += "CREATE TABLE IF NOT EXISTS " + p.name + " PARTITION OF " + p.table +
           " FOR VALUES FROM (" + std::to_string(p.begin) + ") TO (" + std::to_string(p.end) + ");";
  }
  if (ddl.empty()) return true;
  auto settled = [&](bool& done, std::string& e) {
    Inspection in;
    if (!inspect(wanted, in, e)) return false;
    done = in.missing.empty();
    return true;
  };
  return under_schema_lock([&](std::string& e) { return exec(ddl, e); }, settled, error);
}

// The months of the rows to write and the month after the newest, so that a partition is there
// before the first rows of a month come.
std::vector<Partition> PostgresStore::partitions_needed() const {
  std::vector<Partition> out;
  for (int table = 0; table < 2; ++table) {
    std::set<std::int64_t> months = months_[table];
    if (!months.empty()) months.insert(month_of(*months.rbegin()).second);
    for (std::int64_t begin : months) {
      out.push_back(
          {partition_name(kTables[table], begin), kTables[table], begin, month_of(begin).second});
    }
  }
  return out;
}

// The months an incremental run writes into as a rule: the last, this one and the next.
std::vector<Partition> PostgresStore::recent_partitions() const {
  constexpr std::int64_t kMonthBack = 35 * 86400;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<Partition> out;
  for (const char* table : kTables) {
    const auto last = month_of(now - kMonthBack);
    const auto current = month_of(now);
    const auto next = month_of(current.second);
    for (const auto& [begin, end] : {last, current, next}) {
      out.push_back({partition_name(table, begin), table, begin, end});
    }
  }
  return out;
}

bool PostgresStore::begin(std::string&) {
  batches_.clear();
  months_[0].clear();
  months_[1].clear();
  summary_ = nullptr;
  return true;
}

Batch& PostgresStore::batch_for(std::size_t rows) {
  if (batches_.empty() ||
      (batches_.back().row_count > 0 && batches_.back().row_count + rows > kRowsPerStatement)) {
    batches_.emplace_back(columns_);
  }
  return batches_.back();
}

// The days go into the write's arrays at once (typed rows need not outlive this call); the
// server decides at the commit, under the plant's lock, which of them replace what it holds.
bool PostgresStore::write_days(const std::vector<DayRows>& days, WriteSummary& summary,
                               std::string&) {
  summary_ = &summary;
  for (const DayRows& d : days) {
    Batch& b = batch_for(d.size());
    const int table = d.summary ? 0 : 1;
    b.days[0].text(kRecords[table]);
    b.days[1].text(d.serial);
    b.days[2].text(d.day.date);
    b.days[3].integer(d.day.begin);
    b.days[4].integer(d.day.end);
    b.days[5].number(d.complete ? "t" : "f");
    b.days[6].integer(static_cast<std::int64_t>(d.size()));
    b.days[7].real(d.day_yield);
    b.days[8].real(d.peak_power);
    ++b.day_count;
    const std::vector<Column>& values =
        d.summary ? columns_.summary_values : columns_.detail_values;
    RowValues& v = values_[table];
    std::vector<ArrayText>& out = b.rows[table];
    std::pair<std::int64_t, std::int64_t> month{0, 0};  // of the row before
    for (std::size_t i = 0; i < d.size(); ++i) {
      v.read(d, i);
      out[0].text(d.serial);
      out[1].value(v.unix_time, ColumnKind::kInteger);
      out[2].text(v.timestamp);
      for (std::size_t k = 0; k < values.size(); ++k) out[3 + k].value(v.values[k], values[k].kind);
      const std::int64_t t = v.unix_time.integer;
      if (v.unix_time.kind == StoredValue::Kind::kInteger &&
          (t < month.first || t >= month.second)) {
        month = month_of(t);
        months_[table].insert(month.first);
      }
    }
    b.row_count += d.size();
    b.has_rows[table] = b.has_rows[table] || d.size() > 0;
  }
  return true;
}

// One round trip: the plant's lock (and its row, held against removal, with the schema's
// version), then per batch the rows of both tables and the days' records, and the commit.
bool PostgresStore::send_batches(std::string& error) {
  const std::string id = plant();
  std::vector<Statement> statements = {
      {"BEGIN", {}},
      {kLockTimeout, {}},
      {"SELECT pg_advisory_xact_lock(plant_id), (SELECT version FROM schema_version) FROM plants "
       "WHERE plant_id = $1 FOR KEY SHARE",
       {&id}}};
  std::vector<std::size_t> day_results;
  for (Batch& b : batches_) {
    std::vector<const std::string*> days = {&id};
    for (ArrayText& a : b.days) days.push_back(a.done());
    for (int table = 0; table < 2; ++table) {
      if (!b.has_rows[table]) continue;
      std::vector<const std::string*> params = days;
      for (ArrayText& a : b.rows[table]) params.push_back(a.done());
      statements.push_back({rows_sql_[table], std::move(params)});
    }
    day_results.push_back(statements.size());
    statements.push_back({days_sql_, std::move(days)});
  }
  statements.push_back({"COMMIT", {}});
  std::vector<Result> r;
  if (!run_pipeline(c_.get(), statements, r, error, deadline_)) {
    // The pipeline ends with the commit: unanswered, the server may have made it.
    commit_unanswered_ = deadline_.passed;
    return false;
  }
  if (PQntuples(r[2].get()) != 1 || std::atoi(PQgetvalue(r[2].get(), 0, 1)) != kSchemaVersion) {
    error = PQntuples(r[2].get()) != 1
                ? "the plant " + plant_ + " is no longer in table plants; nothing was written"
                : "its schema changed during the download; nothing was written";
    return false;
  }
  WriteSummary done;
  std::int64_t days_seen = 0;
  for (std::size_t i = 0; i < batches_.size(); ++i) {
    const PGresult* d = r[day_results[i]].get();
    done.days_written += std::atoi(PQgetvalue(d, 0, 0));
    done.rows_written += std::stoll(PQgetvalue(d, 0, 1));
    days_seen += static_cast<std::int64_t>(batches_[i].day_count);
  }
  done.days_kept = static_cast<int>(days_seen - done.days_written);
  if (summary_) {
    summary_->days_written += done.days_written;
    summary_->days_kept += done.days_kept;
    summary_->rows_written += done.rows_written;
  }
  return true;
}

bool PostgresStore::commit(std::string& error) {
  if (batches_.empty()) return true;
  bool foreign = false;
  // The connection may have been let go during the download; it is opened again for the write.
  // The schema was checked then, and the write checks its version again; only a partition not
  // seen then needs another look first.
  if (lost()) c_.reset();
  const std::vector<Partition> needed = partitions_needed();
  const bool known = std::all_of(needed.begin(), needed.end(), [&](const Partition& p) {
    return !partitioned_ || present_.count(p.name) > 0;
  });
  commit_unanswered_ = false;
  bool done = (c_ || connect(error)) && (known || prepare(needed, true, foreign, error)) &&
              send_batches(error);
  if (!done && known && error.find("no partition of relation") != std::string::npos) {
    // A partition seen at the start is gone (detached meanwhile): looked for and made again.
    abandon();
    done = prepare(needed, true, foreign, error) && send_batches(error);
  }
  batches_.clear();
  newest_.reset();  // read before this write
  return done || failed(error);
}

void PostgresStore::rollback() {
  batches_.clear();
  abandon();
}

void PostgresStore::abandon() {
  // A server that did not answer in time is left: what it does with the open transaction is
  // its own (it rolls it back when it sees the connection gone).
  if (deadline_.passed) c_.reset();
  if (c_ && PQtransactionStatus(c_.get()) != PQTRANS_IDLE) {
    Result r(PQexec(c_.get(), "ROLLBACK"));
  }
}

std::optional<std::map<std::string, std::int64_t>> PostgresStore::newest_days(std::string& error) {
  if (newest_) return std::exchange(newest_, std::nullopt);
  Result r = run(kNewestDays, {plant_}, error);
  if (!r) {
    error = "cannot read database " + where_ + ": " + error;
    return std::nullopt;
  }
  return newest_of(r.get());
}

std::optional<std::vector<Row>> PostgresStore::rows(bool summary, std::int64_t from,
                                                    std::int64_t to, std::string& error) {
  return read_rows("", summary, {plant(), std::to_string(from), std::to_string(to)}, error);
}

std::optional<std::vector<Row>> PostgresStore::serial_rows(bool summary, const std::string& serial,
                                                           std::int64_t from, std::int64_t to,
                                                           std::string& error) {
  return read_rows(" AND serialnumber = $4", summary,
                   {plant(), std::to_string(from), std::to_string(to), serial}, error);
}

// The rows of the plant in [from, to) ($1 to $3) that also match `where`, by serial number and
// time.
std::optional<std::vector<Row>> PostgresStore::read_rows(const std::string& where, bool summary,
                                                         std::vector<std::string> params,
                                                         std::string& error) {
  const std::vector<Column>& values = summary ? columns_.summary_values : columns_.detail_values;
  Result r = run("SELECT serialnumber, unix_time, timestamp" + quoted_columns(values) + " FROM " +
                     (summary ? kSummaryTable : kDetailTable) +
                     " WHERE plant_id = $1 AND unix_time >= $2 AND unix_time < $3" + where +
                     " ORDER BY serialnumber, unix_time",
                 params, error);
  if (!r) {
    error = "cannot read database " + where_ + ": " + error;
    return std::nullopt;
  }
  std::vector<Row> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    Row row;
    row[kSerialKey] = PQgetvalue(r.get(), i, 0);
    row[kUnixTimeKey] = PQgetvalue(r.get(), i, 1);
    row[kTimestampKey] = PQgetvalue(r.get(), i, 2);
    for (std::size_t k = 0; k < values.size(); ++k) {
      int col = static_cast<int>(k) + 3;
      if (!PQgetisnull(r.get(), i, col)) row[values[k].key] = PQgetvalue(r.get(), i, col);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// A number as PostgreSQL writes it in text form; NaN for anything else.
double pg_number(const char* text) {
  double v = std::numeric_limits<double>::quiet_NaN();
  const std::string_view s(text);
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Rows come one at a time (libpq's single-row mode), so the result is never held whole.
bool PostgresStore::scan_detail(const std::vector<std::string>& columns, std::int64_t from,
                                std::int64_t to, const RowVisitor& visit, std::string& error) {
  const std::optional<std::string> sql = scan_sql(columns_.detail_values, columns, error);
  if (!sql) return false;
  if (!c_ && !connect(error)) return false;
  const std::string params[3] = {plant(), std::to_string(from), std::to_string(to)};
  const char* values[3] = {params[0].c_str(), params[1].c_str(), params[2].c_str()};
  if (!PQsendQueryParams(c_.get(), sql->c_str(), 3, nullptr, values, nullptr, nullptr, 0) ||
      !PQsetSingleRowMode(c_.get())) {
    error = "cannot read database " + where_ + ": " + trimmed(PQerrorMessage(c_.get()));
    while (Result r{PQgetResult(c_.get())}) {
    }
    return false;
  }
  std::string serial;
  std::vector<double> numbers(columns.size());
  bool going = true;
  std::string failure;
  // Every result is taken, also after a stop, so that the connection is free again.
  while (Result r{PQgetResult(c_.get())}) {
    const ExecStatusType st = PQresultStatus(r.get());
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK) {
      failure = trimmed(PQresultErrorMessage(r.get()));
      continue;
    }
    if (!going || PQntuples(r.get()) == 0) continue;
    if (serial != PQgetvalue(r.get(), 0, 0)) serial = PQgetvalue(r.get(), 0, 0);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const int col = static_cast<int>(i) + 2;
      numbers[i] = PQgetisnull(r.get(), 0, col) ? std::numeric_limits<double>::quiet_NaN()
                                                : pg_number(PQgetvalue(r.get(), 0, col));
    }
    going =
        visit(ScannedRow{serial, std::strtoll(PQgetvalue(r.get(), 0, 1), nullptr, 10), numbers});
  }
  if (failure.empty()) return true;
  error = "cannot read database " + where_ + ": " + failure;
  return false;
}

std::optional<std::vector<StoredDay>> PostgresStore::stored_days(std::int64_t from, std::int64_t to,
                                                                 std::string& error) {
  Result r =
      run("SELECT record, serialnumber, day, day_begin, day_end, complete, row_count, day_yield, "
          "peak_power FROM stored_days WHERE plant_id = $1 AND day_begin >= $2 AND day_begin < $3 "
          "ORDER BY day_begin, record DESC, serialnumber",
          {plant(), std::to_string(from), std::to_string(to)}, error);
  if (!r) {
    error = "cannot read database " + where_ + ": " + error;
    return std::nullopt;
  }
  std::vector<StoredDay> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    StoredDay d;
    d.summary = std::string(PQgetvalue(r.get(), i, 0)) == "summary";
    d.serial = PQgetvalue(r.get(), i, 1);
    d.date = PQgetvalue(r.get(), i, 2);
    d.begin = std::stoll(PQgetvalue(r.get(), i, 3));
    d.end = std::stoll(PQgetvalue(r.get(), i, 4));
    d.complete = std::string(PQgetvalue(r.get(), i, 5)) == "t";
    d.rows = std::stoll(PQgetvalue(r.get(), i, 6));
    d.day_yield = std::stod(PQgetvalue(r.get(), i, 7));
    d.peak_power = std::stod(PQgetvalue(r.get(), i, 8));
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Days per statement of peak_times(): one round trip for many days, a bounded parameter size.
constexpr std::size_t kPeakDaysPerQuery = 2000;

// An element of an array literal ({"...", ...}), quoted so that any text survives.
void array_text(std::string& out, const std::string& text) {
  out += out.size() > 1 ? ",\"" : "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::optional<std::vector<std::int64_t>> PostgresStore::peak_times(
    const std::vector<const StoredDay*>& days, std::string& error) {
  std::vector<std::int64_t> out(days.size());
  for (int table = 0; table < 2; ++table) {
    std::vector<const StoredDay*> batch;
    std::vector<std::size_t> where;  // of each day of the batch in `days`
    auto flush = [&] {
      std::vector<std::int64_t> found;
      if (!batch.empty() && !peak_batch(table, batch, found, error)) return false;
      for (std::size_t i = 0; i < found.size(); ++i) out[where[i]] = found[i];
      batch.clear();
      where.clear();
      return true;
    };
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (days[i]->summary != (table == 0)) continue;
      batch.push_back(days[i]);
      where.push_back(i);
      if (batch.size() == kPeakDaysPerQuery && !flush()) return std::nullopt;
    }
    if (!flush()) return std::nullopt;
  }
  return out;
}

// One statement for a batch of days of one table: the days go as arrays, and each finds its row
// through the key's range.
bool PostgresStore::peak_batch(int table, const std::vector<const StoredDay*>& days,
                               std::vector<std::int64_t>& out, std::string& error) {
  const std::vector<Column>& values = table == 0 ? columns_.summary_values : columns_.detail_values;
  std::string serials = "{", begins = "{", ends = "{", peaks = "{";
  char buf[32];
  for (const StoredDay* d : days) {
    array_text(serials, d->serial);
    const char* sep = begins.size() > 1 ? "," : "";
    begins += sep + std::to_string(d->begin);
    ends += sep + std::to_string(d->end);
    std::snprintf(buf, sizeof buf, "%s%.17g", sep, d->peak_power);
    peaks += buf;
  }
  Result r = run(std::string("SELECT COALESCE((SELECT r.unix_time FROM ") + kTables[table] +
                     " r WHERE r.plant_id = $1 AND r.serialnumber = d.serial AND r.unix_time "
                     ">= d.b AND r.unix_time < d.e AND " +
                     power_or_zero(values) +
                     " >= d.peak ORDER BY r.unix_time LIMIT 1), d.b) FROM unnest($2::text[], "
                     "$3::int8[], $4::int8[], $5::float8[]) WITH ORDINALITY AS d(serial, b, e, "
                     "peak, n) ORDER BY d.n",
                 {plant(), serials + "}", begins + "}", ends + "}", peaks + "}"}, error);
  if (!r || PQntuples(r.get()) != static_cast<int>(days.size())) {
    if (r) error = "unexpected answer";
    error = "cannot read database " + where_ + ": " + error;
    return false;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(std::stoll(PQgetvalue(r.get(), i, 0)));
  return true;
}

}  // namespace

OpenedStore open_postgres_store(const std::string& uri, const std::string& plant,
                                const StoreColumns& columns, const ConnectRetry& retry) {
  char* parse_error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsCloser> options(
      PQconninfoParse(uri.c_str(), &parse_error));
  if (!options) {
    std::string why = trimmed(parse_error);
    PQfreemem(parse_error);
    return {nullptr, "--db: not a usable PostgreSQL URI: " + why};
  }
  bool has_timeout = false;
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    const std::string key = o->keyword;
    const bool set = o->val && *o->val;
    if (key == "password" && set) {
      return {nullptr,
              "--db: the PostgreSQL URI holds a password; leave it out and use PGPASSWORD, "
              "~/.pgpass or PGPASSFILE"};
    }
    has_timeout |= key == "connect_timeout" && set;
  }
  const std::string where = describe(options.get());
  auto store = std::make_unique<PostgresStore>(uri, where, plant, columns, retry, has_timeout);
  std::string error;
  bool foreign = false;
  if (store->open(foreign, error)) return {std::move(store), {}};
  store->rollback();
  if (error.rfind("cannot open database ", 0) == 0) return {nullptr, error};
  // A server that went silent during the look is one that cannot be reached for now.
  if (store->timed_out()) return {nullptr, "cannot open database " + where + ": " + error};
  if (foreign)
    return {nullptr, "refusing database " + where + ": " + error + "; nothing was written"};
  return {nullptr, "cannot use database " + where + ": " + error};
}

}  // namespace quor_tool
