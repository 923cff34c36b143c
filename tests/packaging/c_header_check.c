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
  quor_driver_destroy(driver);
  return failures;
}
