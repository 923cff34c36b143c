/*
 * Collects failure reports in one in-memory list and, while the debug log is open, also writes
 * them as lines to that file. report_error does both, unless a ScopedReportCapture is active on
 * the calling thread; then the report waits in that capture's buffer until replay() records it.
 * List and log are shared by all threads, and only the capture pointer is per thread.
 */
#include "error_list/error_list.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "base/text_format.h"

namespace quor_inverter_driver {
namespace {

std::vector<TreiberFehler>& treiber_fehlerliste() {
  static std::vector<TreiberFehler> list;
  return list;
}

// Null means closed: write_error then drops its line and error_log_is_open gives false.
std::unique_ptr<std::ofstream>& error_log() {
  static std::unique_ptr<std::ofstream> log;
  return log;
}

constexpr const char* kDefaultAppData = "/var/lib";

}  // namespace

void add_error(std::string_view beschreibung, const char* file, const char* fun,
               std::string_view host, std::int32_t line) {
  treiber_fehlerliste().push_back(
      TreiberFehler{std::string(beschreibung), file, fun, std::string(host), line});
}

void write_error(std::string_view id, std::string_view host, std::string_view msg) {
  auto& log = error_log();
  if (!log) return;
  // Failures while writing are ignored: the log is a diagnostic aid only.
  *log << format_clock(std::time(nullptr)) << " ID: " << id << " Host: " << host << ' ' << msg
       << '\n';
}

std::string error_log_path() {
  const char* root = std::getenv("QUOR_COMMON_APPDATA");
  // A variable set to an empty string counts as unset; with /data the result is
  // /data/Orvane/Quorview/ErrorLog_Driver.txt.
  std::filesystem::path path = (root && *root) ? root : kDefaultAppData;
  path /= "Orvane";
  path /= "Quorview";
  path /= "ErrorLog_Driver.txt";
  return path.string();
}

bool CreateErrorLog(bool i_dDebug) {
  auto& log = error_log();
  if (!i_dDebug) {
    log.reset();
    return true;
  }
  // A second call keeps the open file; going on would truncate the lines already written.
  if (log) return true;
  std::filesystem::path path = error_log_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
  if (!file->is_open()) return false;  // no log; the error list works as before
  log = std::move(file);
  return true;
}

bool CloseErrorLog(bool i_dDebug) {
  if (i_dDebug) error_log().reset();
  return true;
}

bool error_log_is_open() {
  return error_log() != nullptr;
}

void show_errors(std::ostream& ost) {
  for (const auto& e : treiber_fehlerliste()) {
    ost << '[' << e.file << ", " << e.fun << ", " << format_int(e.line) << "]:" << std::endl;
    ost << e.beschreibung << std::endl;
    ost << std::endl;
  }
}

void clear_errors() {
  treiber_fehlerliste().clear();
}

std::uint32_t count_errors() {
  return static_cast<std::uint32_t>(treiber_fehlerliste().size());
}

// Refers to the live list: a later add_error or clear_errors can invalidate references to its
// elements.
const std::vector<TreiberFehler>& get_errors() {
  return treiber_fehlerliste();
}

namespace {
thread_local ReportBuffer* capture = nullptr;
}  // namespace

void report_error(const ReportSite& site, std::string_view message, std::string_view host_text,
                  std::string_view id_text) {
  if (capture != nullptr) {
    capture->entries.push_back(
        {site, std::string(message), std::string(host_text), std::string(id_text)});
    return;
  }
  add_error(message, site.file, site.fun, host_text, site.line);
  write_error(id_text, host_text, message);
}

// Goes to the list and the log directly, not through report_error, so an active capture cannot
// take the reports back in. The buffer is empty afterwards, and a second replay records nothing.
void ReportBuffer::replay() {
  for (const Entry& e : entries) {
    add_error(e.message, e.site.file, e.site.fun, e.host_text, e.site.line);
    write_error(e.id_text, e.host_text, e.message);
  }
  entries.clear();
}

ScopedReportCapture::ScopedReportCapture(ReportBuffer& buffer) : previous_(capture) {
  capture = &buffer;
}

ScopedReportCapture::~ScopedReportCapture() {
  // Restores the outer capture, so nested captures must end in reverse order of their creation.
  capture = previous_;
}

}  // namespace quor_inverter_driver
