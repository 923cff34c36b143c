/*
 * Builds request frames and turns response bytes into values, keeping no state between calls. Each
 * decoder tests the response length before it reads values through a Cursor at fixed offsets.
 * response_size_fits uses the same length constants as the decoders, so a size it accepts for a
 * command is one that command's decoder also accepts.
 */
#include "connection/online_frames.h"

namespace quor_inverter_driver::online {
namespace {

constexpr std::uint8_t kRequestStart = 0x62;
constexpr std::uint8_t kRequestFixed = 0x03;
constexpr std::size_t kValueOffset = 5;
constexpr std::size_t kNameLength = 16;
constexpr std::size_t kSerialTextLength = 13;

// A length-checked reader over one response; every read names its absolute offset.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // An offset past the end reads as 0, and the wider reads are built on this one, so none of them
  // leaves the span.
  std::uint8_t u8(std::size_t at) const { return at < bytes_.size() ? bytes_[at] : 0; }
  // Low byte first: the bytes 0x34 0x12 give 0x1234.
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(u8(at) | (u8(at + 1) << 8));
  }
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::int32_t i32(std::size_t at) const {
    // Joined as unsigned so that a high word of 0x8000 or more is not shifted into the sign bit of
    // an int. The bytes 10 27 00 00 (hex) give 10000.
    const std::uint32_t v =
        static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    return static_cast<std::int32_t>(v);
  }
  // The text from `at` up to the first 0x00, at most `max` bytes.
  std::string text(std::size_t at, std::size_t max) const {
    std::string out;
    for (std::size_t i = at; i < at + max && i < bytes_.size() && bytes_[i] != 0; ++i) {
      out.push_back(static_cast<char>(bytes_[i]));
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

char digit(unsigned nibble) {
  // Nibbles above 9 are kept and give ':' to '?'.
  return static_cast<char>('0' + (nibble & 0x0F));
}

// Two digits from byte 5, then the low three nibbles of the word at 6, then the four nibbles of
// the word at 8, each group most significant nibble first.
std::string bcd_serial(const Cursor& c) {
  std::string out;
  const unsigned b = c.u8(kValueOffset);
  const unsigned w1 = c.u16(kValueOffset + 1);
  const unsigned w2 = c.u16(kValueOffset + 3);
  out += digit(b >> 4);
  out += digit(b);
  for (int shift : {8, 4, 0}) out += digit(w1 >> shift);
  for (int shift : {12, 8, 4, 0}) out += digit(w2 >> shift);
  return out;
}

}  // namespace

Request make_request(std::uint8_t adr, Command command) {
  Request r{kRequestStart, adr, kRequestFixed, adr, 0x00, command, 0x00, 0x00};
  unsigned sum = 0;
  for (std::size_t i = 0; i < 6; ++i) sum += r[i];
  // For adr 1 and kStatus the first six bytes add up to 0xBE, so the check byte is 0x42 and the
  // total 0x100. If the low byte of the sum is 0, the cast turns 0x100 into 0x00.
  r[6] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
  return r;
}

bool response_size_fits(Command command, std::size_t size) {
  switch (command) {
    case kName:
      return size == kNameResponseSize;
    case kSerialNumber:
      return size == kSerialResponseSize || size == kSerialResponseSizeNew;
    case kStatus:
      return size == kStatusResponseSize;
    case kTotalEnergy:
    case kDayEnergy:
      return size == kEnergyResponseSize;
    case kValueSet:
      return size == kValueSetResponseSize;
  }
  // Reached only by a value that is none of the commands; no length fits it.
  return false;
}

std::optional<std::string> decode_name(std::span<const std::uint8_t> response) {
  if (response.size() != kNameResponseSize) return std::nullopt;
  // Byte 21 is cleared before the text is taken, so it never belongs to the name.
  return Cursor(response).text(kValueOffset, kNameLength);
}

std::optional<std::string> decode_serial_number(std::span<const std::uint8_t> response) {
  const Cursor c(response);
  if (response.size() == kSerialResponseSize) return bcd_serial(c);
  if (response.size() == kSerialResponseSizeNew) return c.text(kValueOffset, kSerialTextLength);
  return std::nullopt;
}

std::optional<Status> decode_status(std::span<const std::uint8_t> response) {
  if (response.size() != kStatusResponseSize) return std::nullopt;
  const Cursor c(response);
  Status s;
  // The byte is signed before it is widened: 0xFF gives -1, not 255.
  s.status = static_cast<std::int8_t>(c.u8(kValueOffset));
  s.stoerung = c.u8(kValueOffset + 1) != 0;
  s.stoer_code = c.i16(kValueOffset + 2);
  return s;
}

std::optional<std::int32_t> decode_energy(std::span<const std::uint8_t> response) {
  if (response.size() != kEnergyResponseSize) return std::nullopt;
  return Cursor(response).i32(kValueOffset);
}

std::optional<ValueSet> decode_value_set(std::span<const std::uint8_t> response) {
  if (response.size() != kValueSetResponseSize) return std::nullopt;
  const Cursor c(response);
  // The raw words are signed tenths of a volt, hundredths of an ampere and whole watts: 2305 gives
  // 230.5 V, 512 gives 5.12 A.
  const auto volts = [&](std::size_t at) { return c.i16(at) / 10.0; };
  const auto amps = [&](std::size_t at) { return c.i16(at) / 100.0; };
  const auto watts = [&](std::size_t at) { return static_cast<double>(c.i16(at)); };
  ValueSet v;
  // The string groups start 10 bytes apart (5, 15, 25). Each uses its first 6 bytes; the other 4
  // are skipped.
  v.spann_string_1 = volts(5);
  v.strom_string_1 = amps(7);
  v.leist_string_1 = watts(9);
  v.spann_string_2 = volts(15);
  v.strom_string_2 = amps(17);
  v.leist_string_2 = watts(19);
  v.spann_string_3 = volts(25);
  v.strom_string_3 = amps(27);
  v.leist_string_3 = watts(29);
  // The phase groups start only 8 bytes apart (35, 43, 51), with 2 bytes skipped after each of the
  // first two, so the string spacing cannot be carried over. The last word read ends at byte 56 of
  // 73.
  v.spann_phase_1 = volts(35);
  v.strom_phase_1 = amps(37);
  v.leist_phase_1 = watts(39);
  v.spann_phase_2 = volts(43);
  v.strom_phase_2 = amps(45);
  v.leist_phase_2 = watts(47);
  v.spann_phase_3 = volts(51);
  v.strom_phase_3 = amps(53);
  v.leist_phase_3 = watts(55);
  return v;
}

}  // namespace quor_inverter_driver::online
