#ifndef QUOR_PYTHON_BINDINGS_H_
#define QUOR_PYTHON_BINDINGS_H_

// Shared by the module's source files: the DateTime conversion and the two binding halves.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quor_inverter_driver/records.h"

namespace quor_python {

// A naive datetime.datetime is taken as local time; an aware one is first converted to local
// time. False (and no Python error) when `src` is no datetime.
bool datetime_from_python(pybind11::handle src, quor_inverter_driver::DateTime& out);
// A naive datetime.datetime with the calendar fields; a new reference, or null with a Python
// error set when the fields are out of range.
PyObject* datetime_to_python(const quor_inverter_driver::DateTime& value);

// Imports the datetime C interface; called once when the module is loaded.
void init_datetime();

// Checks of what the module hands to the library (settings.cpp): ValueError with a plain text for
// a value the library would take but cannot use. The texts are checked for NUL bytes, an
// InverterData also for the field lengths the devices take.
void check_timeout(std::int32_t seconds);
void check_logging_interval(std::int32_t seconds);
void check_serialnumber(const std::string& serialnumber);
void check_inverter_data(const quor_inverter_driver::InverterData& d);

void bind_records(pybind11::module_& m);
void bind_rows(pybind11::module_& m);
void bind_driver(pybind11::module_& m);

// __eq__ by the listed fields: equal when every field is; NotImplemented for another type.
template <class Class>
void def_field_equality(Class& cls, std::vector<std::string> fields) {
  namespace py = pybind11;
  cls.def(
      "__eq__",
      [fields](const py::object& self, const py::object& other) -> py::object {
        if (!py::isinstance(other, py::type::of(self)))
          return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        for (const std::string& field : fields) {
          if (!self.attr(field.c_str()).equal(other.attr(field.c_str()))) return py::bool_(false);
        }
        return py::bool_(true);
      },
      py::is_operator());
}

// DetailRows' result on the Python side: the rows are converted once, not at every access.
struct InverterDetailRowsObject {
  std::string serialnumber;
  pybind11::list rows;
};

// The column views of the typed rows, as lists of RowColumn objects.
pybind11::list summary_row_columns();
pybind11::list detail_row_columns();
pybind11::list online_row_columns();
pybind11::list online_summary_columns();

}  // namespace quor_python

namespace pybind11::detail {

template <>
struct type_caster<quor_inverter_driver::DateTime> {
  PYBIND11_TYPE_CASTER(quor_inverter_driver::DateTime, const_name("datetime.datetime"));

  bool load(handle src, bool /*convert*/) { return quor_python::datetime_from_python(src, value); }

  static handle cast(const quor_inverter_driver::DateTime& src, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return quor_python::datetime_to_python(src);
  }
};

}  // namespace pybind11::detail

#endif  // QUOR_PYTHON_BINDINGS_H_
