#ifndef QUOR_TOOLS_STORE_STORE_H_
#define QUOR_TOOLS_STORE_STORE_H_

// Stored history of result rows: one interface, an SQLite file or a PostgreSQL database behind it.
//
// Both keep the same tables: summary_rows (the group sums, serial number "group") and detail_rows
// (each inverter's rows), keyed by plant, serial number and unix_time; plants and inverters; a
// per-day record stored_days; and schema_version. Rows of many plants are told apart by the plant
// (a name chosen by the collector; serial numbers are unique only within a plant).
//
// What a store guarantees:
// - A download is written in one transaction: all of it or, on any failure, nothing of it.
// - Writing the same days again neither duplicates nor loses a row.
// - A day is written per serial number and local day. A stored day that was complete (the whole
//   day was delivered without an error for it, it was over, and it was followed: the log had rows
//   after it, or the next day was over too) is never rewritten. A day stored incomplete (the
//   current day, the last day of a log, one cut off by --since, one with errors) is replaced as a
//   whole by a later download that has at least as many rows for it, and kept otherwise.
// - Writers of one plant take turns; writers of different plants do not wait for each other
//   beyond the engine's own row locks.
// - Values reach the database as bound parameters or as copied data, never as SQL text. Numbers
//   are stored as numbers (integers as integers), empty values as NULL; a text that is no number
//   in a number column (the library writes none) stays text in SQLite and is NULL in
//   PostgreSQL, whose columns are typed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quor_inverter_driver/result_rows.h>

#include "tools/core/civil_time.h"
#include "tools/core/rows.h"

namespace quor_tool {

inline constexpr const char* kSummaryTable = "summary_rows";
inline constexpr const char* kDetailTable = "detail_rows";

// The version that the schema_version table (and an SQLite file's user_version) holds. 2: days
// count complete only once followed; opening a store of version 1 marks its complete days that
// no later row follows incomplete (upgrade_sql).
inline constexpr int kSchemaVersion = 2;

// What the store keeps besides serialnumber, unix_time and timestamp; both from the library's
// column descriptions.
struct StoreColumns {
  std::vector<Column> summary_values;
  std::vector<Column> detail_values;
};

// The rows one download delivered for one serial number (or the group) and one local day.
struct DayRows {
  bool summary = false;  // summary_rows (the group) or detail_rows
  std::string serial;
  LocalDay day;
  bool complete = false;  // the day was over and delivered whole, without an error for it
  std::vector<Row> rows;  // ascending unix_time, all within the day
  // Instead of rows, for detail rows: the library's typed rows of the day, which the store reads
  // as they are (they outlive the write).
  std::span<const quor_inverter_driver::DetailRow> typed;
  // The same for summary rows.
  std::span<const quor_inverter_driver::SummaryRow> summary_typed;
  double day_yield = 0;   // kWh, the day yield of the day's last row
  double peak_power = 0;  // W

  std::size_t size() const {
    return !typed.empty()           ? typed.size()
           : !summary_typed.empty() ? summary_typed.size()
                                    : rows.size();
  }
};

// The stored record of one day.
struct StoredDay {
  bool summary = false;
  std::string serial;
  std::string date;  // YYYY-MM-DD, local
  std::int64_t begin = 0;
  std::int64_t end = 0;
  bool complete = false;
  std::int64_t rows = 0;
  double day_yield = 0;
  double peak_power = 0;
};

// One detail row as a scan hands it over: valid only during the call that receives it.
struct ScannedRow {
  const std::string& serial;
  std::int64_t unix_time = 0;
  // The values of the columns asked for, in their order; NaN where the value is NULL.
  std::span<const double> values;
};

// Called per scanned row; false stops the scan.
using RowVisitor = std::function<bool(const ScannedRow&)>;

// What a write did.
struct WriteSummary {
  int days_written = 0;
  int days_kept = 0;  // stored already and left as they were
  std::int64_t rows_written = 0;
};

// How long a PostgreSQL store keeps trying to connect, with a growing pause: while the server is
// busy (too many connections, starting up) and, with `unreachable`, while it cannot be reached
// at all. The default tries once. With `deadline` (--max-time) the server must also have
// answered every statement by then; one that goes silent is left, and the write fails.
struct ConnectRetry {
  std::chrono::steady_clock::time_point until{};
  bool unreachable = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class Store {
 public:
  virtual ~Store() = default;

  // Writes the days of one download in one transaction (see the guarantees above). On failure
  // nothing of this call is kept and error says why.
  bool write(const std::vector<DayRows>& days, WriteSummary& summary, std::string& error);

  // The same transaction in parts, so that a large download need not be held at once: begin(),
  // write_days() as the days come (summary counts on), commit(). On a failure error says why;
  // the caller then calls rollback(), and nothing of the transaction is kept.
  virtual bool begin(std::string& error) = 0;
  virtual bool write_days(const std::vector<DayRows>& days, WriteSummary& summary,
                          std::string& error) = 0;
  virtual bool commit(std::string& error) = 0;
  virtual void rollback() = 0;

  // Per serial number of the plant's inverters, the begin of its newest stored day (a serial
  // number without a stored day is absent); nullopt with error set on failure.
  virtual std::optional<std::map<std::string, std::int64_t>> newest_days(std::string& error) = 0;

  // The plant's stored rows of one table (summary_rows or detail_rows) with unix_time in
  // [from, to), by serial number and time: serialnumber, unix_time, timestamp and every value
  // that is not NULL, as text.
  virtual std::optional<std::vector<Row>> rows(bool summary, std::int64_t from, std::int64_t to,
                                               std::string& error) = 0;

  // The plant's stored days that begin in [from, to), oldest first, groups and inverters.
  virtual std::optional<std::vector<StoredDay>> stored_days(std::int64_t from, std::int64_t to,
                                                            std::string& error) = 0;

  // The rows of one serial number (kGroupSerial in summary_rows for the group) with unix_time in
  // [from, to), ascending, as rows() gives them; read through the key, so a day costs a day's
  // rows however large the store is.
  virtual std::optional<std::vector<Row>> serial_rows(bool summary, const std::string& serial,
                                                      std::int64_t from, std::int64_t to,
                                                      std::string& error) = 0;

  // Per stored day, the unix_time of its first row whose power reaches the day's stored peak
  // power (the day's begin when no row does), in the order of `days`; one indexed lookup per day
  // within the day's key range. nullopt with error set on failure.
  virtual std::optional<std::vector<std::int64_t>> peak_times(
      const std::vector<const StoredDay*>& days, std::string& error) = 0;

  // Hands the plant's detail rows with unix_time in [from, to) to `visit` one at a time, in key
  // order (by serial number, then time), with the values of `columns` (number columns of the
  // detail rows) as numbers; keeps none of them, so a year of a plant costs a row's memory.
  // false with error set on failure or when a column is not a number column of the store.
  virtual bool scan_detail(const std::vector<std::string>& columns, std::int64_t from,
                           std::int64_t to, const RowVisitor& visit, std::string& error) = 0;

  // Whether the connection is gone for good (the server ended it, the file was replaced or
  // removed): only opening the store again helps then.
  virtual bool lost() = 0;

  // Lets the database go until the store is used again (a PostgreSQL server's connection, held
  // only while writing or reading); an SQLite file stays open.
  virtual void release() {}
  // How long connecting again (after release(), or a lost connection) is tried.
  virtual void retry_connecting(const ConnectRetry&) {}
  // What the store has to say about its last connection (attempts that were tried again), once.
  virtual std::string take_note() { return {}; }
  // Whether the last failed commit went to the server without an answer in time, so that it
  // may have been stored after all.
  virtual bool commit_unanswered() const { return false; }
};

// The outcome of opening a store: the store, or why not. `busy` tells a database that another
// writer holds locked beyond the wait; the caller may try again later.
struct OpenedStore {
  std::unique_ptr<Store> store;
  std::string error;
  bool busy = false;
};

// Opens the store that `target` names: a PostgreSQL connection URI (postgresql://... or
// postgres://...; a password in it is refused, libpq's PGPASSWORD/.pgpass apply) or the path of
// an SQLite file. Creates the schema on first use, upgrades a file of the earlier layout (tables
// summary_rows and detail_rows without a plant) into this one, refuses a database that holds
// tables of another application, and registers the plant. Nothing is written to a refused
// database.
OpenedStore open_store(const std::string& target, const std::string& plant,
                       const StoreColumns& columns, const ConnectRetry& retry = {});

// Whether `target` names a PostgreSQL database rather than an SQLite file.
bool is_postgres_target(const std::string& target);

// Process-wide SQLite settings: called at the start of a program, before any other thread uses
// SQLite (without effect once SQLite is in use).
void set_up_sqlite();

// How long an SQLite writer waits for another one before it gives up.
inline constexpr int kSqliteBusyTimeoutMs = 5000;

// Per-inverter outcome of a download, for the completeness of its days.
struct DownloadOutcome {
  // Delivered without an error for them; with all_complete, every inverter of the group.
  std::vector<std::string> complete_serials;
  bool all_complete = false;          // every inverter of the group so
  std::int64_t now = 0;               // when the download ran: its day is not over
  std::optional<std::int64_t> since;  // rows before were not asked for
  // Per inverter, the unix_time of its newest row in the download, as far as known before its
  // rows are split (the group's days need every inverter's); the rows split add to it.
  std::map<std::string, std::int64_t> newest_rows;
};

// Splits summary and detail rows into days per serial number, with their completeness: a day is
// complete when it was over an hour before `now`, starts at or after `since`, its inverter (for
// the group: every inverter) is complete, and it was followed: the inverter (for the group: every
// inverter of complete_serials) has a row after the day, or the next day was over an hour before
// `now` too. A day's last rows and its day yield depend on the rows after it, which --since and
// the incremental start never drop.
std::vector<DayRows> split_into_days(const std::vector<Row>& summary,
                                     const std::vector<Row>& detail,
                                     const DownloadOutcome& outcome);
// The same, moving the rows into the days instead of copying them (a month of a plant's rows is
// large); both vectors are left empty.
std::vector<DayRows> split_into_days(std::vector<Row>&& summary, std::vector<Row>&& detail,
                                     const DownloadOutcome& outcome);

// The days of one inverter's typed rows (ascending), as split_into_days() makes them from the
// same rows as texts; the days view the rows.
std::vector<DayRows> split_into_days(const std::string& serial,
                                     std::span<const quor_inverter_driver::DetailRow> rows,
                                     const DownloadOutcome& outcome);

// The days of the group's typed sum rows (ascending), serial number "group"; the inverters'
// newest rows come from outcome.newest_rows.
std::vector<DayRows> split_into_days(std::span<const quor_inverter_driver::SummaryRow> rows,
                                     const DownloadOutcome& outcome);

// The rule of the guarantees above: whether an incoming day replaces what is stored for it.
bool replaces_stored(const std::optional<StoredDay>& stored, const DayRows& incoming);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_STORE_STORE_H_
