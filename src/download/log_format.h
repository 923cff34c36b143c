#ifndef QUOR_DOWNLOAD_LOG_FORMAT_H_
#define QUOR_DOWNLOAD_LOG_FORMAT_H_

// The data lines of the inverter log file: 42 TAB-separated columns per line. Pure functions over
// bytes, used by the download and by the fuzz target.

#include "download/records.h"

namespace quor_inverter_driver {

inline constexpr int kLogColumns = 42;

// Reads the 42 columns of one data line (NUL-terminated, its CR LF or LF included) into `d`,
// from Zeit_orig to Ereignis, as the file gives them (currents in mA, powers unchanged). The
// other fields of `d` are not touched. False when the line is invalid; `d` is then partly filled.
bool parse_data_line(const char* line, DATALINE& d);

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_LOG_FORMAT_H_
