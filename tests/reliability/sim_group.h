#ifndef QUOR_TESTS_RELIABILITY_SIM_GROUP_H_
#define QUOR_TESTS_RELIABILITY_SIM_GROUP_H_

// Helpers of the reliability tests: log files whose rows tell their inverter apart, loopback
// ports, and the driver's errors in a comparable form.

#include <cstdint>
#include <string>
#include <vector>

#include "quor_inverter_driver/records.h"
#include "sim/log_file.h"
#include "sim/online_server.h"
#include "test_support.h"

namespace quor_reliability {

inline constexpr const char* kUser = "pv";
inline constexpr const char* kPassword = "Geheim-7f3k9Q";  // searched for in every output
inline constexpr std::int32_t kClock = 50'000'000;         // the inverters' clock now

// `rows` rows 600 s apart, the last one at the inverter's clock now. Every value of every row is
// derived from `base` (10 * base + column, 300 + that for DC voltages, 230 + that for AC voltages,
// 20 * base + phase for AC powers), so rows of different inverters cannot be mistaken for each
// other.
quor_sim::LogFile constant_log(int rows, int base);

// Online values derived from `base` in the same way.
quor_sim::OnlineValues constant_values(int base);

using quor_test::loopback_host;

// A loopback port on which nobody listens (bound once, then closed).
std::uint16_t refused_port();

quor_inverter_driver::InverterData inverter(const std::string& serial, std::uint16_t web_port,
                                            std::uint16_t online_port,
                                            const std::string& password = kPassword);

std::vector<quor_test::RecordedError> recorded(
    const std::vector<quor_inverter_driver::DriverError>& errors);

// Resident set size of the process in bytes, from /proc/self/statm.
std::int64_t resident_bytes();

}  // namespace quor_reliability

#endif  // QUOR_TESTS_RELIABILITY_SIM_GROUP_H_
