#ifndef QUOR_ERROR_LIST_ERROR_LIST_H_
#define QUOR_ERROR_LIST_ERROR_LIST_H_

// The process-wide driver error list and the debug log file. Texts here are Windows-1252 byte
// strings. No locking: the host calls one library operation at a time.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_format.h"  // host_text, for the reporting sites

namespace quor_inverter_driver {

// One entry of the driver error list. `file` and `fun` point at literals of the reporting site.
struct TreiberFehler {
  std::string beschreibung;
  const char* file = "";
  const char* fun = "";
  std::string host;
  std::int32_t line = 0;
};

// Where a report comes from: the constants that reach the host as codefile, code_fun and codezeile.
// The line numbers are part of the interface, not the code's own line numbers.
struct ReportSite {
  const char* file;
  const char* fun;
  std::int32_t line;
};

void add_error(std::string_view beschreibung, const char* file, const char* fun,
               std::string_view host, std::int32_t line);
// Writes one line to the debug log when it is open.
void write_error(std::string_view id, std::string_view host, std::string_view msg);
bool CreateErrorLog(bool i_dDebug);
bool CloseErrorLog(bool i_dDebug);
bool error_log_is_open();
void show_errors(std::ostream& ost);
void clear_errors();
std::uint32_t count_errors();
const std::vector<TreiberFehler>& get_errors();

// The error-report pattern: one list entry, then one log line.
void report_error(const ReportSite& site, std::string_view message, std::string_view host_text,
                  std::string_view id_text);
// Reports held back instead of recorded, for work that runs side by side but must report in a
// fixed order (the online reads of a group). While a ScopedReportCapture lives, report_error on
// its thread goes into the buffer; replay() then records the reports as report_error would have.
struct ReportBuffer {
  struct Entry {
    ReportSite site;
    std::string message;
    std::string host_text;
    std::string id_text;
  };
  std::vector<Entry> entries;
  void replay();
};
class ScopedReportCapture {
 public:
  explicit ScopedReportCapture(ReportBuffer& buffer);
  ~ScopedReportCapture();
  ScopedReportCapture(const ScopedReportCapture&) = delete;
  ScopedReportCapture& operator=(const ScopedReportCapture&) = delete;

 private:
  ReportBuffer* previous_;
};

// A log note: the log line alone, never an entry of the list.
inline void log_note(std::string_view id_text, std::string_view host_text,
                     std::string_view message) {
  write_error(id_text, host_text, message);
}

// Path of the debug log: the machine-wide application-data folder ($QUOR_COMMON_APPDATA, else
// /var/lib), then Orvane/Quorview/ErrorLog_Driver.txt.
std::string error_log_path();

}  // namespace quor_inverter_driver

#endif  // QUOR_ERROR_LIST_ERROR_LIST_H_
