// The five records as small Python classes: keyword construction with checked types, a readable
// repr (never showing a password) and field-wise equality.

#include "bindings.h"

// After Python.h, which bindings.h brings in.
#include <datetime.h>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using quor_inverter_driver::DataDescription;
using quor_inverter_driver::DateTime;
using quor_inverter_driver::DateTimeKind;
using quor_inverter_driver::DriverError;
using quor_inverter_driver::ErrorDescription;
using quor_inverter_driver::ErrorKind;
using quor_inverter_driver::Event;
using quor_inverter_driver::InverterData;
using quor_inverter_driver::InverterInformation;

namespace quor_python {

// The datetime macros work through PyDateTimeAPI, a static pointer that datetime.h gives each
// source file for itself. That is why the import stands in the same file as the two conversions
// below, and why it has to run before either of them: until then the pointer is null and the
// macros would dereference it.
void init_datetime() {
  PyDateTime_IMPORT;
  // The import macro returns nothing; a failure shows only as a null pointer with the Python error
  // set. error_already_set takes that error over, so importing the module fails with the original
  // cause.
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

// Subclasses of datetime pass the check, a plain datetime.date does not. Only whole seconds are
// carried over: 12:00:00.75 arrives as 12:00:00. An exception raised by the time zone code passes
// through to the caller, and `out` is still untouched then, because it is written only after the
// conversion.
bool datetime_from_python(py::handle src, DateTime& out) {
  if (!src || !PyDateTime_Check(src.ptr())) return false;
  py::object local = py::reinterpret_borrow<py::object>(src);
  // astimezone() without an argument converts to the system's local zone. On a machine at UTC+2,
  // 12:00 UTC becomes 14:00, and 14 is the hour stored below. A naive value skips this step and
  // keeps its fields as they are.
  if (!local.attr("tzinfo").is_none()) local = local.attr("astimezone")();
  // Borrowed from `local`, which keeps the converted object alive while the fields are read.
  PyObject* p = local.ptr();
  out.year = PyDateTime_GET_YEAR(p);
  out.month = PyDateTime_GET_MONTH(p);
  out.day = PyDateTime_GET_DAY(p);
  out.hour = PyDateTime_DATE_GET_HOUR(p);
  out.minute = PyDateTime_DATE_GET_MINUTE(p);
  out.second = PyDateTime_DATE_GET_SECOND(p);
  out.kind = DateTimeKind::Local;
  return true;
}

// The C interface checks the ranges itself: month 13 gives null with a ValueError set, which
// pybind11 passes on as the failed conversion. `kind` is not consulted; the calendar fields go
// over as they stand.
PyObject* datetime_to_python(const DateTime& value) {
  return PyDateTime_FromDateAndTime(value.year, value.month, value.day, value.hour, value.minute,
                                    value.second, 0);
}

namespace {

// Fields in declaration order; `secret` names the one whose value a repr hides.
template <class T>
void add_record_protocol(py::class_<T>& cls, std::vector<std::string> fields,
                         std::string secret = "") {
  // Taken from the class, so that messages and repr agree with the name Python sees. The lambdas
  // below outlive this call and therefore capture `name` and `fields` by value.
  const std::string name = py::cast<std::string>(cls.attr("__name__"));
  // The constructor fills a default record through its own Python properties, so an argument meets
  // the same type check as a later assignment. It takes keywords only; a positional argument
  // matches no signature and raises TypeError.
  cls.def(
      py::init([fields, name](const py::kwargs& kwargs) {
        py::object obj = py::cast(T{});
        for (const auto& [key, value] : kwargs) {
          const std::string field = py::cast<std::string>(key);
          // Tested before the assignment, so that a misspelt field is reported as an unexpected
          // keyword, as for a Python function, and not as a missing attribute.
          if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
            throw py::type_error(name + "() got an unexpected keyword argument '" + field + "'");
          }
          try {
            py::setattr(obj, key, value);
          } catch (py::error_already_set& e) {
            // Other errors go on unchanged; only a TypeError is reworded. InverterData(passwd=5)
            // fails in the passwd setter and comes out as "InverterData(): passwd does not take a
            // value of type int (wrong type or out of range)".
            if (!e.matches(PyExc_TypeError)) throw;
            // pybind11's own message shows the value, which may be a password.
            throw py::type_error(name + "(): " + field + " does not take a value of type " +
                                 py::cast<std::string>(py::type::of(value).attr("__name__")) +
                                 " (wrong type or out of range)");
          }
        }
        // A copy of the record leaves the temporary object, and pybind11 moves it into the
        // instance being constructed.
        return obj.cast<T>();
      }),
      ("Creates a " + name + "; every field may be given by keyword, the others start empty.")
          .c_str());
  // The values are read as Python attributes, so each appears as Python's own repr writes it. A
  // set password shows as passwd='***', an empty one as passwd='', which still tells whether one
  // was given.
  cls.def("__repr__", [fields, name, secret](const py::object& self) {
    std::string out = name + "(";
    for (const std::string& field : fields) {
      // The loop variable is a reference into `fields`, so comparing addresses finds the first
      // element without an index.
      if (&field != &fields.front()) out += ", ";
      py::object value = self.attr(field.c_str());
      // The name is compared first because len() raises TypeError for a number. `secret` must
      // therefore name a field whose value has a length.
      const bool hidden = field == secret && py::len(value) > 0;
      out += field + "=" + (hidden ? std::string("'***'") : py::cast<std::string>(py::repr(value)));
    }
    return out + ")";
  });
  // The secret field counts in the comparison too. With __eq__ defined and no __hash__, pybind11
  // sets __hash__ to None, so records cannot be set members or dict keys.
  def_field_equality(cls, fields);
  cls.def("__copy__", [](const T& self) { return T(self); });
  cls.def("__deepcopy__", [](const T& self, const py::object& /*memo*/) { return T(self); });
  cls.attr("_fields") = py::tuple(py::cast(fields));
}

void bind_inverter_data(py::module_& m) {
  py::class_<InverterData> c(m, "InverterData",
                             "One inverter as the host configures it; the input of "
                             "AddInverterToActualGroup and changeInverterSettings.");
  c.def_readwrite("host", &InverterData::host, "host name or dotted IPv4 address")
      .def_readwrite("http_port", &InverterData::http_port, "port of the web server (log file)")
      .def_readwrite("online_port", &InverterData::online_port, "port of the online protocol")
      .def_readwrite("addr", &InverterData::addr, "bus address, 0..255")
      .def_readwrite("user", &InverterData::user, "user name for the web server")
      .def_property(
          "passwd", [](const InverterData& d) { return d.passwd; },
          [](InverterData& d, const py::object& value) {
            // Checked here, so that a refused value is not echoed in pybind11's error message.
            if (!py::isinstance<py::str>(value)) throw py::type_error("passwd must be a str");
            // pybind11's string conversion would accept bytes as well; the test above has already
            // turned them away. The str is stored as UTF-8.
            d.passwd = py::cast<std::string>(value);
          },
          "password for the web server")
      .def_readwrite("serialnumber", &InverterData::serialnumber,
                     "the key by which every per-inverter operation finds the inverter")
      .def_readwrite("real_serialnumber", &InverterData::real_serialnumber,
                     "echoed as m_szGroupID by AddInverterToActualGroup")
      .def_readwrite("name", &InverterData::name, "echoed as m_szName by AddInverterToActualGroup");
  // These names must match the properties defined above, since repr and == look them up by name. A
  // property left out here would be refused by the constructor, missing from repr and ignored by
  // ==.
  add_record_protocol(c,
                      {"host", "http_port", "online_port", "addr", "user", "passwd", "serialnumber",
                       "real_serialnumber", "name"},
                      "passwd");
}

void bind_inverter_information(py::module_& m) {
  py::class_<InverterInformation> c(m, "InverterInformation",
                                    "One inverter as the library reports it.");
  c.def_readwrite("m_szHost", &InverterInformation::m_szHost)
      .def_readwrite("m_nDownloadPort", &InverterInformation::m_nDownloadPort)
      .def_readwrite("m_nOnlinePort", &InverterInformation::m_nOnlinePort)
      .def_readwrite("m_nAddress", &InverterInformation::m_nAddress)
      .def_readwrite("m_szSerialNumber", &InverterInformation::m_szSerialNumber)
      .def_readwrite("m_szManufactureCode", &InverterInformation::m_szManufactureCode)
      .def_readwrite("m_szHardwareVersion", &InverterInformation::m_szHardwareVersion)
      .def_readwrite("m_szSoftwareVersion", &InverterInformation::m_szSoftwareVersion)
      .def_readwrite("m_szGroupID", &InverterInformation::m_szGroupID)
      .def_readwrite("m_szName", &InverterInformation::m_szName)
      .def_readwrite("timestamp", &InverterInformation::timestamp,
                     "local time of the inverter's last log download, or None");
  // `timestamp` passes through the DateTime conversion: an aware datetime assigned to it reads
  // back as naive local time, without microseconds.
  add_record_protocol(c, {"m_szHost", "m_nDownloadPort", "m_nOnlinePort", "m_nAddress",
                          "m_szSerialNumber", "m_szManufactureCode", "m_szHardwareVersion",
                          "m_szSoftwareVersion", "m_szGroupID", "m_szName", "timestamp"});
}

void bind_data_description(py::module_& m) {
  py::class_<DataDescription> c(m, "DataDescription", "The description of one result column.");
  c.def_readwrite("m_cDataType", &DataDescription::m_cDataType,
                  "type code: 'T' time stamp, 'C' text, 'R' real, 'I' integer, 'J' numeric")
      .def_readwrite("m_szUnit", &DataDescription::m_szUnit, "physical unit, '' for none")
      .def_readwrite("m_nDataSize", &DataDescription::m_nDataSize, "size of the value in bytes")
      .def_readwrite("m_dDataPrecision", &DataDescription::m_dDataPrecision,
                     "resolution of the value")
      .def_readwrite("m_nPosition", &DataDescription::m_nPosition, "column position");
  add_record_protocol(
      c, {"m_cDataType", "m_szUnit", "m_nDataSize", "m_dDataPrecision", "m_nPosition"});
}

void bind_event(py::module_& m) {
  py::class_<Event> c(m, "Event", "One status event of an inverter.");
  c.def_readwrite("m_dtTimeStamp", &Event::m_dtTimeStamp,
                  "local time of the online values the event was taken from, or None")
      .def_readwrite("m_szEventType", &Event::m_szEventType, "'FAIL' or 'INFO'")
      .def_readwrite("m_szEvent", &Event::m_szEvent, "the status number in decimal")
      .def_readwrite("m_szStoercode", &Event::m_szStoercode,
                     "the fault code in decimal for 'FAIL', '' for 'INFO'");
  add_record_protocol(c, {"m_dtTimeStamp", "m_szEventType", "m_szEvent", "m_szStoercode"});
}

void bind_driver_error(py::module_& m) {
  py::class_<DriverError> c(m, "DriverError", "One entry of the driver error list.");
  c.def_readwrite("message", &DriverError::message)
      .def_readwrite("codefile", &DriverError::codefile,
                     "source file of the report, without extension")
      .def_readwrite("codezeile", &DriverError::codezeile, "source line of the report")
      .def_readwrite("host", &DriverError::host, "'host - port' of the inverter, or ''")
      .def_readwrite("code_fun", &DriverError::code_fun, "function of the report");
  // Since each field can be given by keyword, Python code can also build an entry itself and pass
  // it to driver_core.DescribeError.
  add_record_protocol(c, {"message", "codefile", "codezeile", "host", "code_fun"});
}

void bind_error_description(py::module_& m) {
  // Registered before ErrorDescription, so that the signature pybind11 generates for `kind` shows
  // the Python name. The values are not exported to the module and are reached as
  // ErrorKind.HostNotFound.
  py::enum_<ErrorKind>(m, "ErrorKind", "What an entry of the error list reports.")
      .value("Other", ErrorKind::Other, "an entry the library does not classify")
      .value("HostNotFound", ErrorKind::HostNotFound)
      .value("CouldNotConnect", ErrorKind::CouldNotConnect)
      .value("SendFailed", ErrorKind::SendFailed, "the log request was not sent")
      .value("LineTooLong", ErrorKind::LineTooLong)
      .value("ConnectionBroken", ErrorKind::ConnectionBroken)
      .value("WaitFailed", ErrorKind::WaitFailed)
      .value("OnlineTimedOut", ErrorKind::OnlineTimedOut)
      .value("OnlineWaitFailed", ErrorKind::OnlineWaitFailed)
      .value("OnlineSendFailed", ErrorKind::OnlineSendFailed)
      .value("OnlineAnswerIncomplete", ErrorKind::OnlineAnswerIncomplete)
      .value("WrongCredentials", ErrorKind::WrongCredentials, "HTTP 401 or 403")
      .value("NoLogFile", ErrorKind::NoLogFile, "HTTP 404")
      .value("RequestRefused", ErrorKind::RequestRefused, "another HTTP status")
      .value("NoStatusLine", ErrorKind::NoStatusLine)
      .value("AnswerIncomplete", ErrorKind::AnswerIncomplete)
      .value("DuplicateAddress", ErrorKind::DuplicateAddress)
      .value("NotStarted", ErrorKind::NotStarted, "InitializeWinsock was not called")
      .value("AlreadyConnected", ErrorKind::AlreadyConnected)
      .value("CredentialsTooLong", ErrorKind::CredentialsTooLong)
      .value("NotConnected", ErrorKind::NotConnected)
      .value("NoDownloads", ErrorKind::NoDownloads)
      .value("AnswerTooLong", ErrorKind::AnswerTooLong)
      .value("InverterNotFound", ErrorKind::InverterNotFound)
      .value("NoStartTime", ErrorKind::NoStartTime);

  py::class_<ErrorDescription> c(m, "ErrorDescription",
                                 "An entry of the error list in plain words "
                                 "(driver_core.DescribeError).");
  c.def_readwrite("kind", &ErrorDescription::kind, "an ErrorKind")
      .def_readwrite("host", &ErrorDescription::host, "the entry's host, or ''")
      .def_readwrite("port", &ErrorDescription::port, "the entry's port, or None")
      .def_readwrite("plain", &ErrorDescription::plain,
                     "one line; network texts as received, not escaped");
  // `kind` takes an ErrorKind and no plain number: ErrorDescription(kind=1) raises the
  // constructor's TypeError, naming int as the type.
  add_record_protocol(c, {"kind", "host", "port", "plain"});
}

}  // namespace

// Runs once per module load, since pybind11 refuses to register a C++ type twice. It comes before
// bind_driver, whose signatures then show these classes by their Python names.
void bind_records(py::module_& m) {
  bind_inverter_data(m);
  bind_inverter_information(m);
  bind_data_description(m);
  bind_event(m);
  bind_driver_error(m);
  bind_error_description(m);
}

}  // namespace quor_python
