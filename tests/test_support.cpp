/*
 * Gives tests control of their surroundings: time zone, temporary files, a port that refuses
 * connections, and a count of open descriptors. The guard objects acquire in the constructor and
 * give back in the destructor. The time zone belongs to the whole process, so its guards must end
 * in reverse order of creation, and local_time() reads whichever zone is set at the call.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quor_test {

int open_fd_count() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
    --count;  // the descriptor of the listing itself
  }
  // Stays 0 when /proc/self/fd cannot be opened.
  return count;
}

std::string utc_table_time(std::int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string table_time(const quor_local_time& l) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour,
                l.minute, l.second);
  return buf;
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = ::getenv("TZ")) {
    had_ = true;
    // Copied, because the text getenv returns may not survive the setenv below.
    old_ = old;
  }
  if (tz != nullptr) {
    ::setenv("TZ", tz, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so it needs a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "quor_test_XXXXXX").string();
  char* p = ::mkdtemp(templ.data());
  // Without a folder of our own the tests would write below the machine-wide default.
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so a read_file() that
  // follows sees the whole text.
  std::ofstream(path, std::ios::binary) << text;
}

std::string loopback_host(std::uint16_t port) {
  return "127.0.0.1 - " + std::to_string(port);
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the system picks a free port; port() asks for it later.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t RefusingPort::port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::int64_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out from the zone whether summer time applies.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace quor_test
