/*
 * Tests whether a text is a JSON number and writes texts as JSON string literals, one byte at a
 * time. The literal writer takes line ends and TAB from line_escape and handles quotes,
 * backslashes and the other control bytes itself.
 */
#include "tools/core/json_text.h"

#include <cstdio>

namespace quor_tool {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

const char* line_escape(char c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero stands alone: "0.5" passes, but "007" stops after its first 0 and fails the
  // length check at the end.
  if (s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and be escaped.
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (const char* e = line_escape(c)) {
          out += e;
        } else if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace quor_tool
