/*
 * Splits downloaded inverter rows into local days, decides whether each day is complete, and
 * supplies the SQL and the value conversion for keeping them in SQLite or PostgreSQL. Rows come
 * either as text maps or as typed rows; split_into_days() groups both into DayRows, and RowValues
 * later turns one row of such a day into column values. Completeness is settled in two steps:
 * new_day() judges the day by itself, then settle_followed() looks at the rows after it, using the
 * newest times in the DownloadOutcome. open_store() must accept the column names before SQL is
 * built from them, because the SQL builders insert the names unescaped. Store::write() puts a
 * whole batch into one transaction.
 */
#include "tools/store/store.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <type_traits>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/number_text.h"
#include "tools/core/result_rows.h"
#include "tools/store/store_backends.h"

namespace quor_tool {

// Column keys are pasted between double quotes in SQL, so nothing but ASCII letters, digits and
// underscores may pass. A leading digit is fine because the name is always quoted there; an empty
// name is refused.
bool plain_identifier(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Empty text gives a default StoredValue, whatever the column kind. Text that does not parse in a
// number column is kept as text instead of being dropped, and a fraction in an integer column is
// kept as a real: "12" becomes the integer 12, "12.5" the real 12.5.
StoredValue stored_value(const std::string& text, ColumnKind kind) {
  StoredValue v;
  if (text.empty()) return v;
  if (kind != ColumnKind::kText) {
    if (auto n = parse_number(text)) {
      // Below 9e15 a double still holds every whole number exactly (the limit is 2^53, about
      // 9.007e15), so the cast neither rounds nor overflows. NaN fails the comparison with itself
      // and infinity fails the limit; both end up as reals.
      if (kind == ColumnKind::kInteger && std::trunc(*n) == *n && std::fabs(*n) < 9e15) {
        v.kind = StoredValue::Kind::kInteger;
        v.integer = static_cast<std::int64_t>(*n);
      } else {
        v.kind = StoredValue::Kind::kReal;
        v.real = *n;
      }
      return v;
    }
  }
  v.kind = StoredValue::Kind::kText;
  v.text = text;
  return v;
}

namespace {

namespace qid = quor_inverter_driver;

// What stored_value() makes of the text of a typed value, without the text.
template <class TypedRow>
StoredValue typed_value(const qid::RowColumn<TypedRow>& c, const TypedRow& row, ColumnKind kind,
                        std::string& text) {
  StoredValue v;
  const double raw = c.value(row);
  if (kind == ColumnKind::kText) {
    // The buffer belongs to the caller and is refilled for each row, so its capacity is reused. It
    // has to be cleared first because the driver appends.
    text.clear();
    qid::driver_core::AppendColumnValue(text, c.form, raw);
    v.kind = StoredValue::Kind::kText;
    v.text = text;
    return v;
  }
  // The raw value is first brought to the form it has when written out, so that typed and text
  // rows store the same number. The integer test below must stay the same as in stored_value().
  const double n = qid::driver_core::ColumnValueAsWritten(c.form, raw);
  if (kind == ColumnKind::kInteger && std::trunc(n) == n && std::fabs(n) < 9e15) {
    v.kind = StoredValue::Kind::kInteger;
    v.integer = static_cast<std::int64_t>(n);
  } else {
    v.kind = StoredValue::Kind::kReal;
    v.real = n;
  }
  return v;
}

}  // namespace

// Looks up each column key once, so that reading a row needs no search by name. The indexes are
// valid for one row type only: an object made with summary set must be given summary days, and one
// made without it detail days.
RowValues::RowValues(const std::vector<Column>& columns, bool summary)
    : values(columns.size()), columns_(columns), texts_(columns.size()) {
  for (const Column& c : columns) {
    typed_.push_back(summary ? typed_column<qid::SummaryRow>(c.key)
                             : typed_column<qid::DetailRow>(c.key));
  }
}

template <class TypedRow>
void RowValues::read_typed(const TypedRow& row) {
  // The time comes straight from the typed row, and its local text is rebuilt in a buffer shared
  // by all reads. Each text column has its own buffer in texts_, so the columns of one row do not
  // overwrite each other.
  unix_time = StoredValue{StoredValue::Kind::kInteger, row.timestamp, 0, {}};
  time_text_.clear();
  qid::driver_core::AppendLocalTime(time_text_, row.local);
  timestamp = time_text_;
  const auto typed = TypedRowKind<TypedRow>::columns();
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    // A negative index means the typed row has no such column; it gets the same default value that
    // stored_value() gives for empty text.
    values[k] = typed_[k] < 0 ? StoredValue{}
                              : typed_value(typed[static_cast<std::size_t>(typed_[k])], row,
                                            columns_[k].kind, texts_[k]);
  }
}

// Typed rows take precedence over text rows, and the text map is used only when both typed spans
// are empty. The index is not checked here, so i must be below the number of rows of the day.
void RowValues::read(const DayRows& day, std::size_t i) {
  if (!day.typed.empty()) return read_typed(day.typed[i]);
  if (!day.summary_typed.empty()) return read_typed(day.summary_typed[i]);
  const Row& row = day.rows[i];
  unix_time = stored_value(value_of(row, kUnixTimeKey), ColumnKind::kInteger);
  timestamp = value_of(row, kTimestampKey);
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    values[k] = stored_value(value_of(row, columns_[k].key), columns_[k].kind);
  }
}

bool Store::write(const std::vector<DayRows>& days, WriteSummary& summary, std::string& error) {
  summary = WriteSummary{};
  // The && chain stops at the first failure, leaving its message in error. rollback() then runs
  // even when begin() itself failed, so a backend has to accept that call with no transaction
  // open. The counts are reset as well, since nothing of a failed batch was kept.
  if (begin(error) && write_days(days, summary, error) && commit(error)) return true;
  rollback();
  summary = WriteSummary{};
  return false;
}

// A missing key and an empty value look the same to callers. The reference points into the row or
// to a static empty string, so it must not be used after the row is moved from or destroyed.
const std::string& value_of(const Row& row, const std::string& key) {
  static const std::string kNone;
  auto it = row.find(key);
  return it == row.end() ? kNone : it->second;
}

namespace {

const char* sql_type(ColumnKind kind, const SqlDialect& d) {
  switch (kind) {
    case ColumnKind::kText:
      return "TEXT";
    case ColumnKind::kInteger:
      return d.integer;
    case ColumnKind::kNumber:
      break;
  }
  return d.real;
}

// The fixed columns come first, then the value columns in the order given. The primary key admits
// one row for each plant, serial number and time.
std::string rows_table_sql(const char* name, const std::vector<Column>& values,
                           const SqlDialect& d) {
  std::string sql = std::string("CREATE TABLE ") + name + " (plant_id " + d.integer + " NOT NULL" +
                    d.rows_plant_reference + ", serialnumber TEXT NOT NULL, unix_time " +
                    d.integer + " NOT NULL, timestamp TEXT NOT NULL";
  for (const Column& c : values) sql += ", \"" + c.key + "\" " + sql_type(c.kind, d);
  sql += ", PRIMARY KEY (plant_id, serialnumber, unix_time))" + std::string(d.rows_table_options) +
         ";";
  return sql;
}

}  // namespace

// One batch of statements for an empty database: none of them says IF NOT EXISTS, so running it
// twice fails. plants is created before the tables that refer to it.
std::string schema_sql(const StoreColumns& columns, const SqlDialect& d) {
  const std::string integer = d.integer;
  const std::string real = d.real;
  return "CREATE TABLE schema_version (application TEXT NOT NULL, version INTEGER NOT NULL);"
         "INSERT INTO schema_version VALUES ('" +
         std::string(kApplicationName) + "', " + std::to_string(kSchemaVersion) +
         ");"
         "CREATE TABLE plants (plant_id " +
         d.plant_key +
         ", name TEXT NOT NULL UNIQUE);"
         "CREATE TABLE inverters (plant_id " +
         integer +
         " NOT NULL REFERENCES plants, serialnumber TEXT NOT NULL, PRIMARY KEY (plant_id, "
         "serialnumber));" +
         rows_table_sql(kSummaryTable, columns.summary_values, d) +
         rows_table_sql(kDetailTable, columns.detail_values, d) +
         "CREATE TABLE stored_days (plant_id " + integer +
         " NOT NULL REFERENCES plants, record TEXT NOT NULL, serialnumber TEXT NOT NULL, day "
         "TEXT NOT NULL, day_begin " +
         integer + " NOT NULL, day_end " + integer + " NOT NULL, complete " + d.boolean +
         " NOT NULL, row_count " + integer + " NOT NULL, day_yield " + real + ", peak_power " +
         real +
         ", PRIMARY KEY (plant_id, record, serialnumber, day));"
         "CREATE INDEX stored_days_begin ON stored_days (plant_id, day_begin);";
}

namespace {

// No row of `table` follows the stored day `day` (its plant, serial number and end).
std::string unfollowed(const std::string& day, const char* table) {
  // `day` is a table name or alias of the enclosing query, which ties the subquery to that query's
  // current row. day_end is the first second after the day, so a row at exactly that time already
  // counts as following.
  return std::string("NOT EXISTS (SELECT 1 FROM ") + table + " r WHERE r.plant_id = " + day +
         ".plant_id AND r.serialnumber = " + day + ".serialnumber AND r.unix_time >= " + day +
         ".day_end)";
}

}  // namespace

std::string upgrade_sql() {
  // (1 = 0) is false in both engines, an integer in SQLite and a boolean in PostgreSQL. The
  // group's days first, as they look at the inverters' days as they were stored.
  const std::string unset =
      "UPDATE stored_days SET complete = (1 = 0) WHERE complete AND record = ";
  // Only clears the flag, never sets it. A group day loses it when no summary row follows, or when
  // a complete inverter day with the same begin has no later detail row. With two inverters, one
  // of which stops delivering that day, the group's day is cleared even if summary rows go on.
  // Clearing the inverters' days first would make d.complete false and hide that case.
  return unset + "'summary' AND (" + unfollowed("stored_days", kSummaryTable) +
         " OR EXISTS (SELECT 1 FROM stored_days d WHERE d.plant_id = stored_days.plant_id AND "
         "d.day_begin = stored_days.day_begin AND d.record = 'detail' AND d.complete AND " +
         unfollowed("d", kDetailTable) + "));" + unset + "'detail' AND " +
         unfollowed("stored_days", kDetailTable) +
         ";UPDATE schema_version SET version = " + std::to_string(kSchemaVersion) + ";";
}

// The result has the serial number and time first, then the columns in the order asked for. A key
// gets into the SQL only if it names a known column that is not text; otherwise error is set and
// nothing is returned. The parameters are the plant id, the begin and the end, with the end
// excluded, so adjoining ranges share no row.
std::optional<std::string> scan_sql(const std::vector<Column>& detail_values,
                                    const std::vector<std::string>& columns, std::string& error) {
  std::string sql = "SELECT serialnumber, unix_time";
  for (const std::string& key : columns) {
    const bool number =
        std::any_of(detail_values.begin(), detail_values.end(),
                    [&](const Column& c) { return c.key == key && c.kind != ColumnKind::kText; });
    if (!number) {
      error = "no number column " + key + " in " + kDetailTable;
      return std::nullopt;
    }
    sql += ", \"" + key + "\"";
  }
  return sql + " FROM " + kDetailTable +
         " WHERE plant_id = $1 AND unix_time >= $2 AND unix_time < $3 ORDER BY serialnumber, "
         "unix_time";
}

// Each name brings its own leading comma, so the result goes after at least one other column, and
// an empty list adds nothing.
std::string quoted_columns(const std::vector<Column>& values) {
  std::string out;
  for (const Column& c : values) out += ", \"" + c.key + "\"";
  return out;
}

// An SQL expression that is never NULL for power: a NULL reads as 0, and without a power column
// the literal 0 stands in, so the query stays valid.
std::string power_or_zero(const std::vector<Column>& values) {
  for (const Column& c : values) {
    if (c.key == "power") return "COALESCE(\"power\", 0)";
  }
  return "0";
}

// excluded is the row that was to be inserted. Every value column is overwritten, also with NULL,
// so no old value survives in a replaced row. timestamp comes first, which keeps the list valid
// when there are no value columns.
std::string upsert_updates(const std::vector<Column>& values) {
  std::string out = "timestamp = excluded.timestamp";
  for (const Column& c : values) out += ", \"" + c.key + "\" = excluded.\"" + c.key + "\"";
  return out;
}

bool is_postgres_target(const std::string& target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

namespace {

// "host=... dbname=...": libpq's other form of naming a database.
bool looks_like_conninfo(const std::string& target) {
  // Only lower-case letters and underscores may stand before the first equals sign. "host=db"
  // matches, while "data/a=b.db" does not because of the slash and can still be a file name.
  std::size_t eq = target.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    char c = target[i];
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

// The checks run before any backend is opened, so a refused name or target creates no file and no
// connection. A refusal is returned as a null store with a message.
OpenedStore open_store(const std::string& target, const std::string& plant,
                       const StoreColumns& columns, const ConnectRetry& retry) {
  for (const auto* list : {&columns.summary_values, &columns.detail_values}) {
    for (const Column& c : *list) {
      if (!plain_identifier(c.key)) return {nullptr, "unusable column name '" + c.key + "'"};
    }
  }
  if (plant.empty()) return {nullptr, "the plant needs a name"};
  if (is_postgres_target(target)) return open_postgres_store(target, plant, columns, retry);
  if (looks_like_conninfo(target)) {
    // Would otherwise become an SQLite file of that name, a password in it included.
    return {nullptr,
            "--db: a PostgreSQL database is named by a postgresql:// URI, not by "
            "key=value settings"};
  }
  return open_sqlite_store(target, plant, columns);
}

namespace {

double number_or_zero(const Row& row, const char* key) {
  return parse_number(value_of(row, key)).value_or(0);
}

// How long after its end a day counts as over: the inverters' clocks and their last interval of
// the day may lag the host's clock by some minutes.
constexpr std::int64_t kSettleSeconds = 3600;

// A new day of a serial number, with its completeness as far as the day itself tells; whether
// it was followed is settled once the serial number's rows are all seen (settle_followed).
DayRows new_day(bool summary, const std::string& serial, std::int64_t when,
                const DownloadOutcome& outcome) {
  DayRows d;
  d.summary = summary;
  d.serial = serial;
  d.day = local_day_of(when);
  // A group day needs every inverter to have been delivered completely, an inverter's day only its
  // own serial number.
  bool delivered = summary
                       ? outcome.all_complete
                       : std::find(outcome.complete_serials.begin(), outcome.complete_serials.end(),
                                   serial) != outcome.complete_serials.end();
  // The day must also have been over for the settle time, and must not begin before the start of
  // the download, which would hold only its later part. With an end at 1000000, the day counts as
  // over from 1003600 on.
  d.complete = delivered && d.day.end + kSettleSeconds <= outcome.now &&
               (!outcome.since || d.day.begin >= *outcome.since);
  return d;
}

// Up to when the rows of a serial number are followed: its newest row, for the group the oldest
// of the inverters' newest rows; nullopt when an inverter has none.
std::optional<std::int64_t> followed_until(bool summary, const std::string& serial,
                                           const std::map<std::string, std::int64_t>& newest,
                                           const DownloadOutcome& outcome) {
  if (!summary) {
    auto it = newest.find(serial);
    return it == newest.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::int64_t> until;
  for (const std::string& s : outcome.complete_serials) {
    auto it = newest.find(s);
    if (it == newest.end()) return std::nullopt;
    // The inverter that lags most decides: newest rows at 500 and 300 give 300. With no complete
    // serial numbers the result stays nullopt, which counts as not followed.
    until = until ? std::min(*until, it->second) : it->second;
  }
  return until;
}

// A day that no row follows stays incomplete until the next day is over too: the normalization
// places a day's last rows by the rows after them.
void settle_followed(DayRows& d, std::optional<std::int64_t> until,
                     const DownloadOutcome& outcome) {
  // An incomplete day is never made complete here. The end is excluded from the day, so a newest
  // row at exactly that time already follows it.
  if (!d.complete || (until && *until >= d.day.end)) return;
  // The end of a day is the first second of the next one, so local_day_of() gives that next day
  // and its own end, with no fixed day length assumed here.
  d.complete = local_day_of(d.day.end).end + kSettleSeconds <= outcome.now;
}

bool within(const DayRows& d, std::int64_t when) {
  return when >= d.day.begin && when < d.day.end;
}

// Appends rows of one serial number, ascending, to per-day groups; rows that are not const are
// moved there.
template <class Rows>
void add_days(bool summary, Rows& rows, const DownloadOutcome& outcome, std::vector<DayRows>& out) {
  // Serial numbers may be mixed in the input as long as each one's rows ascend. Indexes are kept
  // because out grows, and growing would invalidate pointers to its elements.
  std::map<std::string, std::size_t> open_day;  // serial -> index in out of its latest day
  for (auto& row : rows) {
    auto t = parse_number(value_of(row, kUnixTimeKey));
    // A row without a readable time belongs to no day and is left out.
    if (!t) continue;
    const std::int64_t when = static_cast<std::int64_t>(*t);
    // This refers to text inside the row, so all uses of it, and the reading of yield and power,
    // have to come before the row is moved below.
    const std::string& serial = value_of(row, kSerialKey);
    auto it = open_day.find(serial);
    if (it == open_day.end() || !within(out[it->second], when)) {
      out.push_back(new_day(summary, serial, when, outcome));
      open_day[serial] = out.size() - 1;
      it = open_day.find(serial);
    }
    DayRows& d = out[it->second];
    // The last row wins, so the day keeps the yield of its latest row, or 0 if that row has none.
    // The peak is the largest power seen: 100, 250, 80 gives 250.
    d.day_yield = number_or_zero(row, "day_yield");
    d.peak_power = std::max(d.peak_power, number_or_zero(row, "power"));
    if constexpr (std::is_const_v<Rows>) {
      d.rows.push_back(row);
    } else {
      d.rows.push_back(std::move(row));
    }
  }
}

// The newest row of each serial number of rows, added to what the outcome knows.
std::map<std::string, std::int64_t> newest_rows(const std::vector<Row>& rows,
                                                const DownloadOutcome& outcome) {
  // Starting from the known times lets rows of an earlier download count as followers too. A time
  // already there is only ever raised, never lowered.
  std::map<std::string, std::int64_t> newest = outcome.newest_rows;
  for (const Row& row : rows) {
    auto t = parse_number(value_of(row, kUnixTimeKey));
    if (!t) continue;
    auto [it, added] = newest.emplace(value_of(row, kSerialKey), static_cast<std::int64_t>(*t));
    if (!added) it->second = std::max(it->second, static_cast<std::int64_t>(*t));
  }
  return newest;
}

// Runs after all rows are seen, since a group day depends on the newest detail rows of the
// inverters and not on summary rows.
void settle_text_days(std::vector<DayRows>& days, const std::map<std::string, std::int64_t>& newest,
                      const DownloadOutcome& outcome) {
  for (DayRows& d : days) {
    settle_followed(d, followed_until(d.summary, d.serial, newest, outcome), outcome);
  }
}

}  // namespace

std::vector<DayRows> split_into_days(const std::vector<Row>& summary,
                                     const std::vector<Row>& detail,
                                     const DownloadOutcome& outcome) {
  std::vector<DayRows> days;
  add_days(true, summary, outcome, days);
  add_days(false, detail, outcome, days);
  settle_text_days(days, newest_rows(detail, outcome), outcome);
  return days;
}

std::vector<DayRows> split_into_days(std::vector<Row>&& summary, std::vector<Row>&& detail,
                                     const DownloadOutcome& outcome) {
  // Has to come before add_days(), which moves the rows out and leaves nothing to read the times
  // from.
  const std::map<std::string, std::int64_t> newest = newest_rows(detail, outcome);
  std::vector<DayRows> days;
  add_days(true, summary, outcome, days);
  add_days(false, detail, outcome, days);
  // Leaves the caller with empty vectors instead of vectors full of moved-from rows.
  summary.clear();
  detail.clear();
  settle_text_days(days, newest, outcome);
  return days;
}

namespace {

// The days of one serial number's typed rows (ascending); the days view the rows.
template <class TypedRow>
std::vector<DayRows> typed_days(bool summary, const std::string& serial,
                                std::span<const TypedRow> rows, const DownloadOutcome& outcome) {
  const TypedNumber<TypedRow> day_yield("day_yield");
  const TypedNumber<TypedRow> power("power");
  std::vector<DayRows> days;
  auto view = [&](DayRows& d, std::span<const TypedRow> part) {
    if constexpr (std::is_same_v<TypedRow, qid::SummaryRow>) {
      d.summary_typed = part;
    } else {
      d.typed = part;
    }
  };
  std::size_t first = 0;  // of the open day
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (days.empty() || !within(days.back(), rows[i].timestamp)) {
      // A day's span is set only when the next day begins. If rows 0 to 2 are one day and 3 to 4
      // the next, i = 3 gives the first day subspan(0, 3), and the line after the loop gives the
      // last day everything from 3 on.
      if (!days.empty()) view(days.back(), rows.subspan(first, i - first));
      days.push_back(new_day(summary, serial, rows[i].timestamp, outcome));
      first = i;
    }
    DayRows& d = days.back();
    d.day_yield = day_yield(rows[i]);
    d.peak_power = std::max(d.peak_power, power(rows[i]));
  }
  if (!days.empty()) view(days.back(), rows.subspan(first));
  // For the group this relies on outcome.newest_rows alone, so the inverters' times must be in it
  // before the group's rows are split; otherwise its days count as not followed.
  std::optional<std::int64_t> until = followed_until(summary, serial, outcome.newest_rows, outcome);
  // An inverter's own rows count as well: the later of the known time and its last row is used,
  // and the last row alone if no time is known.
  if (!summary && !rows.empty())
    until = std::max(until.value_or(rows.back().timestamp), rows.back().timestamp);
  for (DayRows& d : days) settle_followed(d, until, outcome);
  return days;
}

}  // namespace

// The days hold spans into rows, not copies, so the rows must outlive them.
std::vector<DayRows> split_into_days(const std::string& serial,
                                     std::span<const qid::DetailRow> rows,
                                     const DownloadOutcome& outcome) {
  return typed_days(false, serial, rows, outcome);
}

std::vector<DayRows> split_into_days(std::span<const qid::SummaryRow> rows,
                                     const DownloadOutcome& outcome) {
  return typed_days(true, kGroupSerial, rows, outcome);
}

// A complete day is final. An incomplete one gives way to at least as many rows: with 200 stored,
// 200 or 250 replace them and 199 do not, so a shorter download cannot lose rows while an equal
// one can still refresh values.
bool replaces_stored(const std::optional<StoredDay>& stored, const DayRows& incoming) {
  if (!stored) return true;
  if (stored->complete) return false;
  return static_cast<std::int64_t>(incoming.size()) >= stored->rows;
}

}  // namespace quor_tool
