#ifndef QUOR_TOOLS_CORE_SHOWN_TEXT_H_
#define QUOR_TOOLS_CORE_SHOWN_TEXT_H_

// Texts the tool shows on a terminal that came from outside: the network, the inventory.

#include <cstddef>
#include <string>
#include <string_view>

namespace quor_tool {

// A text from the network or the inventory made safe for a terminal line: control bytes, bytes
// that are no UTF-8 and C1 controls become escapes (\n, \t, \xNN; a backslash doubles), and a
// text longer than max_bytes is cut there with "..." appended.
inline constexpr std::size_t kShownTextBytes = 200;
std::string printable(std::string_view text, std::size_t max_bytes = kShownTextBytes);

// Whether printable() would keep every byte of text: UTF-8 without any control character.
bool is_printable_text(std::string_view text);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_SHOWN_TEXT_H_
