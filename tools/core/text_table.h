#ifndef QUOR_TOOLS_CORE_TEXT_TABLE_H_
#define QUOR_TOOLS_CORE_TEXT_TABLE_H_

// Plain text tables for a terminal.

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace quor_tool {

// A plain text table: the first row is the header; numbers are right-aligned.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print(std::ostream& out, const std::string& indent = "  ") const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Width of a UTF-8 text in characters.
std::size_t text_width(const std::string& s);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_TEXT_TABLE_H_
