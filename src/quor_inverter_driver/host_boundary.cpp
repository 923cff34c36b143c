#include "quor_inverter_driver/host_boundary.h"

#include <array>
#include <ctime>

#include "base/local_time.h"

namespace quor_inverter_driver {
namespace {

// Code points of the bytes 0x80 to 0x9F. The five bytes without a character (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) map to the C1 control of the same value, as Windows does, so that every byte
// string decodes and converts back unchanged.
constexpr std::array<char32_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char32_t code_point_of(unsigned char b) {
  if (b >= 0x80 && b <= 0x9F) return kHighControls[b - 0x80];
  return b;
}

// The Windows-1252 byte of a code point, or -1 when there is none.
int byte_of(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (std::size_t i = 0; i < kHighControls.size(); ++i) {
    if (kHighControls[i] == cp) return static_cast<int>(0x80 + i);
  }
  return -1;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`, advancing it; -1 for malformed input (overlong forms,
// surrogates and values above U+10FFFF included).
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra;
  long cp;
  long min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i++]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

}  // namespace

std::string mk_cpp_string(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const long cp = next_code_point(utf8, i);
    const int b = cp < 0 ? -1 : byte_of(static_cast<char32_t>(cp));
    if (b < 0) return {};
    out += static_cast<char>(b);
  }
  return out;
}

std::string mk_dotnet_string(std::string_view cp1252) {
  std::string out;
  out.reserve(cp1252.size() + cp1252.size() / 4);
  for (char c : cp1252) append_utf8(out, code_point_of(static_cast<unsigned char>(c)));
  return out;
}

namespace {

bool local_fields(std::int64_t t, LocalTime& local) {
  std::tm tm{};
  if (!local_time(t, tm)) return false;
  local.year = tm.tm_year + 1900;
  local.month = tm.tm_mon + 1;
  local.day = tm.tm_mday;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  local.utc_offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  return true;
}

}  // namespace

LocalTime to_local_time(std::int64_t t) {
  LocalTime local{};
  local_fields(t, local);  // left all zero on failure
  return local;
}

LocalTime LocalTimes::operator()(std::int64_t t) {
  if (t >= lo_ && t < hi_) {
    LocalTime local = day_;
    const std::int64_t s = t - day_start_;
    local.hour = static_cast<std::int32_t>(s / 3600);
    local.minute = static_cast<std::int32_t>(s / 60 % 60);
    local.second = static_cast<std::int32_t>(s % 60);
    return local;
  }
  LocalTime local{};
  if (!local_fields(t, local)) return local;
  const LocalDay day = local_day(t);
  if (day.lo <= t && t < day.hi) {
    lo_ = day.lo;
    hi_ = day.hi;
    day_ = local;
    day_start_ = t - (std::int64_t{local.hour} * 3600 + local.minute * 60 + local.second);
  }
  return local;
}

DateTime to_host_datetime(std::int64_t t) {
  DateTime dt;
  LocalTime local{};
  if (!local_fields(t, local)) return dt;
  dt.year = local.year;
  dt.month = local.month;
  dt.day = local.day;
  dt.hour = local.hour;
  dt.minute = local.minute;
  dt.second = local.second;
  dt.kind = DateTimeKind::Utc;
  return dt;
}

std::int64_t from_host_datetime(const DateTime& dt) {
  std::tm tm{};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  return local_seconds(tm);  // with the daylight-saving state that applies at that date
}

}  // namespace quor_inverter_driver
