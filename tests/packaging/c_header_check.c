/* Compiled as strict C: the C interface header must stay plain C. */
#include "quor_inverter_driver/driver_c.h"

#include <string.h>

#include "c_header_check.h"

int c_header_check(void) {
  quor_driver* driver = quor_driver_create(false);
  char* version;
  quor_online_detail_row row;
  quor_online_summary_row sum;
  quor_online_rows* online;
  int failures = 0;
  if (driver == NULL) return 1;
  version = quor_driver_get_version(driver);
  if (version == NULL || strcmp(version, "0.9.4.0") != 0) ++failures;
  quor_string_free(version);
  if (quor_driver_get_timeout(driver) <= 0) ++failures;
  /* Without a group: no typed rows, an empty online list. */
  if (quor_driver_summary_rows(driver) != NULL) ++failures;
  if (quor_driver_detail_rows(driver, "S1") != NULL) ++failures;
  memset(&row, 0, sizeof row);
  if (quor_driver_online_row(driver, "S1", &row) || row.timestamp != 0) ++failures;
  if (quor_driver_online_summary(driver, &sum)) ++failures;
  online = quor_driver_online_rows(driver);
  if (online == NULL || online->count != 0) ++failures;
  quor_online_rows_free(online);
  /* An entry a C host made itself, and a value in a buffer of its own. */
  {
    quor_driver_error entry;
    quor_error_description* described;
    char text[32];
    entry.message = "::connect() failed:";
    entry.codefile = "connection";
    entry.codezeile = 167;
    entry.host = "127.0.0.1 - 80";
    entry.code_fun = "Connection::connect";
    described = quor_driver_describe_error(&entry);
    if (described == NULL || described->kind != QUOR_ERROR_COULD_NOT_CONNECT ||
        !described->has_port || described->port != 80 || strcmp(described->host, "127.0.0.1") ||
        strcmp(described->plain, "could not connect")) {
      ++failures;
    }
    quor_error_description_free(described);
    if (quor_format_column_value(QUOR_COLUMN_REAL, 1e6, text, sizeof text) != 6 ||
        strcmp(text, "1e+006") != 0) {
      ++failures;
    }
  }
  quor_driver_destroy(driver);
  return failures;
}
