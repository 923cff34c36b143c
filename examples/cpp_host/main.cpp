// Downloads the logs of a group of inverters and reads their momentary values once.
//
//   cpp_host INVENTORY
//
// INVENTORY has one inverter per line:
//   host web_port online_port bus_address user serial env:VARIABLE
// The password is read from the environment variable VARIABLE ("demo" when it is not set, the
// simulator's default). '#' starts a comment.

#include <quor_inverter_driver/driver_core.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace quor_inverter_driver;

namespace {

bool read_inventory(const char* path, std::vector<InverterData>& out) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot open " << path << "\n";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    InverterData d;
    unsigned web = 0, online = 0, addr = 0;
    std::string password;
    if (!(fields >> d.host)) continue;  // blank or comment line
    if (!(fields >> web >> online >> addr >> d.user >> d.serialnumber >> password) || web > 65535 ||
        online > 65535 || addr > 255 || password.rfind("env:", 0) != 0) {
      std::cerr << "bad inventory line: " << line << "\n";
      return false;
    }
    const char* secret = std::getenv(password.substr(4).c_str());
    d.passwd = secret != nullptr ? secret : "demo";
    d.http_port = static_cast<std::uint16_t>(web);
    d.online_port = static_cast<std::uint16_t>(online);
    d.addr = static_cast<std::uint8_t>(addr);
    out.push_back(d);
  }
  return !out.empty();
}

// One plain line per entry. The texts may carry bytes from the network: a host that prints them
// to a terminal escapes control characters first.
void print_errors(driver_core& driver) {
  for (const DriverError& e : driver.GetErrors()) {
    const ErrorDescription d = driver_core::DescribeError(e);
    std::cerr << "  error: ";
    if (d.port) std::cerr << d.host << ":" << *d.port << ": ";
    std::cerr << d.plain << "\n";
  }
}

void print_row(const Table& row) {
  for (const auto& [key, value] : row) std::cout << " " << key << "=" << value;
  std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<InverterData> inverters;
  if (argc != 2 || !read_inventory(argv[1], inverters)) {
    std::cerr << "usage: cpp_host INVENTORY\n";
    return 2;
  }

  // Declared before the driver, which keeps the callback that writes to it.
  std::map<std::string, std::int64_t> lines;

  driver_core::InitializeWinsock();
  driver_core driver(false);
  driver.setTimeout(5);
  for (const InverterData& d : inverters) {
    if (!driver.AddInverterToActualGroup(d)) {
      print_errors(driver);
      return 1;
    }
  }
  driver.setProgressCallback([&](const std::string& serial, std::int64_t n) { lines[serial] = n; });

  if (!driver.Connect()) {
    std::cerr << "check pass failed\n";
    print_errors(driver);
    return 1;
  }

  // Log download.
  driver.ClearErrors();
  if (!driver.downloadData()) {
    std::cerr << "download failed\n";
    print_errors(driver);
    return 1;
  }
  const auto sums = driver.SummaryDataDownload();
  std::cout << "summary rows: " << (sums ? sums->size() : 0) << "\n";
  if (sums && !sums->empty()) print_row(sums->back());
  for (const InverterData& d : inverters) {
    const auto rows = driver.DetailDataDownload(d.serialnumber);
    if (!rows) {
      std::cerr << "no detail rows for " << d.serialnumber << "\n";
      return 1;
    }
    std::cout << d.serialnumber << ": " << lines[d.serialnumber] << " lines, " << rows->size()
              << " detail rows\n";
  }

  // Online values.
  bool online_ok = driver.ConnectOnline() && driver.downloadOnlineData();
  for (const InverterData& d : inverters) {
    const auto now = driver.getOnlineDetailData(d.serialnumber);
    if (!now) {
      online_ok = false;
      continue;
    }
    std::cout << d.serialnumber << " online:";
    print_row(*now);
  }
  // The driver prints its running totals on standard output itself.
  const std::int32_t total = driver.getOnlineTotalYield();
  const double day = driver.getOnlineDayYield();
  std::cout << "group: total yield " << total << ", day yield " << day << " kWh\n";
  driver.DisConnectOnline();
  if (!online_ok) {
    std::cerr << "online read failed\n";
    print_errors(driver);
  }

  driver.Disconnect();
  driver.ClearActualGroup();
  return online_ok ? 0 : 1;
}
