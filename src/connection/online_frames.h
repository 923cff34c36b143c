#ifndef QUOR_CONNECTION_ONLINE_FRAMES_H_
#define QUOR_CONNECTION_ONLINE_FRAMES_H_

// Framing and decoding of the binary online protocol: pure functions over bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quor_inverter_driver::online {

inline constexpr std::size_t kRequestSize = 8;

enum Command : std::uint8_t {
  kName = 0x44,
  kSerialNumber = 0x50,
  kStatus = 0x57,
  kTotalEnergy = 0x45,
  kDayEnergy = 0x9D,
  kValueSet = 0x43,
};

inline constexpr std::size_t kNameResponseSize = 22;
inline constexpr std::size_t kSerialResponseSize = 12;
inline constexpr std::size_t kSerialResponseSizeNew = 20;
inline constexpr std::size_t kStatusResponseSize = 15;
inline constexpr std::size_t kEnergyResponseSize = 11;
inline constexpr std::size_t kValueSetResponseSize = 73;

using Request = std::array<std::uint8_t, kRequestSize>;
Request make_request(std::uint8_t adr, Command command);

struct Status {
  std::int32_t status = 0;
  bool stoerung = false;
  std::int16_t stoer_code = 0;
};

// The eighteen values of a full value set, in V, A and W.
struct ValueSet {
  double spann_string_1 = 0, strom_string_1 = 0, leist_string_1 = 0;
  double spann_string_2 = 0, strom_string_2 = 0, leist_string_2 = 0;
  double spann_string_3 = 0, strom_string_3 = 0, leist_string_3 = 0;
  double spann_phase_1 = 0, strom_phase_1 = 0, leist_phase_1 = 0;
  double spann_phase_2 = 0, strom_phase_2 = 0, leist_phase_2 = 0;
  double spann_phase_3 = 0, strom_phase_3 = 0, leist_phase_3 = 0;
};

// Each decoder takes a whole response and returns nothing when its length is not the one of the
// response form; the content is never checked.
std::optional<std::string> decode_name(std::span<const std::uint8_t> response);
std::optional<std::string> decode_serial_number(std::span<const std::uint8_t> response);
std::optional<Status> decode_status(std::span<const std::uint8_t> response);
std::optional<std::int32_t> decode_energy(std::span<const std::uint8_t> response);
std::optional<ValueSet> decode_value_set(std::span<const std::uint8_t> response);

}  // namespace quor_inverter_driver::online

#endif  // QUOR_CONNECTION_ONLINE_FRAMES_H_
