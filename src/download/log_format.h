#ifndef QUOR_DOWNLOAD_LOG_FORMAT_H_
#define QUOR_DOWNLOAD_LOG_FORMAT_H_

// The data lines of the inverter log file: 42 TAB-separated columns per line. Pure functions over
// bytes, used by the download and by the fuzz target.

#include <cstdint>
#include <string>

#include "download/dataline_list.h"
#include "download/records.h"

namespace quor_inverter_driver {

inline constexpr int kLogColumns = 42;

// Field readers over a cursor into a NUL-terminated line. Each skips blanks around its field and
// moves the cursor past what it read; false when the field is invalid.
// An integer of sign and at most 10 digits, saturated to 32 bits; no digits read as 0.
bool read_long(const char*& s, std::int32_t& l);
// A decimal of sign, digits and point, at most 19 of them (the point not counted), read
// independently of the locale; no digits read as 0.0.
bool read_double(const char*& s, double& d);
// A TAB, or the line end (CR LF or LF, then the NUL), which does not move the cursor.
bool read_tab(const char*& s);
// The text up to the next TAB, CR, LF or NUL; always true.
bool read_string(const char*& s, std::string& erg);

// Reads the 42 columns of one data line (NUL-terminated, its CR LF or LF included) into `d`,
// from Zeit_orig to Ereignis, as the file gives them (currents in mA, powers unchanged). The
// other fields of `d` are not touched. False when the line is invalid; `d` is then partly filled.
bool parse_data_line(const char* line, DATALINE& d);
// The same into the numbers of a row, the event text into `event`.
bool parse_data_line(const char* line, DatalineValues& d, std::string& event);

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_LOG_FORMAT_H_
