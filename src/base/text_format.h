#ifndef QUOR_BASE_TEXT_FORMAT_H_
#define QUOR_BASE_TEXT_FORMAT_H_

// The one place where numbers and times become text, for result tables, dumps and log lines.
// Independent of the host's locale.

#include <cstdint>
#include <string>
#include <string_view>

namespace quor_inverter_driver {

// General notation with 6 significant digits and an exponent of at least three digits:
// 1234.5678 -> "1234.57", 0.001 -> "0.001", 1e6 -> "1e+006".
std::string format_real(double v);
std::string format_int(std::int64_t v);
// The host text of a report: host, " - " and the port; empty when the host is empty.
std::string host_text(std::string_view host, std::uint16_t port);
// Local time as "%Y-%m-%d %X": 2009-06-30 14:05:00.
std::string format_timestamp(std::int64_t t);
// Local time as "%d.%m.%Y,%X": 30.06.2009,14:05:00.
std::string format_dump_time(std::int64_t t);
// Local time as "%X": 14:05:00.
std::string format_clock(std::int64_t t);

// printf-style formatting for the log notes that the download writes ("normalize data %d - %d").
// Only integer conversions are used there, so the locale does not matter.
std::string format_note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quor_inverter_driver

#endif  // QUOR_BASE_TEXT_FORMAT_H_
