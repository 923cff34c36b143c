#ifndef QUOR_TESTS_TEST_SUPPORT_H_
#define QUOR_TESTS_TEST_SUPPORT_H_

// Shared helpers of the test suites. The engine's error list and debug log (RecordedError,
// recorded_errors, ScopedLogFolder) need quor_test_support; the rest is in quor_test_env, which
// links nothing of the library and also serves the tool's tests.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quor_inverter_driver/result_rows.h"

namespace quor_test {

// One recorded error in a form that compares and prints well.
struct RecordedError {
  std::string message;
  std::string file;
  std::string fun;
  std::string host;
  std::int32_t line = 0;
  friend bool operator==(const RecordedError&, const RecordedError&) = default;
};
void PrintTo(const RecordedError& e, std::ostream* os);

// The driver error list as it is now.
std::vector<RecordedError> recorded_errors();

// Number of descriptors open in this process.
int open_fd_count();

// The result tables' time text ("%Y-%m-%d %H:%M:%S") of `t` in UTC, and of local calendar fields.
std::string utc_table_time(std::int64_t t);
std::string table_time(const quor_local_time& local);

// Sets TZ (nullptr: unsets it) for the lifetime of the object and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

// A fresh temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points the debug log at a temporary folder for the lifetime of the object.
class ScopedLogFolder {
 public:
  ScopedLogFolder();
  ~ScopedLogFolder();
  std::string log_file() const;
  std::string read_log() const;
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// "127.0.0.1 - port", the host text of a report about a loopback inverter.
std::string loopback_host(std::uint16_t port);

// A loopback port on which nobody listens: a socket bound to 127.0.0.1 but not listening, so that
// connects are refused and no other test can take the port while the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(RefusingPort&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RefusingPort& operator=(RefusingPort&&) = delete;
  std::uint16_t port() const;

 private:
  int fd_ = -1;
};

// Seconds since 1970 of a local calendar time (the time zone set by the caller).
std::int64_t local_time(int year, int month, int day, int hour, int minute, int second = 0);

}  // namespace quor_test

#endif  // QUOR_TESTS_TEST_SUPPORT_H_
