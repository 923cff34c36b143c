#ifndef QUOR_TOOLS_CORE_ROWS_H_
#define QUOR_TOOLS_CORE_ROWS_H_

// The tool's rows: a table of texts keyed by column, and the columns that fix their order and
// say which values are numbers.

#include <map>
#include <string>

namespace quor_tool {

using Row = std::map<std::string, std::string>;

// kInteger and kNumber both write as numbers; storage keeps integers as integers.
enum class ColumnKind { kText, kNumber, kInteger };

struct Column {
  std::string key;
  ColumnKind kind = ColumnKind::kNumber;
};

// Keys every output row carries besides the library's values.
inline constexpr const char* kRecordKey = "record";        // "summary", "detail", "online"
inline constexpr const char* kSerialKey = "serialnumber";  // inverter serial, "group" for sums
inline constexpr const char* kTimestampKey = "timestamp";  // local time text of the library
inline constexpr const char* kUnixTimeKey = "unix_time";   // seconds since 1970, UTC

// The serial number under which the group's sum rows are kept.
inline constexpr const char* kGroupSerial = "group";

// The value of `key` as a number; 0 when it is absent or no number.
double row_number(const Row& row, const char* key);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_ROWS_H_
