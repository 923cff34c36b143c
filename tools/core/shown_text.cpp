/*
 * Steps through a byte string one UTF-8 sequence at a time, using a shared helper that gives the
 * length of the printable sequence at an offset, or 0. The check fails at the first 0; the
 * escaping copy replaces that one byte and goes on.
 */
#include "tools/core/shown_text.h"

#include <algorithm>
#include <cstdio>

#include "tools/core/json_text.h"

namespace quor_tool {
namespace {

// Length of the UTF-8 sequence that starts at s[i] and is printable, 0 when it is none.
std::size_t printable_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b >= 0x20 && b < 0x7F) return 1;
  std::size_t n = b >= 0xC2 && b <= 0xDF   ? 2
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 0;
  // Must precede the reads below, which would otherwise run past the end on a truncated sequence.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(i + 1);
  if (b == 0xC2 && second < 0xA0) return 0;   // C1 controls
  if (b == 0xE0 && second < 0xA0) return 0;   // overlong
  if (b == 0xED && second >= 0xA0) return 0;  // surrogates
  if (b == 0xF0 && second < 0x90) return 0;   // overlong
  if (b == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

}  // namespace

bool is_printable_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = printable_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string printable(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = printable_sequence(text, i);
    // The limit counts input bytes, not escaped output, and never splits a sequence: a two-byte
    // one at offset 199 is dropped whole when max_bytes is 200.
    if (i + std::max<std::size_t>(n, 1) > max_bytes) {
      out += "...";
      break;
    }
    if (n > 0) {
      if (text[i] == '\\') out += '\\';
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    // Only one byte is consumed, so in E2 82 41 the final A is still kept.
    char c = text[i++];
    if (const char* e = line_escape(c)) {
      out += e;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

}  // namespace quor_tool
