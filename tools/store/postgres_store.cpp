// The store in a PostgreSQL database, through libpq.

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "tools/store/store_backends.h"

namespace quor_tool {
namespace {

// Class of our advisory locks: "QUOR"; the second key is the plant id, 0 for the schema.
constexpr int kLockClass = 0x51554F52;

// How long a writer waits for another writer of its plant (or for the schema) before it gives up.
constexpr int kLockTimeoutSeconds = 60;

// Bytes handed to COPY at a time.
constexpr std::size_t kCopyChunk = 1 << 16;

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

constexpr SqlDialect kDialect = {"BIGINT", "DOUBLE PRECISION", "BOOLEAN",
                                 "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"};

std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A statement with its values bound as parameters.
class Session {
 public:
  explicit Session(Connection c) : c_(std::move(c)) {}
  PGconn* get() const { return c_.get(); }

  Result run(const std::string& sql, const std::vector<std::string>& params, std::string& error) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r(PQexecParams(c_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_COPY_IN) return r;
    error = trimmed(PQerrorMessage(c_.get()));
    return nullptr;
  }
  // SQL text without values, possibly several statements.
  bool exec(const std::string& sql, std::string& error) {
    Result r(PQexec(c_.get(), sql.c_str()));
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return true;
    error = trimmed(PQerrorMessage(c_.get()));
    return false;
  }
  void rollback() {
    if (PQtransactionStatus(c_.get()) != PQTRANS_IDLE) {
      Result r(PQexec(c_.get(), "ROLLBACK"));
    }
  }

  // COPY table (columns) FROM STDIN with data in COPY's text format.
  bool copy(const std::string& target, const std::string& data, std::string& error) {
    Result start = run("COPY " + target + " FROM STDIN", {}, error);
    if (!start) return false;
    for (std::size_t pos = 0; pos < data.size(); pos += kCopyChunk) {
      std::size_t n = std::min(kCopyChunk, data.size() - pos);
      if (PQputCopyData(c_.get(), data.data() + pos, static_cast<int>(n)) != 1) break;
    }
    if (PQputCopyEnd(c_.get(), nullptr) != 1) {
      error = trimmed(PQerrorMessage(c_.get()));
      return false;
    }
    bool ok = true;
    while (Result r{PQgetResult(c_.get())}) {
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        error = trimmed(PQresultErrorMessage(r.get()));
        ok = false;
      }
    }
    return ok;
  }

 private:
  Connection c_;
};

// One field of COPY's text format.
void copy_field(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

void copy_value(std::string& out, const StoredValue& v, ColumnKind kind) {
  char buf[32];
  switch (v.kind) {
    case StoredValue::Kind::kNull:
      out += "\\N";
      break;
    case StoredValue::Kind::kInteger:
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.integer).ptr);
      break;
    case StoredValue::Kind::kReal:
      std::snprintf(buf, sizeof buf, "%.17g", v.real);
      out += buf;
      break;
    case StoredValue::Kind::kText:
      // A number column that got no number: kept empty rather than refusing the download.
      if (kind == ColumnKind::kText) {
        copy_field(out, v.text);
      } else {
        out += "\\N";
      }
      break;
  }
}

class PostgresStore : public Store {
 public:
  PostgresStore(Session s, std::string where, StoreColumns columns, std::int64_t plant_id)
      : s_(std::move(s)),
        where_(std::move(where)),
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
  bool lost() override { return PQstatus(s_.get()) == CONNECTION_BAD; }

 private:
  std::optional<std::vector<Row>> read_rows(const std::string& where, bool summary,
                                            std::vector<std::string> params, std::string& error);
  bool peak_batch(int table, const std::vector<const StoredDay*>& days,
                  std::vector<std::int64_t>& out, std::string& error);
  bool stage(const std::vector<DayRows>& days, WriteSummary& summary, std::string& error);
  bool apply_staged(std::string& error);
  bool failed(std::string& error) const;
  std::string stage_target(int table) const;
  std::string plant() const { return std::to_string(plant_id_); }

  Session s_;
  std::string where_;  // the database without credentials, for messages
  StoreColumns columns_;
  std::int64_t plant_id_;
  RowValues values_[2];  // summary_rows, detail_rows
  // What the open transaction has copied into the staging tables.
  bool staged_days_ = false;
  bool staged_rows_[2] = {false, false};
};

bool PostgresStore::failed(std::string& error) const {
  error = "cannot write database " + where_ + ": " + error;
  return false;
}

bool PostgresStore::begin(std::string& error) {
  staged_days_ = false;
  staged_rows_[0] = staged_rows_[1] = false;
  // Writers of one plant take turns, so that each sees the days the other stored.
  if (!s_.exec("BEGIN", error) || !s_.run("SELECT pg_advisory_xact_lock($1::int4, $2::int4)",
                                          {std::to_string(kLockClass), plant()}, error)) {
    return failed(error);
  }
  return true;
}

bool PostgresStore::write_days(const std::vector<DayRows>& days, WriteSummary& summary,
                               std::string& error) {
  return stage(days, summary, error) || failed(error);
}

// Copies the days that replace what is stored into the staging tables; the tables get them at
// the commit.
bool PostgresStore::stage(const std::vector<DayRows>& days, WriteSummary& summary,
                          std::string& error) {
  if (days.empty()) return true;
  std::int64_t from = days.front().day.begin;
  std::int64_t to = days.front().day.end;
  for (const DayRows& d : days) {
    from = std::min(from, d.day.begin);
    to = std::max(to, d.day.end);
  }
  Result stored = s_.run(
      "SELECT record, serialnumber, day, complete, row_count FROM stored_days WHERE plant_id = "
      "$1 AND day_begin >= $2 AND day_begin < $3",
      {plant(), std::to_string(from), std::to_string(to)}, error);
  if (!stored) return false;
  std::map<std::tuple<std::string, std::string, std::string>, StoredDay> known;
  for (int i = 0; i < PQntuples(stored.get()); ++i) {
    StoredDay d;
    d.complete = std::string(PQgetvalue(stored.get(), i, 3)) == "t";
    d.rows = std::stoll(PQgetvalue(stored.get(), i, 4));
    known[{PQgetvalue(stored.get(), i, 0), PQgetvalue(stored.get(), i, 1),
           PQgetvalue(stored.get(), i, 2)}] = d;
  }
  std::string day_data;
  std::string row_data[2];
  char buf[64];
  const std::string plant_field = plant() + "\t";
  for (const DayRows& d : days) {
    const char* kind = d.summary ? "summary" : "detail";
    std::optional<StoredDay> before;
    if (auto it = known.find({kind, d.serial, d.day.date}); it != known.end()) before = it->second;
    if (!replaces_stored(before, d)) {
      ++summary.days_kept;
      continue;
    }
    day_data += plant_field + kind + "\t";
    copy_field(day_data, d.serial);
    day_data += "\t" + d.day.date + "\t" + std::to_string(d.day.begin) + "\t" +
                std::to_string(d.day.end) + (d.complete ? "\tt\t" : "\tf\t") +
                std::to_string(d.size());
    std::snprintf(buf, sizeof buf, "\t%.17g\t%.17g\n", d.day_yield, d.peak_power);
    day_data += buf;
    const int table = d.summary ? 0 : 1;
    std::string& out = row_data[table];
    const std::vector<Column>& values =
        d.summary ? columns_.summary_values : columns_.detail_values;
    RowValues& v = values_[table];
    for (std::size_t i = 0; i < d.size(); ++i) {
      v.read(d, i);
      out += plant_field;
      copy_field(out, d.serial);
      out += '\t';
      copy_value(out, v.unix_time, ColumnKind::kInteger);
      out += '\t';
      copy_field(out, v.timestamp);
      for (std::size_t k = 0; k < values.size(); ++k) {
        out += '\t';
        copy_value(out, v.values[k], values[k].kind);
      }
      out += '\n';
    }
    ++summary.days_written;
    summary.rows_written += static_cast<std::int64_t>(d.size());
  }
  if (day_data.empty()) return true;
  if (!s_.copy("quor_stage_days", day_data, error)) return false;
  staged_days_ = true;
  for (int i = 0; i < 2; ++i) {
    if (row_data[i].empty()) continue;
    if (!s_.copy(stage_target(i), row_data[i], error)) return false;
    staged_rows_[i] = true;
  }
  return true;
}

// The replaced days go as a whole, then their rows come in from the stage in one statement.
bool PostgresStore::apply_staged(std::string& error) {
  if (!staged_days_) return true;
  for (int i = 0; i < 2; ++i) {
    const std::vector<Column>& values = i == 0 ? columns_.summary_values : columns_.detail_values;
    const std::string cols =
        "plant_id, serialnumber, unix_time, timestamp" + quoted_columns(values);
    if (!s_.run(std::string("DELETE FROM ") + kTables[i] +
                    " r USING quor_stage_days d WHERE r.plant_id = $1 AND d.record = '" +
                    kRecords[i] +
                    "' AND r.serialnumber = d.serialnumber AND r.unix_time >= d.day_begin AND "
                    "r.unix_time < d.day_end",
                {plant()}, error) ||
        (staged_rows_[i] &&
         !s_.exec(std::string("INSERT INTO ") + kTables[i] + " (" + cols + ") SELECT " + cols +
                      " FROM quor_stage_" + kRecords[i] +
                      " ON CONFLICT (plant_id, serialnumber, unix_time) DO UPDATE SET " +
                      upsert_updates(values),
                  error))) {
      return false;
    }
  }
  return s_.exec(
      "INSERT INTO inverters (plant_id, serialnumber) SELECT DISTINCT plant_id, "
      "serialnumber FROM quor_stage_days WHERE record = 'detail' ON CONFLICT DO NOTHING;"
      "INSERT INTO stored_days SELECT * FROM quor_stage_days ON CONFLICT (plant_id, "
      "record, serialnumber, day) DO UPDATE SET day_begin = excluded.day_begin, day_end = "
      "excluded.day_end, complete = excluded.complete, row_count = excluded.row_count, "
      "day_yield = excluded.day_yield, peak_power = excluded.peak_power;",
      error);
}

bool PostgresStore::commit(std::string& error) {
  if (apply_staged(error) && s_.exec("COMMIT", error)) return true;
  return failed(error);
}

void PostgresStore::rollback() {
  s_.rollback();
}

// The staging table of summary_rows (0) or detail_rows (1) with the columns COPY fills.
std::string PostgresStore::stage_target(int table) const {
  const std::vector<Column>& values = table == 0 ? columns_.summary_values : columns_.detail_values;
  return std::string("quor_stage_") + kRecords[table] +
         " (plant_id, serialnumber, unix_time, timestamp" + quoted_columns(values) + ")";
}

std::optional<std::map<std::string, std::int64_t>> PostgresStore::newest_days(std::string& error) {
  Result r = s_.run(
      "SELECT serialnumber, MAX(day_begin) FROM stored_days WHERE plant_id = $1 AND record = "
      "'detail' GROUP BY serialnumber",
      {plant()}, error);
  if (!r) {
    error = "cannot read database " + where_ + ": " + error;
    return std::nullopt;
  }
  std::map<std::string, std::int64_t> out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    out[PQgetvalue(r.get(), i, 0)] = std::stoll(PQgetvalue(r.get(), i, 1));
  }
  return out;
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
  Result r = s_.run("SELECT serialnumber, unix_time, timestamp" + quoted_columns(values) +
                        " FROM " + (summary ? kSummaryTable : kDetailTable) +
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
  const std::string params[3] = {plant(), std::to_string(from), std::to_string(to)};
  const char* values[3] = {params[0].c_str(), params[1].c_str(), params[2].c_str()};
  if (!PQsendQueryParams(s_.get(), sql->c_str(), 3, nullptr, values, nullptr, nullptr, 0) ||
      !PQsetSingleRowMode(s_.get())) {
    error = "cannot read database " + where_ + ": " + trimmed(PQerrorMessage(s_.get()));
    while (Result r{PQgetResult(s_.get())}) {
    }
    return false;
  }
  std::string serial;
  std::vector<double> numbers(columns.size());
  bool going = true;
  std::string failure;
  // Every result is taken, also after a stop, so that the connection is free again.
  while (Result r{PQgetResult(s_.get())}) {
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
  Result r = s_.run(
      "SELECT record, serialnumber, day, day_begin, day_end, complete, row_count, day_yield, "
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
  Result r = s_.run(std::string("SELECT COALESCE((SELECT r.unix_time FROM ") + kTables[table] +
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

// The connection's own staging tables for the batched write, emptied at every commit.
constexpr const char* kStageTables =
    "CREATE TEMP TABLE quor_stage_summary (LIKE summary_rows) ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE quor_stage_detail (LIKE detail_rows) ON COMMIT DELETE ROWS;"
    "CREATE TEMP TABLE quor_stage_days (LIKE stored_days) ON COMMIT DELETE ROWS;";

// --- recognising and preparing the database ----------------------------------------------------

const char* const kOurTables[] = {"schema_version", "plants",      "inverters",
                                  "summary_rows",   "detail_rows", "stored_days"};

// Creates the schema, or checks the one there, under the schema lock; `foreign` tells a
// database whose tables are not ours.
bool prepare_schema(Session& s, const StoreColumns& columns, bool& foreign, std::string& error) {
  foreign = false;
  if (!s.run("SELECT pg_advisory_xact_lock($1::int4, 0)", {std::to_string(kLockClass)}, error)) {
    return false;
  }
  std::vector<std::string> present;
  for (const char* t : kOurTables) {
    Result r = s.run("SELECT to_regclass($1) IS NOT NULL", {t}, error);
    if (!r) return false;
    if (std::string(PQgetvalue(r.get(), 0, 0)) == "t") present.push_back(t);
  }
  if (std::find(present.begin(), present.end(), "schema_version") != present.end()) {
    Result v = s.run("SELECT application, version FROM schema_version", {}, error);
    if (!v) {
      foreign = true;
      error = "its table schema_version is not ours: " + error;
      return false;
    }
    if (PQntuples(v.get()) != 1 || std::string(PQgetvalue(v.get(), 0, 0)) != kApplicationName) {
      foreign = true;
      error = "its table schema_version belongs to another application";
      return false;
    }
    int version = std::atoi(PQgetvalue(v.get(), 0, 1));
    if (version > kSchemaVersion) {
      foreign = true;
      error = "written by a newer quor-inverter (schema " + std::to_string(version) +
              ", this one knows " + std::to_string(kSchemaVersion) + ")";
      return false;
    }
    return version == kSchemaVersion || s.exec(upgrade_sql(), error);
  }
  if (!present.empty()) {
    std::string names;
    for (const std::string& t : present) names += (names.empty() ? "" : ", ") + t;
    foreign = true;
    error = "it holds tables of another application (" + names +
            "); use a database or schema of its own";
    return false;
  }
  const std::string sql = schema_sql(columns, kDialect);
  if (!s.exec(sql, error)) return false;
  // Hypertables where TimescaleDB can be had; a failure there leaves plain tables with an index
  // on time.
  Result available =
      s.run("SELECT 1 FROM pg_available_extensions WHERE name = 'timescaledb'", {}, error);
  if (!available) return false;
  bool hyper = false;
  if (PQntuples(available.get()) > 0 && s.exec("SAVEPOINT timescale", error)) {
    std::string ignored;
    hyper = s.exec(
        "CREATE EXTENSION IF NOT EXISTS timescaledb;"
        "SELECT create_hypertable('summary_rows', 'unix_time', chunk_time_interval => 604800);"
        "SELECT create_hypertable('detail_rows', 'unix_time', chunk_time_interval => 604800);",
        ignored);
    s.exec(hyper ? "RELEASE SAVEPOINT timescale" : "ROLLBACK TO SAVEPOINT timescale", ignored);
  }
  if (!hyper) {
    return s.exec(
        "CREATE INDEX summary_rows_time ON summary_rows (unix_time);"
        "CREATE INDEX detail_rows_time ON detail_rows (unix_time);",
        error);
  }
  return true;
}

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

}  // namespace

OpenedStore open_postgres_store(const std::string& uri, const std::string& plant,
                                const StoreColumns& columns) {
  char* parse_error = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsCloser> options(
      PQconninfoParse(uri.c_str(), &parse_error));
  if (!options) {
    std::string why = trimmed(parse_error);
    PQfreemem(parse_error);
    return {nullptr, "--db: not a usable PostgreSQL URI: " + why};
  }
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (std::string(o->keyword) == "password" && o->val && *o->val) {
      return {nullptr,
              "--db: the PostgreSQL URI holds a password; leave it out and use PGPASSWORD, "
              "~/.pgpass or PGPASSFILE"};
    }
  }
  const std::string where = describe(options.get());
  // The URI's own settings come first; a connect timeout applies unless the URI sets one.
  const char* keys[] = {"dbname", "connect_timeout", "fallback_application_name", nullptr};
  const char* values[] = {uri.c_str(), "10", kApplicationName, nullptr};
  bool has_timeout = false;
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    has_timeout |= std::string(o->keyword) == "connect_timeout" && o->val && *o->val;
  }
  if (has_timeout) {
    keys[1] = "fallback_application_name";
    values[1] = kApplicationName;
    keys[2] = nullptr;
    values[2] = nullptr;
  }
  Connection c(PQconnectdbParams(keys, values, 1));
  if (!c || PQstatus(c.get()) != CONNECTION_OK) {
    return {nullptr, "cannot open database " + where + ": " +
                         (c ? trimmed(PQerrorMessage(c.get())) : std::string("out of memory"))};
  }
  Session s(std::move(c));
  std::string error;
  bool foreign = false;
  Result id;
  // A writer of the same plant is waited for, but not for ever.
  if (s.exec("SET client_min_messages = warning; SET lock_timeout = '" +
                 std::to_string(kLockTimeoutSeconds) + "s'; BEGIN",
             error) &&
      prepare_schema(s, columns, foreign, error) &&
      s.run("INSERT INTO plants (name) VALUES ($1) ON CONFLICT (name) DO NOTHING", {plant},
            error) &&
      (id = s.run("SELECT plant_id FROM plants WHERE name = $1", {plant}, error)) &&
      s.exec(kStageTables, error) && s.exec("COMMIT", error)) {
    std::int64_t plant_id = std::stoll(PQgetvalue(id.get(), 0, 0));
    return {std::make_unique<PostgresStore>(std::move(s), where, columns, plant_id), {}};
  }
  s.rollback();
  if (foreign)
    return {nullptr, "refusing database " + where + ": " + error + "; nothing was written"};
  return {nullptr, "cannot use database " + where + ": " + error};
}

}  // namespace quor_tool
