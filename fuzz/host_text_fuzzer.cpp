// Texts crossing the host boundary: a device's bytes (an inverter's name, a status line in an
// error message) become UTF-8 for the host, and host texts become Windows-1252 bytes.
//
// Checked: every byte string converts to well-formed UTF-8 and back unchanged; a host text
// converts either to nothing (malformed, or a character Windows-1252 lacks) or to bytes that
// convert back to exactly that text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "quor_inverter_driver/host_boundary.h"

namespace qid = quor_inverter_driver;

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool well_formed(std::string_view s) {
  static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;  // continuation bytes
    char32_t cp = b;
    if (b >= 0x80) {
      if ((b & 0xE0) == 0xC0) {
        n = 1, cp = b & 0x1Fu;
      } else if ((b & 0xF0) == 0xE0) {
        n = 2, cp = b & 0x0Fu;
      } else if ((b & 0xF8) == 0xF0) {
        n = 3, cp = b & 0x07u;
      } else {
        return false;
      }
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Device bytes to the host and back.
  const std::string utf8 = qid::mk_dotnet_string(bytes);
  QUOR_FUZZ_CHECK(well_formed(utf8));
  QUOR_FUZZ_CHECK(utf8.size() <= 3 * bytes.size());
  QUOR_FUZZ_CHECK(qid::mk_cpp_string(utf8) == bytes);

  // The same input read as a host text.
  const std::string cp1252 = qid::mk_cpp_string(bytes);
  if (!cp1252.empty()) QUOR_FUZZ_CHECK(qid::mk_dotnet_string(cp1252) == bytes);
  if (!cp1252.empty()) QUOR_FUZZ_CHECK(well_formed(bytes) && cp1252.size() <= bytes.size());
  if (ascii(bytes)) QUOR_FUZZ_CHECK(cp1252 == bytes);  // ASCII passes through unchanged
  return 0;
}
