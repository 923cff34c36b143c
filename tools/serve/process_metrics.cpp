/*
 * Gathers the process's own figures from /proc, getrlimit and sysconf in one call, leaving a
 * figure empty when its source fails. The descriptor figures come first because the parse of
 * /proc/self/stat can return early and then keeps what is already filled in. The start time also
 * needs the boot time, since the kernel counts it in ticks since boot.
 */
#include "tools/serve/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quor_tool {
namespace {

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

std::optional<double> count_open_fds() {
  std::unique_ptr<DIR, DirClose> dir(opendir("/proc/self/fd"));
  if (!dir) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(dir.get())) {
    if (e->d_name[0] != '.') ++n;
  }
  return n - 1;  // the descriptor of the listing itself
}

// Seconds since 1970 of the last boot, from /proc/stat's btime.
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Drops the rest of the line so that the next read finds a key, not a number of this line.
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

}  // namespace

ProcessFigures read_process_figures() {
  ProcessFigures f;
  f.open_fds = count_open_fds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    f.max_fds = static_cast<double>(limit.rlim_cur);
  }
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return f;
  // The command name in parentheses may hold blanks; the fields after it are numbers.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return f;
  // Skips the parenthesis and the blank after it.
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;  // from field 3 (state) on
  for (std::string v; rest >> v;) fields.push_back(v);
  // Field numbers count from 1 and the vector begins at field 3: utime, field 14, is fields[11].
  constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                        kRss = 24 - 3;
  // The resident size has the highest index used, so this one check covers all five.
  if (fields.size() <= kRss) return f;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  f.cpu_seconds = (std::stod(fields[kUtime]) + std::stod(fields[kStime])) / ticks;
  f.virtual_bytes = std::stod(fields[kVsize]);
  f.resident_bytes = std::stod(fields[kRss]) * page;
  if (auto boot = boot_time()) f.start_time_seconds = *boot + std::stod(fields[kStart]) / ticks;
  return f;
}

}  // namespace quor_tool
