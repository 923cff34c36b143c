#ifndef QUOR_TOOLS_ROW_STORE_H_
#define QUOR_TOOLS_ROW_STORE_H_

// Result rows in an SQLite database: one table for the group sums (summary_rows) and one for the
// inverters' rows (detail_rows), both keyed by serial number and instant, so that storing the same
// rows again updates them instead of adding copies.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/row_writers.h"

struct sqlite3;

namespace quor_tool {

inline constexpr const char* kSummaryTable = "summary_rows";
inline constexpr const char* kDetailTable = "detail_rows";

class RowStore {
 public:
  // Opens or creates the database at path with both tables. The value columns are those besides
  // serialnumber, unix_time and timestamp. Returns nullptr and sets error on failure.
  static std::unique_ptr<RowStore> open(const std::string& path,
                                        const std::vector<Column>& summary_values,
                                        const std::vector<Column>& detail_values,
                                        std::string& error);
  struct Token {};  // only open() constructs
  RowStore(Token, sqlite3* db, std::string path, std::string summary_table,
           std::vector<Column> summary_values, std::string detail_table,
           std::vector<Column> detail_values);
  ~RowStore();
  RowStore(const RowStore&) = delete;
  RowStore& operator=(const RowStore&) = delete;

  // Upserts rows (record "summary" or "detail"; others are ignored) in one transaction: on any
  // failure nothing of this call is kept and error says why.
  bool store(const std::vector<Row>& rows, std::string& error);

  // Number of rows in a table, -1 on failure.
  std::int64_t count(const std::string& table) const;

 private:
  struct Table {
    std::string name;
    std::vector<Column> values;
  };
  bool create_tables(std::string& error);
  bool store_rows(const std::vector<Row>& rows, std::string& error);

  sqlite3* db_;
  std::string path_;
  Table summary_;
  Table detail_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_ROW_STORE_H_
