#ifndef QUOR_TOOLS_STORE_STORE_BACKENDS_H_
#define QUOR_TOOLS_STORE_STORE_BACKENDS_H_

// What the two store implementations share besides the interface of store.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/store/store.h"

namespace quor_tool {

// Names the stores write into SQL text: the library's column keys, checked, never outside input.
bool plain_identifier(const std::string& s);

// A value of a result row as the store keeps it: numbers as numbers, an absent or empty value as
// NULL, other texts as they are.
struct StoredValue {
  enum class Kind { kNull, kInteger, kReal, kText };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;  // kText
};
StoredValue stored_value(const std::string& text, ColumnKind kind);

// The values of a day's rows as the stores write them, one row at a time: unix_time, timestamp
// and the table's value columns, from the rows' texts or straight from the numbers of typed rows
// (the same values either way).
class RowValues {
 public:
  // `summary`: the columns of summary_rows, else of detail_rows.
  RowValues(const std::vector<Column>& columns, bool summary);
  // Reads row i of the day; what it read stays valid until the next call.
  void read(const DayRows& day, std::size_t i);

  StoredValue unix_time;
  std::string_view timestamp;
  std::vector<StoredValue> values;  // by the value columns

 private:
  template <class TypedRow>
  void read_typed(const TypedRow& row);

  const std::vector<Column>& columns_;
  std::vector<int> typed_;  // per value column: its typed column, -1 when there is none
  std::string time_text_;
  std::vector<std::string> texts_;  // typed values of text columns
};

// The row's value under key, empty when absent.
const std::string& value_of(const Row& row, const std::string& key);

// The SQL types and forms in which the two engines differ; everything else of the schema is
// the same text for both.
struct SqlDialect {
  const char* integer;  // 64-bit integers
  const char* real;     // doubles
  const char* boolean;
  const char* plant_key;  // the generated key of plants
  // How the row tables refer to plants (" REFERENCES plants", or "" where the writer checks the
  // plant row in its own transaction instead), and what follows their column list.
  const char* rows_plant_reference;
  const char* rows_table_options;
};

// The tables of the schema (see store.h) and the schema_version row, as SQL statements. The
// row tables' indexes on time are left to the engine (SQLite adds them; PostgreSQL's monthly
// partitions need none).
std::string schema_sql(const StoreColumns& columns, const SqlDialect& dialect);

// The step from schema version 1 to this one, the same SQL for both engines: a day stored
// complete that no stored row of its serial number follows may have been stored before its log
// was followed, and is marked incomplete, so that the next download replaces it; a group's day
// too when its own sums or one of the plant's inverters' complete days of that date are not
// followed. Then the version is set; an SQLite file's user_version is the caller's.
std::string upgrade_sql();

// `, "key"` for every value column.
std::string quoted_columns(const std::vector<Column>& values);

// The SQL of a row's power for the peak-time lookups (the same in both engines): 0 where it is
// NULL or the table has no power column, as day_totals() reads a missing value.
std::string power_or_zero(const std::vector<Column>& values);

// The query of Store::scan_detail: serialnumber, unix_time and `columns` of the plant's detail
// rows ($1 the plant, [$2, $3) the time) in key order; nullopt with error set when a column is
// not a number column among `detail_values`.
std::optional<std::string> scan_sql(const std::vector<Column>& detail_values,
                                    const std::vector<std::string>& columns, std::string& error);

// The SET list of the rows' upsert: every column but the key takes the incoming value.
std::string upsert_updates(const std::vector<Column>& values);

// Marks that tell a store of this tool from any other database.
inline constexpr const char* kApplicationName = "quor-inverter";

OpenedStore open_sqlite_store(const std::string& path, const std::string& plant,
                              const StoreColumns& columns);
OpenedStore open_postgres_store(const std::string& uri, const std::string& plant,
                                const StoreColumns& columns, const ConnectRetry& retry);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_STORE_STORE_BACKENDS_H_
