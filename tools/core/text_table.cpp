/*
 * Prints rows in two passes, first finding each column's widest cell and then padding to it, with
 * widths counted in code points so that multi-byte text lines up.
 */
#include "tools/core/text_table.h"

#include <algorithm>

#include "tools/core/number_text.h"

namespace quor_tool {

std::size_t text_width(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes (10xxxxxx) are not counted: C3 A9 is one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void TextTable::print(std::ostream& out, const std::string& indent) const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], text_width(row[i]));
  }
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::string line = indent;
    for (std::size_t i = 0; i < rows_[r].size(); ++i) {
      const std::string& cell = rows_[r][i];
      // Cannot wrap below zero, since the first pass took the maximum over these same cells.
      std::string pad(widths[i] - text_width(cell), ' ');
      bool right = r > 0 && parse_number(cell).has_value();
      line += (i ? "  " : "") + (right ? pad + cell : cell + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
    if (r == 0) {
      // Spans every column, even those the header row lacks.
      std::string rule = indent;
      for (std::size_t i = 0; i < widths.size(); ++i)
        rule += (i ? "  " : "") + std::string(widths[i], '-');
      out << rule << '\n';
    }
  }
}

}  // namespace quor_tool
