/*
 * Builds the inputs the reliability programs hand to simulators and driver, and brings what comes
 * back into a form they can compare. A caller gives each inverter its own base, loads a simulator
 * with the log or online values made from it, and later recomputes the same values to check what
 * arrived. Nothing is kept between calls.
 */
#include "sim_group.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace quor_reliability {

quor_sim::LogFile constant_log(int rows, int base) {
  quor_sim::LogFile f;
  f.current_time = kClock;
  f.inverter_number = base % 200;
  for (int k = 0; k < rows; ++k) {
    quor_sim::LogRow r;
    r.time = kClock - 600 * (rows - 1 - k);
    for (int n = 0; n < 3; ++n) {
      const int v = 10 * base + n;
      r.dc[static_cast<std::size_t>(n)] = {300.0 + v, 1000.0 * v, v, 30.0, 1};
      r.ac[static_cast<std::size_t>(n)] = {230.0 + v, 2000.0 * v, 20 * base + n, 40.0};
    }
    r.ain = {10 * base, 10 * base + 1, 10 * base + 2, 10 * base + 3};
    // Besides the time, only this counter differs between rows: base 2 gives 2000, 2001, 2002 and
    // so on.
    r.total_e = 1000 * base + k;
    f.rows.push_back(r);
  }
  return f;
}

quor_sim::OnlineValues constant_values(int base) {
  quor_sim::OnlineValues v;
  v.name = "WR " + std::to_string(base);
  v.serial_text = "SN-" + std::to_string(base);
  v.status = static_cast<std::int8_t>(base);
  v.total_energy = 100000 * base;
  // The 123 keeps the day energy of base 0 different from zero.
  v.day_energy = 1000 * base + 123;
  for (std::size_t k = 0; k < v.raw.size(); ++k) {
    v.raw[k] = static_cast<std::int16_t>(100 * base + static_cast<int>(k));
  }
  return v;
}

std::uint16_t refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. If either
  // call fails, the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

quor_inverter_driver::InverterData inverter(const std::string& serial, std::uint16_t web_port,
                                            std::uint16_t online_port,
                                            const std::string& password) {
  quor_inverter_driver::InverterData d;
  d.host = "127.0.0.1";
  d.http_port = web_port;
  d.online_port = online_port;
  d.addr = 1;
  d.user = kUser;
  d.passwd = password;
  d.serialnumber = serial;
  return d;
}

std::vector<quor_test::RecordedError> recorded(
    const std::vector<quor_inverter_driver::DriverError>& errors) {
  // The order is kept, so a comparison also checks the sequence of the reports.
  std::vector<quor_test::RecordedError> out;
  for (const auto& e : errors) {
    out.push_back({e.message, e.codefile, e.code_fun, e.host, e.codezeile});
  }
  return out;
}

std::int64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  // statm counts in pages, hence the factor.
  return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace quor_reliability
