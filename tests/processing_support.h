#ifndef QUOR_TESTS_PROCESSING_SUPPORT_H_
#define QUOR_TESTS_PROCESSING_SUPPORT_H_

// Small builders for the processing tests: engines with inverters and hand-made rows.

#include <cstdint>
#include <string>

#include "download/do_download.h"

namespace quor_test {

inline constexpr std::int64_t kMinute = 60;
inline constexpr std::int64_t kHour = 3600;

// A raw row as the download leaves it: phase powers, their sum in AC_P, one voltage and current.
inline quor_inverter_driver::DATALINE raw_row(std::int64_t t, std::int32_t ac1_p,
                                              double ac1_i = 0.0, double ac1_u = 0.0,
                                              const char* serial = "SN1") {
  quor_inverter_driver::DATALINE r;
  r.ident = 0;
  r.Zeit_orig = static_cast<std::int32_t>(t % 100000);
  r.Zeit = t;
  r.SerialNumber = serial;
  r.AC1_P = ac1_p;
  r.AC_P = ac1_p;
  r.AC1_I = ac1_i;
  r.AC1_U = ac1_u;
  return r;
}

// A normalized row with its power spread over the three phases.
inline quor_inverter_driver::DATALINE power_row(std::int64_t t, std::int32_t watts) {
  quor_inverter_driver::DATALINE r;
  r.ident = 1;
  r.Zeit = t;
  r.AC1_P = watts / 3;
  r.AC2_P = watts / 3;
  r.AC3_P = watts - 2 * (watts / 3);
  r.AC_P = watts;
  return r;
}

// Adds an inverter on 127.0.0.1 with web port 8000 + its position and serial SN<position+1>.
inline quor_inverter_driver::WR_INFO& add_inverter(quor_inverter_driver::DoDownload& dl) {
  const auto n = dl.WR_Count();
  dl.addWR("127.0.0.1", static_cast<std::uint16_t>(8000 + n), static_cast<std::uint16_t>(9000 + n),
           1, "SN" + std::to_string(n + 1), "user", "pw", 10);
  return dl.inverters.back();
}

}  // namespace quor_test

#endif  // QUOR_TESTS_PROCESSING_SUPPORT_H_
