#ifndef QUOR_DOWNLOAD_RECORDS_H_
#define QUOR_DOWNLOAD_RECORDS_H_

// The engine's plain value records. Texts are Windows-1252 byte strings.

#include <cstdint>
#include <string>

namespace quor_inverter_driver {

// One row of inverter log data: a parsed data line, or a normalized row.
struct DATALINE {
  std::int32_t ident = 0;
  std::int32_t Zeit_orig = 0;  // inverter clock, seconds
  std::int64_t Zeit = 0;       // seconds since 1970-01-01 00:00 UTC
  std::string SerialNumber;
  double DayYield = 0.0;  // kWh
  std::int32_t AC_P = 0;  // AC1_P + AC2_P + AC3_P
  double DC1_U = 0.0;
  double DC1_I = 0.0;  // A (the file gives mA)
  std::int32_t DC1_P = 0;
  double DC1_T = 0.0;
  std::int32_t DC1_S = 0;
  double DC2_U = 0.0;
  double DC2_I = 0.0;
  std::int32_t DC2_P = 0;
  double DC2_T = 0.0;
  std::int32_t DC2_S = 0;
  double DC3_U = 0.0;
  double DC3_I = 0.0;
  std::int32_t DC3_P = 0;
  double DC3_T = 0.0;
  std::int32_t DC3_S = 0;
  double AC1_U = 0.0;
  double AC1_I = 0.0;
  std::int32_t AC1_P = 0;  // never negative
  double AC1_T = 0.0;
  double AC2_U = 0.0;
  double AC2_I = 0.0;
  std::int32_t AC2_P = 0;
  double AC2_T = 0.0;
  double AC3_U = 0.0;
  double AC3_I = 0.0;
  std::int32_t AC3_P = 0;
  double AC3_T = 0.0;
  double AC_F = 0.0;
  std::int32_t FC_I = 0;
  std::int32_t Ain1 = 0;
  std::int32_t Ain2 = 0;
  std::int32_t Ain3 = 0;
  std::int32_t Ain4 = 0;
  std::int32_t AC_S = 0;
  std::int32_t Err = 0;
  std::int32_t ENS_S = 0;
  std::int32_t ENS_Err = 0;
  std::int32_t KB_S = 0;
  std::int32_t total_E = 0;
  std::int32_t Iso_R = 0;
  std::string Ereignis;  // event text; empty for a pure measurement line

  friend bool operator==(const DATALINE&, const DATALINE&) = default;
};

// The latest online values of one inverter.
struct OnlineDaten {
  std::int32_t status = 0;
  std::int32_t fail_status = 0;
  bool stoerung = false;
  std::int16_t stoer_code = 0;
  std::string serialnumber;  // set only in handed-out copies
  std::int32_t gesamtenergie = 0;
  std::int32_t fail_gesamtenergie = 0;
  double day_yield = 0.0;  // kWh
  std::int32_t fail_tagesenergie = 0;
  double power = 0.0;  // W
  std::int32_t fail_ssl = 0;
  double spann_string_1 = 0.0;
  double strom_string_1 = 0.0;
  double leist_string_1 = 0.0;
  double spann_string_2 = 0.0;
  double strom_string_2 = 0.0;
  double leist_string_2 = 0.0;
  double spann_string_3 = 0.0;
  double strom_string_3 = 0.0;
  double leist_string_3 = 0.0;
  double spann_phase_1 = 0.0;
  double strom_phase_1 = 0.0;
  double leist_phase_1 = 0.0;
  double spann_phase_2 = 0.0;
  double strom_phase_2 = 0.0;
  double leist_phase_2 = 0.0;
  double spann_phase_3 = 0.0;
  double strom_phase_3 = 0.0;
  double leist_phase_3 = 0.0;
  bool valid = false;
  std::int64_t Zeit = 0;

  friend bool operator==(const OnlineDaten&, const OnlineDaten&) = default;
};

// The numbers of a DATALINE, under its field names; its two texts as indices into the text table
// of the row list the row belongs to (0: the empty text). The row lists keep and hand out rows in
// this form, so that a row costs no allocation.
struct DatalineValues {
  std::int32_t ident = 0;
  std::int32_t Zeit_orig = 0;
  std::int64_t Zeit = 0;
  std::uint32_t serial_text = 0;
  std::uint32_t event_text = 0;
  double DayYield = 0.0;

  std::int32_t AC_P = 0;
  std::int32_t DC1_P = 0;
  std::int32_t DC1_S = 0;
  std::int32_t DC2_P = 0;
  std::int32_t DC2_S = 0;
  std::int32_t DC3_P = 0;
  std::int32_t DC3_S = 0;
  std::int32_t AC1_P = 0;
  std::int32_t AC2_P = 0;
  std::int32_t AC3_P = 0;
  std::int32_t FC_I = 0;
  std::int32_t Ain1 = 0;
  std::int32_t Ain2 = 0;
  std::int32_t Ain3 = 0;
  std::int32_t Ain4 = 0;
  std::int32_t AC_S = 0;
  std::int32_t Err = 0;
  std::int32_t ENS_S = 0;
  std::int32_t ENS_Err = 0;
  std::int32_t KB_S = 0;
  std::int32_t total_E = 0;
  std::int32_t Iso_R = 0;

  double DC1_U = 0.0;
  double DC1_T = 0.0;
  double DC2_U = 0.0;
  double DC2_T = 0.0;
  double DC3_U = 0.0;
  double DC3_T = 0.0;
  double AC1_U = 0.0;
  double AC1_T = 0.0;
  double AC2_U = 0.0;
  double AC2_T = 0.0;
  double AC3_U = 0.0;
  double AC3_T = 0.0;
  double AC_F = 0.0;

  double DC1_I = 0.0;
  double DC2_I = 0.0;
  double DC3_I = 0.0;
  double AC1_I = 0.0;
  double AC2_I = 0.0;
  double AC3_I = 0.0;
};

// One row of summed group data.
struct SUMMENDATEN {
  std::int64_t Zeit = 0;
  double day_yield = 0.0;  // kWh
  double power = 0.0;      // W
  bool complete = false;

  friend bool operator==(const SUMMENDATEN&, const SUMMENDATEN&) = default;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_DOWNLOAD_RECORDS_H_
