/*
 * Builds the text of an inverter log download from plain structs. text() puts the HTTP status line
 * and header before body(), which writes the file header, the titles and one format_row() line per
 * row. Titles and values are produced by separate code, so a change of column order has to be made
 * in both format_row() and column_titles().
 */
#include "sim/log_file.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace quor_sim {

std::string format_number(std::int64_t v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string format_number(double v) {
  // Fixed notation: the log format has no exponent.
  char buf[400];
  // The buffer has room for the extremes: the largest doubles take 309 digits, and the smallest
  // need over 320 places after the point.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A negative count is treated as 0, so 2.4 with -1 gives "2".
std::string format_number(double v, int decimals) {
  char buf[400];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, std::max(decimals, 0));
  return std::string(buf, res.ptr);
}

std::string format_row(const LogRow& row, Decimals decimals) {
  if (!row.raw.empty()) return row.raw;
  // The explicit std::int64_t picks the integer overload; a plain int32 would be ambiguous between
  // int64 and double.
  std::string s = format_number(std::int64_t{row.time});
  // `places` counts only for Decimals::device.
  const auto put = [&s, decimals](const auto& v, int places = 0) {
    s += '\t';
    // Has to be `if constexpr`: the brace conversion in the other branch would not compile for a
    // double.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
      s += decimals == Decimals::device ? format_number(v, places) : format_number(v);
    } else {
      s += format_number(std::int64_t{v});
    }
  };
  constexpr int kVolts = 1;
  constexpr int kMilliamperes = 0;
  constexpr int kDegrees = 1;
  constexpr int kHertz = 2;
  // The columns add up as 1 time, 15 DC, 12 AC, 2 for ac_f and fc_i, 4 inputs, 7 integers and the
  // event: 42.
  for (const auto& d : row.dc) {
    put(d.u, kVolts);
    put(d.i, kMilliamperes);
    put(d.p);
    put(d.t, kDegrees);
    put(d.s);
  }
  for (const auto& a : row.ac) {
    put(a.u, kVolts);
    put(a.i, kMilliamperes);
    put(a.p);
    put(a.t, kDegrees);
  }
  put(row.ac_f, kHertz);
  put(row.fc_i);
  for (const auto a : row.ain) put(a);
  for (const auto v :
       {row.ac_s, row.err, row.ens_s, row.ens_err, row.kb_s, row.total_e, row.iso_r}) {
    put(v);
  }
  // Written even when the event is empty, so the column count stays the same.
  s += '\t';
  s += row.event;
  return s;
}

std::string column_titles() {
  std::string s = "Zeit";
  for (int n = 1; n <= 3; ++n) {
    for (const char* c : {"U", "I", "P", "T", "S"}) {
      s += "\tDC" + std::to_string(n) + ' ' + c;
    }
  }
  for (int n = 1; n <= 3; ++n) {
    for (const char* c : {"U", "I", "P", "T"}) {
      s += "\tAC" + std::to_string(n) + ' ' + c;
    }
  }
  for (const char* c : {"AC F", "FC I", "Ain1", "Ain2", "Ain3", "Ain4", "AC S", "Err", "ENS S",
                        "ENS Err", "KB S", "total E", "Iso R", "Ereignis"}) {
    s += '\t';
    s += c;
  }
  return s;
}

std::string LogFile::body() const {
  std::string s;
  for (const auto& l : extra_header_lines) s += l + eol;
  s += "Wechselrichter Nr:\t" + std::to_string(inverter_number) + eol;
  s += "akt. Zeit:\t" + format_number(std::int64_t{current_time}) + eol;
  s += eol;
  s += column_titles() + eol;
  for (const auto& r : rows) s += format_row(r, decimals) + eol;
  return s;
}

std::string LogFile::text() const {
  // The HTTP part ends its lines with CRLF whatever eol is set to; eol affects the body alone.
  std::string s = status_line + "\r\n";
  for (const auto& h : http_header) s += h + "\r\n";
  s += "\r\n";
  return s + body();
}

}  // namespace quor_sim
