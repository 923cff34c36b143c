// The settings and texts the module hands to the library, held to what the library and the
// devices can use. The library takes any value; a value it cannot use shows only later, as a
// download without rows or a connect that fails for every inverter, so it is refused here.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bindings.h"

namespace py = pybind11;
using quor_inverter_driver::InverterData;

namespace quor_python {
namespace {

// The library waits in milliseconds held in an int: a longer timeout would be cut short.
constexpr std::int32_t kMaxTimeoutSeconds = INT_MAX / 1000;
// What the devices take, as the command-line tool's inventory holds them.
constexpr std::size_t kMaxHostBytes = 253;  // a DNS name
constexpr std::size_t kMaxUserBytes = 34;
// The request carries "user:password" in at most 36 bytes (48 Base64 characters).
constexpr std::size_t kMaxCredentialBytes = 35;
constexpr std::size_t kMaxSerialBytes = 13;

// The length of the library's Windows-1252 form of a UTF-8 text: one byte per character.
std::size_t library_bytes(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The library hands host and credentials on as C strings, which end at the first NUL byte: what
// follows would be dropped without a word.
void check_no_nul(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw py::value_error(std::string(what) + " contains a NUL byte");
  }
}

void check_length(std::string_view what, std::string_view text, std::size_t max,
                  std::string_view why) {
  if (library_bytes(text) > max) {
    throw py::value_error(std::string(what) + " is longer than " + std::to_string(max) +
                          " bytes (" + std::string(why) + ")");
  }
}

}  // namespace

void check_timeout(std::int32_t seconds) {
  if (seconds < 1 || seconds > kMaxTimeoutSeconds) {
    throw py::value_error("the timeout must be 1 to " + std::to_string(kMaxTimeoutSeconds) +
                          " seconds, not " + std::to_string(seconds));
  }
}

void check_logging_interval(std::int32_t seconds) {
  if (seconds < 1) {
    throw py::value_error("the logging interval must be at least 1 second, not " +
                          std::to_string(seconds));
  }
}

void check_serialnumber(const std::string& serialnumber) {
  check_no_nul("the serial number", serialnumber);
}

void check_inverter_data(const InverterData& d) {
  check_no_nul("InverterData.host", d.host);
  check_length("InverterData.host", d.host, kMaxHostBytes, "a DNS name");
  check_no_nul("InverterData.user", d.user);
  check_length("InverterData.user", d.user, kMaxUserBytes, "what the devices take");
  // Neither the password nor its length goes into a message.
  check_no_nul("InverterData.passwd", d.passwd);
  if (library_bytes(d.user) + library_bytes(d.passwd) > kMaxCredentialBytes) {
    throw py::value_error("InverterData.user and passwd are longer than " +
                          std::to_string(kMaxCredentialBytes) +
                          " bytes together (what the inverters' request carries)");
  }
  check_no_nul("InverterData.serialnumber", d.serialnumber);
  check_length("InverterData.serialnumber", d.serialnumber, kMaxSerialBytes,
               "what the devices report");
  check_no_nul("InverterData.real_serialnumber", d.real_serialnumber);
  check_no_nul("InverterData.name", d.name);
}

}  // namespace quor_python
