#ifndef QUOR_BASE_TEXT_FORMAT_H_
#define QUOR_BASE_TEXT_FORMAT_H_

// The one place where numbers and times become text, for result tables, dumps and log lines.
// Independent of the host's locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor_inverter_driver {

// General notation with 6 significant digits and an exponent of at least three digits:
// 1234.5678 -> "1234.57", 0.001 -> "0.001", 1e6 -> "1e+006".
std::string format_real(double v);
std::string format_int(std::int64_t v);
// The same, appended to `out`, for writing many values without a text each.
void append_real(std::string& out, double v);
void append_int(std::string& out, std::int64_t v);
// The number the text of format_real reads back as: v rounded to six significant digits, the
// double nearest to that decimal (as strtod of the text gives it).
double real_as_written(double v);
// The whole number an integer column writes for v: v truncated toward zero; the lowest int64
// for NaN and for values outside the range of int64 (what the x86 conversion gives them).
std::int64_t whole_number(double v);
// The host text of a report: host, " - " and the port; empty when the host is empty.
std::string host_text(std::string_view host, std::uint16_t port);
// A host text taken apart again: the host before the last " - " and the port after it. A text
// that does not end in " - " and a port is all host, without a port.
struct HostTextParts {
  std::string_view host;
  std::optional<std::uint16_t> port;
};
HostTextParts split_host_text(std::string_view text);
// Local time as "%Y-%m-%d %X": 2009-06-30 14:05:00.
std::string format_timestamp(std::int64_t t);
// The same, appended; nothing when the runtime cannot convert t.
void append_timestamp(std::string& out, std::int64_t t);
// Calendar fields as "%Y-%m-%d %H:%M:%S" (the month 1 to 12), the year as a plain decimal
// number as strftime writes it.
void append_calendar_time(std::string& out, std::int64_t year, int month, int day, int hour,
                          int minute, int second);
// Local time as "%d.%m.%Y,%X": 30.06.2009,14:05:00.
std::string format_dump_time(std::int64_t t);
// Local time as "%X": 14:05:00.
std::string format_clock(std::int64_t t);

// printf-style formatting for the log notes that the download writes ("normalize data %d - %d").
// Only integer conversions are used there, so the locale does not matter.
std::string format_note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quor_inverter_driver

#endif  // QUOR_BASE_TEXT_FORMAT_H_
