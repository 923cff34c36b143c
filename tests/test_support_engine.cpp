// The helpers of test_support.h that read the engine's error list and debug log.

#include "test_support.h"

#include <stdlib.h>

#include "error_list/error_list.h"

namespace quor_test {

// GoogleTest finds this function by its argument's namespace and uses it to print a RecordedError
// in failed comparisons.
void PrintTo(const RecordedError& e, std::ostream* os) {
  *os << "{\"" << e.message << "\", " << e.file << ", " << e.fun << ", host \"" << e.host
      << "\", line " << e.line << "}";
}

std::vector<RecordedError> recorded_errors() {
  std::vector<RecordedError> out;
  for (const auto& e : quor_inverter_driver::get_errors()) {
    out.push_back({e.beschreibung, e.file, e.fun, e.host, e.line});
  }
  return out;
}

ScopedLogFolder::ScopedLogFolder() {
  ::setenv("QUOR_COMMON_APPDATA", dir_.path().c_str(), 1);
}

ScopedLogFolder::~ScopedLogFolder() {
  // The log is closed while its folder still exists: dir_ is a member, so the folder is removed
  // only after this body has run.
  quor_inverter_driver::CloseErrorLog(true);
  ::unsetenv("QUOR_COMMON_APPDATA");
}

std::string ScopedLogFolder::log_file() const {
  return quor_inverter_driver::error_log_path();
}

std::string ScopedLogFolder::read_log() const {
  return read_file(log_file());
}

}  // namespace quor_test
