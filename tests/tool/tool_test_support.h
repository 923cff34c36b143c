#ifndef QUOR_TESTS_TOOL_TOOL_TEST_SUPPORT_H_
#define QUOR_TESTS_TOOL_TOOL_TEST_SUPPORT_H_

// The names the tool's tests use for the shared test helpers (quor_test_env, which links nothing
// of the library: the tool links only the public one).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/test_support.h"

namespace quor_tool_test {

// Built with AddressSanitizer, a process holds freed memory in quarantine: memory figures differ.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

using TimeZone = quor_test::ScopedTimeZone;
using TempFolder = quor_test::TempDir;

// A loopback port on which nobody listens (bound once, then closed).
inline std::uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline void write_text(const std::string& path, const std::string& text) {
  quor_test::write_file(path, text);
}

inline std::string read_text(const std::string& path) {
  return quor_test::read_file(path);
}

}  // namespace quor_tool_test

#endif  // QUOR_TESTS_TOOL_TOOL_TEST_SUPPORT_H_
