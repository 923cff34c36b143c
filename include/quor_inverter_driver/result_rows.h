#ifndef QUOR_INVERTER_DRIVER_RESULT_ROWS_H_
#define QUOR_INVERTER_DRIVER_RESULT_ROWS_H_

/* The result rows as plain numbers, beside the text tables of SummaryDataDownload,
   DetailDataDownload, getOnlineDetailData and getOnlineSummaryData. A member holds the number
   whose text the table writes under the key of the same name: reals in the general notation with
   6 significant digits, integers and flags in decimal; `timestamp` is the time whose local time
   the table writes as "%Y-%m-%d %H:%M:%S".

   The structs are plain C, shared by driver_core (as quor_inverter_driver::SummaryRow and so on)
   and the C interface (driver_c.h). Value-initialize them (`DetailRow row{};`) for all zeros. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The local calendar time of a time stamp, as the computer's time zone gives it. */
typedef struct quor_local_time {
  int32_t year;
  int32_t month; /* 1 to 12 */
  int32_t day;   /* 1 to 31 */
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t utc_offset; /* seconds east of UTC in force at that time */
} quor_local_time;

/* One row of SummaryDataDownload: the group's sums at one time of the logging grid. */
typedef struct quor_summary_row {
  int64_t timestamp; /* seconds since 1970-01-01 00:00 UTC */
  quor_local_time local;
  double day_yield; /* kWh */
  double power;     /* W */
} quor_summary_row;

/* One row of DetailDataDownload: one inverter at one time of the logging grid. */
typedef struct quor_detail_row {
  int64_t timestamp; /* seconds since 1970-01-01 00:00 UTC */
  quor_local_time local;
  /* False for a row of a gap in the log (no log row near that time; every value is 0): its
     "serialnumber" text is empty. True otherwise: the text is the inverter's serial number. */
  bool has_serialnumber;
  double day_yield; /* kWh */
  int32_t power;    /* W, the averaged total AC power */
  double dc1_voltage;
  double dc1_current;
  int32_t dc1_power;
  double dc2_voltage;
  double dc2_current;
  int32_t dc2_power;
  double dc3_voltage;
  double dc3_current;
  int32_t dc3_power;
  double ac1_voltage;
  double ac1_current;
  int32_t ac1_power;
  double ac2_voltage;
  double ac2_current;
  int32_t ac2_power;
  double ac3_voltage;
  double ac3_current;
  int32_t ac3_power;
  int32_t analog1;
  int32_t analog2;
  int32_t analog3;
  int32_t analog4;
} quor_detail_row;

/* The values getOnlineDetailData writes for one inverter (its serial number is kept apart). */
typedef struct quor_online_detail_row {
  int64_t timestamp; /* seconds since 1970-01-01 00:00 UTC: when the values were read */
  quor_local_time local;
  int32_t status;
  bool error; /* the inverter reports a fault */
  int32_t error_code;
  double power;     /* W, the sum of the three phase powers */
  double day_yield; /* kWh */
  double dc1_voltage;
  double dc1_current;
  double dc1_power;
  double dc2_voltage;
  double dc2_current;
  double dc2_power;
  double dc3_voltage;
  double dc3_current;
  double dc3_power;
  double ac1_voltage;
  double ac1_current;
  double ac1_power;
  double ac2_voltage;
  double ac2_current;
  double ac2_power;
  double ac3_voltage;
  double ac3_current;
  double ac3_power;
} quor_online_detail_row;

/* The group's online sums, as getOnlineSummaryData writes them. */
typedef struct quor_online_summary_row {
  int64_t timestamp; /* the time of the last contributing inverter's values */
  quor_local_time local;
  double day_yield; /* kWh */
  double power;     /* W */
  bool complete;    /* every inverter of the group contributed */
} quor_online_summary_row;

/* How the online side stands with one inverter after the last downloadOnlineData. */
typedef struct quor_online_link {
  bool connected; /* its online connection is open */
  /* No connection is open, and the next connect waits until the reconnect hold-off (60 s after
     the last failed connect or given-up connection) is over. */
  bool held_off;
  /* Failed exchanges in a row, of the kind that failed most (status, counters, value set); 6
     while there is no connection. Above 5 the connection is given up. */
  int32_t failures;
} quor_online_link;

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <vector>

namespace quor_inverter_driver {

using LocalTime = ::quor_local_time;
using SummaryRow = ::quor_summary_row;
using DetailRow = ::quor_detail_row;
using OnlineDetailRow = ::quor_online_detail_row;
using OnlineSummaryRow = ::quor_online_summary_row;
using OnlineLink = ::quor_online_link;

// The detail rows of one inverter, its serial number once.
struct InverterDetailRows {
  std::string serialnumber;  // UTF-8
  std::vector<DetailRow> rows;
};

// The online values of one inverter of the group.
struct InverterOnlineRow {
  std::string serialnumber;  // UTF-8
  OnlineDetailRow values{};
};

// How the text tables write a column's value.
enum class ColumnForm {
  Time,     // the local time of `timestamp`, "%Y-%m-%d %H:%M:%S"
  Text,     // the serial number, which the typed rows keep apart from the numbers
  Real,     // general notation, 6 significant digits
  Integer,  // decimal
  Flag,     // "1" or "0"
};

// One column of a kind of typed row, the columns in a fixed order with the time stamp first: a host
// can write the rows without knowing the keys. Static data: the pointers stay valid until the
// process ends.
template <class Row>
struct RowColumn {
  const char* key;
  const char* unit;  // UTF-8; empty for none
  ColumnForm form;
  // The column's value in a row: the time stamp in seconds for Time, 0 or 1 for Flag; nullptr for
  // Text.
  double (*value)(const Row&);
};

}  // namespace quor_inverter_driver
#endif  // __cplusplus

#endif  // QUOR_INVERTER_DRIVER_RESULT_ROWS_H_
