#ifndef QUOR_TESTS_TOOL_TOOL_TEST_SUPPORT_H_
#define QUOR_TESTS_TOOL_TOOL_TEST_SUPPORT_H_

// The names the tool's tests use for the shared test helpers (quor_test_env, which links nothing
// of the library: the tool links only the public one).

#include <string>

#include "tests/test_support.h"

namespace quor_tool_test {

using TimeZone = quor_test::ScopedTimeZone;
using TempFolder = quor_test::TempDir;

inline void write_text(const std::string& path, const std::string& text) {
  quor_test::write_file(path, text);
}

inline std::string read_text(const std::string& path) {
  return quor_test::read_file(path);
}

}  // namespace quor_tool_test

#endif  // QUOR_TESTS_TOOL_TOOL_TEST_SUPPORT_H_
