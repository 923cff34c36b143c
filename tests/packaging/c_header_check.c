/* Compiled as strict C: the C interface header must stay plain C. */
#include "quor_inverter_driver/driver_c.h"

#include <string.h>

#include "c_header_check.h"

int c_header_check(void) {
  quor_driver* driver = quor_driver_create(false);
  char* version;
  int failures = 0;
  if (driver == NULL) return 1;
  version = quor_driver_get_version(driver);
  if (version == NULL || strcmp(version, "0.9.4.0") != 0) ++failures;
  quor_string_free(version);
  if (quor_driver_get_timeout(driver) <= 0) ++failures;
  quor_driver_destroy(driver);
  return failures;
}
