#ifndef QUOR_CONNECTION_ONLINE_FRAMES_H_
#define QUOR_CONNECTION_ONLINE_FRAMES_H_

// Framing and decoding of the binary online protocol: pure functions over bytes, no I/O.
//
// A request is 8 bytes: 0x62, adr, 0x03, adr, 0x00, command, check byte, 0x00, where the check
// byte makes bytes 0 to 6 add up to 0 modulo 256. A response has a fixed length per command and
// carries its values from offset 5 on, little-endian. Responses are taken on their length alone:
// their header, check byte and trailing bytes are never examined.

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
inline constexpr std::size_t kSerialResponseSize = 12;     // nine digits in nibbles
inline constexpr std::size_t kSerialResponseSizeNew = 20;  // a text of up to 13 characters
inline constexpr std::size_t kStatusResponseSize = 15;
inline constexpr std::size_t kEnergyResponseSize = 11;
inline constexpr std::size_t kValueSetResponseSize = 73;

using Request = std::array<std::uint8_t, kRequestSize>;
Request make_request(std::uint8_t adr, Command command);

// True when a response of `size` bytes has the length the command expects.
bool response_size_fits(Command command, std::size_t size);

struct Status {
  std::int32_t status = 0;
  bool stoerung = false;
  std::int16_t stoer_code = 0;
};

// The eighteen values of a full value set, in V, A and W, in the order of the response.
struct ValueSet {
  double spann_string_1 = 0, strom_string_1 = 0, leist_string_1 = 0;
  double spann_string_2 = 0, strom_string_2 = 0, leist_string_2 = 0;
  double spann_string_3 = 0, strom_string_3 = 0, leist_string_3 = 0;
  double spann_phase_1 = 0, strom_phase_1 = 0, leist_phase_1 = 0;
  double spann_phase_2 = 0, strom_phase_2 = 0, leist_phase_2 = 0;
  double spann_phase_3 = 0, strom_phase_3 = 0, leist_phase_3 = 0;
};

// Each decoder takes a whole response and returns nothing when its length is not the one of the
// response form; the content is never checked. The serial number decoder accepts both forms and
// tells them apart by length.
std::optional<std::string> decode_name(std::span<const std::uint8_t> response);
std::optional<std::string> decode_serial_number(std::span<const std::uint8_t> response);
std::optional<Status> decode_status(std::span<const std::uint8_t> response);
std::optional<std::int32_t> decode_energy(std::span<const std::uint8_t> response);
std::optional<ValueSet> decode_value_set(std::span<const std::uint8_t> response);

}  // namespace quor_inverter_driver::online

#endif  // QUOR_CONNECTION_ONLINE_FRAMES_H_
