#ifndef QUOR_INVERTER_DRIVER_DRIVER_C_H_
#define QUOR_INVERTER_DRIVER_DRIVER_C_H_

// The C interface of the driver: what a C, C#, Python (ctypes) or Rust host loads. One function
// per operation of quor_inverter_driver::driver_core (driver_core.h), with the same meaning and
// the same calling order.
//
// Conventions:
// - Texts going in are NUL-terminated UTF-8 and are only read during the call. A NULL text is the
//   empty text, except where a parameter says that NULL means "none".
// - Nothing is thrown out of these functions. A failure gives false, NULL, -1 or -1.0
//   and is recorded in the driver error list (quor_driver_get_errors) where driver_core records
//   it; running out of memory gives the same failure value without a recorded entry. A NULL
//   driver handle gives the failure value (or does nothing).
// - Every pointer a function returns is owned by the caller and released with the matching
//   quor_*_free function named at the function, exactly once; NULL is accepted by all of them.
//   Everything reachable from a result (its texts, its rows) belongs to it and lives until it is
//   freed. A NULL result means "none" (the C++ interface's empty optional).
// - Texts coming out are NUL-terminated UTF-8. Tables are arrays of key/value texts sorted by key.
// - One call at a time, also across handles, except quor_driver_break_download, which may be
//   called from a second thread while quor_driver_download_data* or quor_driver_connect runs.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quor_inverter_driver/export.h"
#include "quor_inverter_driver/result_rows.h"

#ifdef __cplusplus
extern "C" {
#endif

// A driver_core. Created by quor_driver_create, released by quor_driver_destroy.
typedef struct quor_driver quor_driver;

// Values of quor_datetime.kind.
enum { QUOR_DATETIME_UNSPECIFIED = 0, QUOR_DATETIME_UTC = 1, QUOR_DATETIME_LOCAL = 2 };

// A calendar date and time. Values handed out carry the local calendar fields and the kind UTC;
// values handed in are read as local calendar time, whatever their kind.
typedef struct quor_datetime {
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t kind;
} quor_datetime;

// One inverter as the host configures it. Filled and owned by the caller.
typedef struct quor_inverter_data {
  const char* host;
  uint16_t http_port;
  uint16_t online_port;
  uint8_t addr;
  const char* user;
  const char* passwd;
  const char* serialnumber;
  const char* real_serialnumber;
  const char* name;
} quor_inverter_data;

// One inverter as the library reports it. Free with quor_inverter_information_free.
typedef struct quor_inverter_information {
  const char* m_szHost;
  uint16_t m_nDownloadPort;
  uint16_t m_nOnlinePort;
  int16_t m_nAddress;
  const char* m_szSerialNumber;
  const char* m_szManufactureCode;
  const char* m_szHardwareVersion;
  const char* m_szSoftwareVersion;
  const char* m_szGroupID;
  const char* m_szName;
  bool has_timestamp;  // false: timestamp is absent and all zero
  quor_datetime timestamp;
} quor_inverter_information;

typedef struct quor_key_value {
  const char* key;
  const char* value;
} quor_key_value;

// One result row. Free with quor_table_free.
typedef struct quor_table {
  size_t count;
  const quor_key_value* entries;
} quor_table;

// Rows of a download result, in the library's order. Free with quor_table_list_free; the rows
// belong to the list and are not freed one by one.
typedef struct quor_table_list {
  size_t count;
  const quor_table* entries;
} quor_table_list;

// The description of the column `key`.
typedef struct quor_data_description {
  const char* key;
  char m_cDataType;
  const char* m_szUnit;
  int32_t m_nDataSize;
  double m_dDataPrecision;
  int32_t m_nPosition;
} quor_data_description;

// Free with quor_description_table_free.
typedef struct quor_description_table {
  size_t count;
  const quor_data_description* entries;
} quor_description_table;

// One status event. Free with quor_event_free.
typedef struct quor_event {
  bool has_m_dtTimeStamp;  // false: m_dtTimeStamp is absent and all zero
  quor_datetime m_dtTimeStamp;
  const char* m_szEventType;
  const char* m_szEvent;
  const char* m_szStoercode;
} quor_event;

// Free with quor_event_list_free; the events belong to the list.
typedef struct quor_event_list {
  size_t count;
  const quor_event* entries;
} quor_event_list;

typedef struct quor_driver_error {
  const char* message;
  const char* codefile;
  int32_t codezeile;
  const char* host;
  const char* code_fun;
} quor_driver_error;

// The driver error list in recording order. Free with quor_error_list_free.
typedef struct quor_error_list {
  size_t count;
  const quor_driver_error* entries;
} quor_error_list;

// What an error entry reports: quor_inverter_driver::ErrorKind (records.h), value for value.
typedef enum quor_error_kind {
  QUOR_ERROR_OTHER = 0,
  QUOR_ERROR_HOST_NOT_FOUND,
  QUOR_ERROR_COULD_NOT_CONNECT,
  QUOR_ERROR_SEND_FAILED,
  QUOR_ERROR_LINE_TOO_LONG,
  QUOR_ERROR_CONNECTION_BROKEN,
  QUOR_ERROR_WAIT_FAILED,
  QUOR_ERROR_ONLINE_TIMED_OUT,
  QUOR_ERROR_ONLINE_WAIT_FAILED,
  QUOR_ERROR_ONLINE_SEND_FAILED,
  QUOR_ERROR_ONLINE_ANSWER_INCOMPLETE,
  QUOR_ERROR_WRONG_CREDENTIALS,
  QUOR_ERROR_NO_LOG_FILE,
  QUOR_ERROR_REQUEST_REFUSED,
  QUOR_ERROR_NO_STATUS_LINE,
  QUOR_ERROR_ANSWER_INCOMPLETE,
  QUOR_ERROR_DUPLICATE_ADDRESS,
  QUOR_ERROR_NOT_STARTED,
  QUOR_ERROR_ALREADY_CONNECTED,
  QUOR_ERROR_CREDENTIALS_TOO_LONG,
  QUOR_ERROR_NOT_CONNECTED,
  QUOR_ERROR_NO_DOWNLOADS,
  QUOR_ERROR_ANSWER_TOO_LONG,
  QUOR_ERROR_INVERTER_NOT_FOUND,
  QUOR_ERROR_NO_START_TIME
} quor_error_kind;

// An error entry in plain words (driver_core::DescribeError). Free with
// quor_error_description_free.
typedef struct quor_error_description {
  quor_error_kind kind;
  const char* host;  // the host of the entry's host text; empty when it names none
  bool has_port;     // false: port is absent and 0
  uint16_t port;
  const char* plain;  // one line, no line end; network texts unescaped
} quor_error_description;

// How the tables write a column's value: quor_inverter_driver::ColumnForm, value for value.
typedef enum quor_column_form {
  QUOR_COLUMN_TIME = 0,
  QUOR_COLUMN_TEXT,
  QUOR_COLUMN_REAL,
  QUOR_COLUMN_INTEGER,
  QUOR_COLUMN_FLAG
} quor_column_form;

// The result rows as numbers (result_rows.h), in the library's order. Free with
// quor_summary_rows_free.
typedef struct quor_summary_rows {
  size_t count;
  const quor_summary_row* rows;
} quor_summary_rows;

// The detail rows of one inverter. Free with quor_detail_rows_free.
typedef struct quor_detail_rows {
  const char* serialnumber;
  size_t count;
  const quor_detail_row* rows;
} quor_detail_rows;

typedef struct quor_inverter_online_row {
  const char* serialnumber;
  quor_online_detail_row values;
} quor_inverter_online_row;

// The online values of the group's inverters. Free with quor_online_rows_free.
typedef struct quor_online_rows {
  size_t count;
  const quor_inverter_online_row* entries;
} quor_online_rows;

// Download progress: the inverter's serial number (valid during the call only) and the number of
// lines it has delivered in the running pass. Runs on the thread of the download.
typedef void (*quor_progress_fn)(void* user_data, const char* serialnumber, int64_t lines);

// A console line of the online side without its line end, and the serial number of the inverter
// it belongs to (both valid during the call only). Runs on the thread of the calling operation.
typedef void (*quor_console_fn)(void* user_data, const char* serialnumber, const char* line);

// Releasing results.
QUOR_INVERTER_DRIVER_API void quor_string_free(char* text);
QUOR_INVERTER_DRIVER_API void quor_inverter_information_free(quor_inverter_information* info);
QUOR_INVERTER_DRIVER_API void quor_table_free(quor_table* table);
QUOR_INVERTER_DRIVER_API void quor_table_list_free(quor_table_list* list);
QUOR_INVERTER_DRIVER_API void quor_description_table_free(quor_description_table* table);
QUOR_INVERTER_DRIVER_API void quor_event_free(quor_event* event);
QUOR_INVERTER_DRIVER_API void quor_event_list_free(quor_event_list* list);
QUOR_INVERTER_DRIVER_API void quor_error_list_free(quor_error_list* list);
QUOR_INVERTER_DRIVER_API void quor_summary_rows_free(quor_summary_rows* rows);
QUOR_INVERTER_DRIVER_API void quor_detail_rows_free(quor_detail_rows* rows);
QUOR_INVERTER_DRIVER_API void quor_online_rows_free(quor_online_rows* rows);
QUOR_INVERTER_DRIVER_API void quor_error_description_free(quor_error_description* description);

// Once per process, before any network operation.
QUOR_INVERTER_DRIVER_API bool quor_driver_initialize_winsock(void);

// NULL when out of memory. Destroy closes the group's online connections and releases the engine.
QUOR_INVERTER_DRIVER_API quor_driver* quor_driver_create(bool i_bDebug);
QUOR_INVERTER_DRIVER_API void quor_driver_destroy(quor_driver* driver);

// The group.
QUOR_INVERTER_DRIVER_API void quor_driver_clear_actual_group(quor_driver* driver);
// Free the result with quor_inverter_information_free. NULL data is rejected (NULL).
QUOR_INVERTER_DRIVER_API quor_inverter_information* quor_driver_add_inverter_to_actual_group(
    quor_driver* driver, const quor_inverter_data* i_idData);
QUOR_INVERTER_DRIVER_API bool quor_driver_remove_inverter_from_group(quor_driver* driver,
                                                                     const char* i_szSerialNumber);
// i_idData NULL means none.
QUOR_INVERTER_DRIVER_API bool quor_driver_change_inverter_settings(
    quor_driver* driver, const quor_inverter_data* i_idData);
QUOR_INVERTER_DRIVER_API void quor_driver_delete_last_inverter(quor_driver* driver);
// Free the result with quor_inverter_information_free.
QUOR_INVERTER_DRIVER_API quor_inverter_information* quor_driver_get_inverter_information(
    quor_driver* driver, const char* i_szSerialNumber);
QUOR_INVERTER_DRIVER_API void quor_driver_break_download(quor_driver* driver);
QUOR_INVERTER_DRIVER_API void quor_driver_set_logging_interval(quor_driver* driver, int32_t li);

// Check pass, error log.
QUOR_INVERTER_DRIVER_API bool quor_driver_connect(quor_driver* driver);
QUOR_INVERTER_DRIVER_API bool quor_driver_disconnect(quor_driver* driver);

// Log download.
QUOR_INVERTER_DRIVER_API bool quor_driver_download_data(quor_driver* driver);
// startzeit NULL means none.
QUOR_INVERTER_DRIVER_API bool quor_driver_download_data_from(quor_driver* driver,
                                                             const quor_datetime* startzeit);
// Free the result with quor_table_list_free.
QUOR_INVERTER_DRIVER_API quor_table_list* quor_driver_summary_data_download(quor_driver* driver);
// i_szSerialNumber NULL means none. Free the result with quor_table_list_free.
QUOR_INVERTER_DRIVER_API quor_table_list* quor_driver_detail_data_download(
    quor_driver* driver, const char* i_szSerialNumber);
// Free the result with quor_event_list_free.
QUOR_INVERTER_DRIVER_API quor_event_list* quor_driver_event_download(quor_driver* driver);
// Free the result with quor_description_table_free.
QUOR_INVERTER_DRIVER_API quor_description_table* quor_driver_get_summary_data_description(
    const quor_driver* driver);
QUOR_INVERTER_DRIVER_API quor_description_table* quor_driver_get_details_data_description(
    const quor_driver* driver);
// The rows of the two calls above as numbers; none in the same cases. Free the results with
// quor_summary_rows_free and quor_detail_rows_free.
QUOR_INVERTER_DRIVER_API quor_summary_rows* quor_driver_summary_rows(quor_driver* driver);
// i_szSerialNumber NULL means none.
QUOR_INVERTER_DRIVER_API quor_detail_rows* quor_driver_detail_rows(quor_driver* driver,
                                                                   const char* i_szSerialNumber);
// A NULL callback switches progress reports off. user_data is handed back unchanged.
QUOR_INVERTER_DRIVER_API void quor_driver_set_progress_callback(quor_driver* driver,
                                                                quor_progress_fn callback,
                                                                void* user_data);
// Console lines go to sink instead of standard output; a NULL sink restores standard output.
QUOR_INVERTER_DRIVER_API void quor_driver_set_console_sink(quor_driver* driver,
                                                           quor_console_fn sink, void* user_data);

// Online values.
QUOR_INVERTER_DRIVER_API bool quor_driver_connect_online(quor_driver* driver);
QUOR_INVERTER_DRIVER_API bool quor_driver_disconnect_online(quor_driver* driver);
QUOR_INVERTER_DRIVER_API bool quor_driver_download_online_data(quor_driver* driver);
// Free the results with quor_table_free.
QUOR_INVERTER_DRIVER_API quor_table* quor_driver_get_online_summary_data(quor_driver* driver);
QUOR_INVERTER_DRIVER_API quor_table* quor_driver_get_online_detail_data(
    quor_driver* driver, const char* i_szSerialNumber);
// The two tables above as numbers, written to *out; false for none, *out then left as it was.
// A NULL out gives false.
QUOR_INVERTER_DRIVER_API bool quor_driver_online_row(quor_driver* driver,
                                                     const char* i_szSerialNumber,
                                                     quor_online_detail_row* out);
QUOR_INVERTER_DRIVER_API bool quor_driver_online_summary(quor_driver* driver,
                                                         quor_online_summary_row* out);
// Every inverter with valid values, in group order (as driver_core::OnlineRows). Free the result
// with quor_online_rows_free.
QUOR_INVERTER_DRIVER_API quor_online_rows* quor_driver_online_rows(quor_driver* driver);
// Free the result with quor_event_free.
QUOR_INVERTER_DRIVER_API quor_event* quor_driver_get_online_status(quor_driver* driver,
                                                                   const char* i_szSerialNumber);
QUOR_INVERTER_DRIVER_API int32_t quor_driver_get_online_total_yield(quor_driver* driver);
QUOR_INVERTER_DRIVER_API double quor_driver_get_online_day_yield(quor_driver* driver);
// Free the results with quor_string_free.
QUOR_INVERTER_DRIVER_API char* quor_driver_get_wr_name(quor_driver* driver,
                                                       const char* i_szSerialNumber);
QUOR_INVERTER_DRIVER_API char* quor_driver_get_wr_serialnumber(quor_driver* driver,
                                                               const char* i_szSerialNumber);
QUOR_INVERTER_DRIVER_API int32_t quor_driver_get_gesamtenergie(quor_driver* driver,
                                                               const char* i_szSerialNumber);
QUOR_INVERTER_DRIVER_API int32_t quor_driver_get_tagesenergie(quor_driver* driver,
                                                              const char* i_szSerialNumber);

// Errors and settings.
// Free the result with quor_error_list_free.
QUOR_INVERTER_DRIVER_API quor_error_list* quor_driver_get_errors(quor_driver* driver);
QUOR_INVERTER_DRIVER_API void quor_driver_clear_errors(quor_driver* driver);
// What one entry of an error list reports; needs no driver. NULL for a NULL entry. Free the
// result with quor_error_description_free.
QUOR_INVERTER_DRIVER_API quor_error_description* quor_driver_describe_error(
    const quor_driver_error* e);
// The text the tables write for a value of a column of the form `form` (a quor_column_form), as
// driver_core::FormatColumnValue: at most size - 1 bytes of it and a NUL into buf (nothing when
// size is 0, buf may then be NULL). Returns the length of the whole text, as snprintf does, so
// a result of size or more means it was cut. An unknown form writes the empty text.
QUOR_INVERTER_DRIVER_API size_t quor_format_column_value(int form, double value, char* buf,
                                                         size_t size);
// Free the result with quor_string_free.
QUOR_INVERTER_DRIVER_API char* quor_driver_get_version(const quor_driver* driver);
QUOR_INVERTER_DRIVER_API int32_t quor_driver_get_timeout(const quor_driver* driver);
QUOR_INVERTER_DRIVER_API void quor_driver_set_timeout(quor_driver* driver, int32_t i_nTimeout);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QUOR_INVERTER_DRIVER_DRIVER_C_H_
