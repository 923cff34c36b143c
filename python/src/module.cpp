// The compiled part of the Python package quor_inverter_driver.

#include "bindings.h"
#include "quor_inverter_driver/driver_core.h"

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "The driver for a group of solar inverters on TCP/IP: log download, result tables and "
      "online values. Nothing raises for a failed operation: failures come back as False, None, "
      "-1 or -1.0 and are recorded in the process-wide error list (driver_core.GetErrors).";
  // The socket layer is started here, so that no host has to remember it; InitializeWinsock
  // stays callable for code written against the C++ interface.
  if (!quor_inverter_driver::driver_core::InitializeWinsock()) {
    throw pybind11::import_error("quor_inverter_driver: the socket layer did not start");
  }
  quor_python::init_datetime();
  quor_python::bind_records(m);
  quor_python::bind_rows(m);
  quor_python::bind_driver(m);
}
