/*
 * Checks the byte layout of the online protocol without any socket. Requests are compared with
 * literal bytes and with their checksum rule; responses are built by hand and passed to the
 * decoders. One helper builds a frame and another turns each decoder's result into text, so that a
 * single table can cover six commands. Frames carry arbitrary headers on purpose, since the
 * decoders judge a response by its length.
 */
#include "connection/online_frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <vector>

namespace quor_inverter_driver::online {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A response of `size` bytes: an arbitrary header, zeros, and `values` from offset 5 on.
Bytes response(std::size_t size, std::initializer_list<std::uint8_t> values,
               std::uint8_t fill = 0x00) {
  Bytes b(size, fill);
  // The second condition keeps the header inside frames shorter than five bytes.
  for (std::size_t i = 0; i < 5 && i < size; ++i) b[i] = 0x64;
  std::size_t at = 5;
  for (std::uint8_t v : values) {
    // Values that do not fit are dropped instead of written past the end.
    if (at < size) b[at] = v;
    ++at;
  }
  return b;
}

TEST(OnlineFrames, RequestBytes) {
  struct Case {
    std::uint8_t adr;
    Command command;
    Request bytes;
  };
  // The address stands in bytes 1 and 3, the command in byte 5 and the check byte in byte 6. For
  // address 1 and 0x44 the first six bytes add up to 0xAB, and 0x100 - 0xAB gives 0x55. For
  // address 255 and 0x9D they add up to 0x300, so the check byte is 0.
  const Case cases[] = {
      {1, kName, {0x62, 0x01, 0x03, 0x01, 0x00, 0x44, 0x55, 0x00}},
      {1, kSerialNumber, {0x62, 0x01, 0x03, 0x01, 0x00, 0x50, 0x49, 0x00}},
      {1, kStatus, {0x62, 0x01, 0x03, 0x01, 0x00, 0x57, 0x42, 0x00}},
      {1, kTotalEnergy, {0x62, 0x01, 0x03, 0x01, 0x00, 0x45, 0x54, 0x00}},
      {1, kDayEnergy, {0x62, 0x01, 0x03, 0x01, 0x00, 0x9D, 0xFC, 0x00}},
      {1, kValueSet, {0x62, 0x01, 0x03, 0x01, 0x00, 0x43, 0x56, 0x00}},
      {0, kName, {0x62, 0x00, 0x03, 0x00, 0x00, 0x44, 0x57, 0x00}},
      {255, kDayEnergy, {0x62, 0xFF, 0x03, 0xFF, 0x00, 0x9D, 0x00, 0x00}},  // check byte wraps
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_request(c.adr, c.command), c.bytes) << int(c.adr) << " " << int(c.command);
  }
  // Bytes 0 to 6 add up to 0 for every address and command.
  for (int adr = 0; adr < 256; ++adr) {
    for (Command cmd : {kName, kSerialNumber, kStatus, kTotalEnergy, kDayEnergy, kValueSet}) {
      const Request r = make_request(static_cast<std::uint8_t>(adr), cmd);
      unsigned sum = 0;
      for (int i = 0; i < 7; ++i) sum += r[i];
      ASSERT_EQ(sum % 256, 0u) << adr << " " << int(cmd);
    }
  }
}

// Renders what a decoder made of a response, "none" when it refused it.
std::string decoded(Command command, const Bytes& b) {
  char buf[64];
  switch (command) {
    case kName:
      return decode_name(b).value_or("none");
    case kSerialNumber:
      return decode_serial_number(b).value_or("none");
    case kStatus: {
      const auto s = decode_status(b);
      if (!s) return "none";
      std::snprintf(buf, sizeof buf, "%d %d %d", s->status, s->stoerung, s->stoer_code);
      return buf;
    }
    case kTotalEnergy:
    case kDayEnergy: {
      // Both energies share one decoder: four bytes, lowest first, read as a signed number.
      const auto e = decode_energy(b);
      return e ? std::to_string(*e) : "none";
    }
    case kValueSet: {
      const auto v = decode_value_set(b);
      if (!v) return "none";
      // The %g format drops trailing zeros, so 385.0 appears as "385" in the table.
      std::snprintf(buf, sizeof buf, "%g %g %g", v->spann_string_1, v->strom_string_1,
                    v->leist_string_1);
      return buf;
    }
  }
  return "?";
}

TEST(OnlineFrames, DecodesEveryResponseOnItsLengthAlone) {
  struct Case {
    Command command;
    Bytes bytes;
    std::string expected;
  };
  // Multi-byte numbers come lowest byte first. In the value set 0x0A, 0x0F is 3850, a tenth of
  // which is 385 V; 0xF4, 0x01 is 500, a hundredth of which is 5 A; the power 1925 is taken as it
  // is. The 12-byte serial number takes its digits from byte 1, the low half of byte 3, then bytes
  // 2, 5 and 4: 12, 3, 45, 67, 89.
  const Case cases[] = {
      {kName, response(22, {'Q', 'u', 'o', 'r', 0, 'X'}), "Quor"},
      {kName, response(22, {}, 'N'), "NNNNNNNNNNNNNNNN"},  // 16 letters; byte 21 is never taken
      {kName, response(21, {'Q', 0}), "none"},             // one byte short
      {kName, response(23, {'Q', 0}), "none"},             // one byte long
      {kSerialNumber, response(12, {0x12, 0x45, 0x03, 0x89, 0x67}), "123456789"},
      {kSerialNumber, response(12, {0xAB, 0xCD, 0xFE, 0x00, 0x00}),
       ":;><=0000"},                                            // nibbles > 9 give : to ?
      {kSerialNumber, response(20, {}, 'S'), "SSSSSSSSSSSSS"},  // 15 letters, 13 taken
      {kSerialNumber, response(20, {'A', 'B', 0, 'C'}), "AB"},
      {kSerialNumber, response(16, {'A', 'B', 0}), "none"},  // neither form
      {kStatus, response(15, {0xFF, 0x02, 0x11, 0x00}), "-1 1 17"},
      {kStatus, response(15, {0x05, 0x00, 0xFF, 0xFF}), "5 0 -1"},
      {kStatus, response(14, {0x05}), "none"},  // short
      {kTotalEnergy, response(11, {0x39, 0x30, 0x00, 0x00}), "12345"},
      {kTotalEnergy, response(11, {0xFF, 0xFF, 0xFF, 0xFF}), "-1"},
      {kDayEnergy, response(11, {0x00, 0x00, 0x00, 0x80}), "-2147483648"},
      {kDayEnergy, response(12, {0x01}), "none"},  // long
      {kValueSet, response(73, {0x0A, 0x0F, 0xF4, 0x01, 0x85, 0x07}), "385 5 1925"},
      {kValueSet, response(73, {0xFF, 0xFF, 0x9C, 0xFF, 0xF6, 0xFF}), "-0.1 -1 -10"},
      {kValueSet, response(72, {}), "none"},  // short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.command, c.bytes), c.expected)
        << "command " << int(c.command) << ", " << c.bytes.size() << " bytes";
  }
}

TEST(OnlineFrames, ValueSetTakesEachValueFromItsOffset) {
  // Each triple is voltage, current and power in adjacent 16-bit fields, with unused bytes between
  // the triples.
  const std::size_t offsets[18] = {5,  7,  9,  15, 17, 19, 25, 27, 29,
                                   35, 37, 39, 43, 45, 47, 51, 53, 55};
  // Every byte the client does not examine holds garbage.
  Bytes b(kValueSetResponseSize, 0x7F);
  for (std::size_t i = 0; i < 18; ++i) {
    // Value i is stored as i + 1, so two swapped fields cannot go unnoticed.
    b[offsets[i]] = static_cast<std::uint8_t>(i + 1);
    b[offsets[i] + 1] = 0;
  }
  // If the frame were refused, value() would throw and fail the test.
  const ValueSet v = decode_value_set(b).value();
  // Must list the fields in the same order as offsets.
  const double got[18] = {v.spann_string_1, v.strom_string_1, v.leist_string_1, v.spann_string_2,
                          v.strom_string_2, v.leist_string_2, v.spann_string_3, v.strom_string_3,
                          v.leist_string_3, v.spann_phase_1,  v.strom_phase_1,  v.leist_phase_1,
                          v.spann_phase_2,  v.strom_phase_2,  v.leist_phase_2,  v.spann_phase_3,
                          v.strom_phase_3,  v.leist_phase_3};
  const double scale[3] = {10.0, 100.0, 1.0};
  for (std::size_t i = 0; i < 18; ++i) {
    // The divisor repeats with each triple: the fourth value, a voltage, is stored as 4 and must
    // read 0.4.
    EXPECT_DOUBLE_EQ(got[i], static_cast<double>(i + 1) / scale[i % 3]) << "value " << i;
  }
}

}  // namespace
}  // namespace quor_inverter_driver::online
