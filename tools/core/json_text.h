#ifndef QUOR_TOOLS_CORE_JSON_TEXT_H_
#define QUOR_TOOLS_CORE_JSON_TEXT_H_

// Texts in the forms JSON and line-based outputs take.

#include <string>
#include <string_view>

namespace quor_tool {

// The escape of a line end or TAB ("\\n", "\\r", "\\t"); nullptr for every other byte.
const char* line_escape(char c);

// A number as JSON writes it (the library's texts such as 1e+006 qualify).
bool is_json_number(std::string_view s);

// A JSON string literal of s, with quotes and control characters escaped.
std::string json_string(std::string_view s);
void append_json_string(std::string& out, std::string_view s);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_JSON_TEXT_H_
