// Every response form of the online protocol through the decoders, and the request framing.
//
// Input: byte 0 is a bus address for the request framing; the rest is one response as received.
// Every decoder sees every response: each must take exactly its own lengths, read nothing outside
// the response and hand out only what the response's bytes say.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "connection/online_frames.h"
#include "fuzz/fuzz_check.h"

namespace online = quor_inverter_driver::online;

namespace {

constexpr std::size_t kValueOffset = 5;

std::int16_t le16(std::span<const std::uint8_t> r, std::size_t at) {
  return static_cast<std::int16_t>(r[at] | (r[at + 1] << 8));
}

// The text a response carries from offset 5: up to the first 0x00, at most `max` bytes.
void check_text(const std::string& text, std::span<const std::uint8_t> r, std::size_t max) {
  QUOR_FUZZ_CHECK(text.size() <= max);
  for (std::size_t i = 0; i < text.size(); ++i) {
    QUOR_FUZZ_CHECK(text[i] != '\0');
    QUOR_FUZZ_CHECK(static_cast<std::uint8_t>(text[i]) == r[kValueOffset + i]);
  }
  if (text.size() < max) QUOR_FUZZ_CHECK(r[kValueOffset + text.size()] == 0);
}

void check_request(std::uint8_t adr) {
  for (const online::Command cmd : {online::kName, online::kSerialNumber, online::kStatus,
                                    online::kTotalEnergy, online::kDayEnergy, online::kValueSet}) {
    const online::Request q = online::make_request(adr, cmd);
    QUOR_FUZZ_CHECK(q[0] == 0x62 && q[1] == adr && q[2] == 0x03 && q[3] == adr && q[4] == 0x00);
    QUOR_FUZZ_CHECK(q[5] == cmd && q[7] == 0x00);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 7; ++i) sum += q[i];
    QUOR_FUZZ_CHECK(sum % 256 == 0);
  }
}

void check_name(std::span<const std::uint8_t> r) {
  const auto name = online::decode_name(r);
  QUOR_FUZZ_CHECK(name.has_value() == (r.size() == online::kNameResponseSize));
  QUOR_FUZZ_CHECK(name.has_value() == online::response_size_fits(online::kName, r.size()));
  // Byte 21 never belongs to the name, so 16 bytes at most.
  if (name) check_text(*name, r, 16);
}

void check_serial(std::span<const std::uint8_t> r) {
  const auto serial = online::decode_serial_number(r);
  const bool digits = r.size() == online::kSerialResponseSize;
  const bool text = r.size() == online::kSerialResponseSizeNew;
  QUOR_FUZZ_CHECK(serial.has_value() == (digits || text));
  QUOR_FUZZ_CHECK(serial.has_value() ==
                  online::response_size_fits(online::kSerialNumber, r.size()));
  if (text) check_text(*serial, r, 13);
  if (digits) {
    // Digit 1 to 9 as the nibbles of bytes 5 to 9 hold them.
    const unsigned b5 = r[5], b6 = r[6], b7 = r[7], b8 = r[8], b9 = r[9];
    const unsigned nibbles[9] = {
        b5 >> 4u, b5 & 15u, b7 & 15u, b6 >> 4u, b6 & 15u, b9 >> 4u, b9 & 15u, b8 >> 4u, b8 & 15u,
    };
    QUOR_FUZZ_CHECK(serial->size() == 9);
    for (std::size_t i = 0; i < 9; ++i) {
      QUOR_FUZZ_CHECK((*serial)[i] == static_cast<char>('0' + nibbles[i]));
    }
  }
}

void check_status(std::span<const std::uint8_t> r) {
  const auto s = online::decode_status(r);
  QUOR_FUZZ_CHECK(s.has_value() == (r.size() == online::kStatusResponseSize));
  QUOR_FUZZ_CHECK(s.has_value() == online::response_size_fits(online::kStatus, r.size()));
  if (!s) return;
  QUOR_FUZZ_CHECK(s->status == static_cast<std::int8_t>(r[5]));
  QUOR_FUZZ_CHECK(s->stoerung == (r[6] != 0));
  QUOR_FUZZ_CHECK(s->stoer_code == le16(r, 7));
}

void check_energy(std::span<const std::uint8_t> r) {
  const auto e = online::decode_energy(r);
  QUOR_FUZZ_CHECK(e.has_value() == (r.size() == online::kEnergyResponseSize));
  QUOR_FUZZ_CHECK(e.has_value() == online::response_size_fits(online::kTotalEnergy, r.size()));
  QUOR_FUZZ_CHECK(e.has_value() == online::response_size_fits(online::kDayEnergy, r.size()));
  if (!e) return;
  const std::uint32_t raw =
      static_cast<std::uint32_t>(r[5]) | (static_cast<std::uint32_t>(r[6]) << 8) |
      (static_cast<std::uint32_t>(r[7]) << 16) | (static_cast<std::uint32_t>(r[8]) << 24);
  QUOR_FUZZ_CHECK(*e == static_cast<std::int32_t>(raw));
}

void check_value_set(std::span<const std::uint8_t> r) {
  const auto v = online::decode_value_set(r);
  QUOR_FUZZ_CHECK(v.has_value() == (r.size() == online::kValueSetResponseSize));
  QUOR_FUZZ_CHECK(v.has_value() == online::response_size_fits(online::kValueSet, r.size()));
  if (!v) return;
  // Voltage, current and power of the three DC inputs and the three AC phases.
  const std::size_t offsets[6] = {5, 15, 25, 35, 43, 51};
  const double got[6][3] = {
      {v->spann_string_1, v->strom_string_1, v->leist_string_1},
      {v->spann_string_2, v->strom_string_2, v->leist_string_2},
      {v->spann_string_3, v->strom_string_3, v->leist_string_3},
      {v->spann_phase_1, v->strom_phase_1, v->leist_phase_1},
      {v->spann_phase_2, v->strom_phase_2, v->leist_phase_2},
      {v->spann_phase_3, v->strom_phase_3, v->leist_phase_3},
  };
  for (std::size_t k = 0; k < 6; ++k) {
    QUOR_FUZZ_CHECK(got[k][0] == le16(r, offsets[k]) / 10.0);
    QUOR_FUZZ_CHECK(got[k][1] == le16(r, offsets[k] + 2) / 100.0);
    QUOR_FUZZ_CHECK(got[k][2] == static_cast<double>(le16(r, offsets[k] + 4)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  check_request(data[0]);
  // A copy of exactly the response's length: a decoder that reads one byte too far is caught.
  const std::vector<std::uint8_t> response(data + 1, data + size);
  const std::span<const std::uint8_t> r(response);
  check_name(r);
  check_serial(r);
  check_status(r);
  check_energy(r);
  check_value_set(r);
  return 0;
}
