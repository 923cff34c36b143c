// The typed result rows as read-only Python objects: one attribute per struct member, a readable
// repr and field-wise equality; the column views with their value readers; FormatColumnValue.

#include <span>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bindings.h"
#include "quor_inverter_driver/driver_core.h"

namespace py = pybind11;
using quor_inverter_driver::ColumnForm;
using quor_inverter_driver::DetailRow;
using quor_inverter_driver::driver_core;
using quor_inverter_driver::InverterOnlineRow;
using quor_inverter_driver::LocalTime;
using quor_inverter_driver::OnlineDetailRow;
using quor_inverter_driver::OnlineSummaryRow;
using quor_inverter_driver::RowColumn;
using quor_inverter_driver::SummaryRow;

namespace quor_python {
namespace {

// One column of any kind of typed row; value() takes only a row of its own kind.
struct AnyRowColumn {
  // Holds a plain pointer into a column table and owns nothing, so the table must outlive this
  // object. The active alternative records which row type the column belongs to. The visits below
  // dereference the pointer without a null check.
  std::variant<const RowColumn<SummaryRow>*, const RowColumn<DetailRow>*,
               const RowColumn<OnlineDetailRow>*, const RowColumn<OnlineSummaryRow>*>
      column;

  // std::visit instantiates the lambda for the four pointer types and needs one common result
  // type, so key, unit and form must be declared alike in each RowColumn<Row>.
  const char* key() const {
    return std::visit([](auto* c) { return c->key; }, column);
  }
  const char* unit() const {
    return std::visit([](auto* c) { return c->unit; }, column);
  }
  ColumnForm form() const {
    return std::visit([](auto* c) { return c->form; }, column);
  }
  // The visit picks the column's own row type at run time, and read() then checks the Python
  // object against that type. An empty optional reaches Python as None.
  std::optional<double> value(const py::object& row) const {
    return std::visit([&](auto* c) { return read(*c, row); }, column);
  }

 private:
  // The kind check comes before the reader check, so a row of another kind raises TypeError even
  // where the column has no reader.
  template <class Row>
  static std::optional<double> read(const RowColumn<Row>& c, const py::object& row) {
    // For a SummaryRow column with key 'k' and a DetailRow argument the message reads
    // "RowColumn.value(): column 'k' takes a SummaryRow, not DetailRow"; None is reported as
    // NoneType. Without this test the cast below would fail with pybind11's general cast error,
    // which does not name the column.
    if (!py::isinstance<Row>(row)) {
      throw py::type_error(std::string("RowColumn.value(): column '") + c.key + "' takes a " +
                           py::cast<std::string>(py::type::of<Row>().attr("__name__")) + ", not " +
                           py::cast<std::string>(py::type::of(row).attr("__name__")));
    }
    // A column without a reader has no number to give, and calling through the null pointer must
    // not happen.
    if (c.value == nullptr) return std::nullopt;
    // Binds to the C++ object inside the Python row without copying it. The caller's row keeps it
    // alive for the length of the call.
    return c.value(row.cast<const Row&>());
  }
};

// Row is deduced from the argument, so the argument has to be a std::span<const RowColumn<Row>>
// itself; a vector or array is not converted during deduction. An empty span gives an empty list.
template <class Row>
py::list columns_of(std::span<const RowColumn<Row>> columns) {
  py::list out;
  // The loop variable must stay a reference: its address is stored in the wrapper and has to point
  // into the table, not at a copy that dies after each pass.
  for (const RowColumn<Row>& c : columns) out.append(py::cast(AnyRowColumn{&c}));
  return out;
}

// Fields in declaration order.
template <class T>
void add_row_protocol(py::class_<T>& cls, std::vector<std::string> fields) {
  // Read back from the class, so the repr shows the name given at registration and not the C++
  // type: InverterDetailRowsObject prints as InverterDetailRows.
  const std::string name = py::cast<std::string>(cls.attr("__name__"));
  // fields and name are captured by copy because the function lives as long as the Python class,
  // long after this call has returned.
  cls.def("__repr__", [fields, name](const py::object& self) {
    std::string out = name + "(";
    for (const std::string& field : fields) {
      // Compares addresses, not text, to recognise the first field, which gets no comma before it.
      if (&field != &fields.front()) out += ", ";
      // The attribute is looked up by name when the row is printed, so a name in the list without
      // a matching binding raises AttributeError here.
      out += field + "=" + py::cast<std::string>(py::repr(self.attr(field.c_str())));
    }
    return out + ")";
  });
  def_field_equality(cls, fields);
  // Rows compare by value and have no hash: hash(row) raises TypeError, so a row cannot be a dict
  // key or a set member.
  cls.attr("__hash__") = py::none();
  // Set on the class, so a caller can learn the names without a row and then walk one with
  // getattr(row, name).
  cls.attr("_fields") = py::tuple(py::cast(fields));
}

// Takes the Python name and the member pointer from one token, so the two cannot drift apart. It
// serves fields without a docstring; a field with one has to spell its name twice.
#define QUOR_ROW_FIELD(cls, Type, member) cls.def_readonly(#member, &Type::member)

void bind_local_time(py::module_& m) {
  py::class_<LocalTime> c(m, "LocalTime",
                          "The local calendar time of a time stamp in the computer's time zone.");
  QUOR_ROW_FIELD(c, LocalTime, year);
  c.def_readonly("month", &LocalTime::month, "1 to 12");
  c.def_readonly("day", &LocalTime::day, "1 to 31");
  QUOR_ROW_FIELD(c, LocalTime, hour);
  QUOR_ROW_FIELD(c, LocalTime, minute);
  QUOR_ROW_FIELD(c, LocalTime, second);
  // East counts as positive: a zone one hour ahead of UTC reads 3600, and one five hours behind
  // reads -18000.
  c.def_readonly("utc_offset", &LocalTime::utc_offset, "seconds east of UTC in force at that time");
  add_row_protocol(c, {"year", "month", "day", "hour", "minute", "second", "utc_offset"});
}

void bind_summary_row(py::module_& m) {
  py::class_<SummaryRow> c(m, "SummaryRow",
                           "One row of SummaryDataDownload as numbers: the group's sums at one "
                           "time of the logging grid.");
  c.def_readonly("timestamp", &SummaryRow::timestamp, "seconds since 1970-01-01 00:00 UTC");
  // def_readonly hands out a reference into the row and keeps the row alive while the LocalTime is
  // held. The same goes for local in the other row types.
  c.def_readonly("local", &SummaryRow::local, "the local time of timestamp");
  c.def_readonly("day_yield", &SummaryRow::day_yield, "kWh");
  c.def_readonly("power", &SummaryRow::power, "W");
  add_row_protocol(c, {"timestamp", "local", "day_yield", "power"});
}

void bind_detail_row(py::module_& m) {
  py::class_<DetailRow> c(m, "DetailRow",
                          "One row of DetailDataDownload as numbers: one inverter at one time of "
                          "the logging grid.");
  c.def_readonly("timestamp", &DetailRow::timestamp, "seconds since 1970-01-01 00:00 UTC");
  c.def_readonly("local", &DetailRow::local, "the local time of timestamp");
  // Lets a caller tell the zeros of a gap from measured zeros, which the numbers alone cannot
  // show.
  c.def_readonly("has_serialnumber", &DetailRow::has_serialnumber,
                 "False for a row of a gap in the log (every value 0, empty serial number text)");
  c.def_readonly("day_yield", &DetailRow::day_yield, "kWh");
  c.def_readonly("power", &DetailRow::power, "W, the averaged total AC power");
  QUOR_ROW_FIELD(c, DetailRow, dc1_voltage);
  QUOR_ROW_FIELD(c, DetailRow, dc1_current);
  QUOR_ROW_FIELD(c, DetailRow, dc1_power);
  QUOR_ROW_FIELD(c, DetailRow, dc2_voltage);
  QUOR_ROW_FIELD(c, DetailRow, dc2_current);
  QUOR_ROW_FIELD(c, DetailRow, dc2_power);
  QUOR_ROW_FIELD(c, DetailRow, dc3_voltage);
  QUOR_ROW_FIELD(c, DetailRow, dc3_current);
  QUOR_ROW_FIELD(c, DetailRow, dc3_power);
  QUOR_ROW_FIELD(c, DetailRow, ac1_voltage);
  QUOR_ROW_FIELD(c, DetailRow, ac1_current);
  QUOR_ROW_FIELD(c, DetailRow, ac1_power);
  QUOR_ROW_FIELD(c, DetailRow, ac2_voltage);
  QUOR_ROW_FIELD(c, DetailRow, ac2_current);
  QUOR_ROW_FIELD(c, DetailRow, ac2_power);
  QUOR_ROW_FIELD(c, DetailRow, ac3_voltage);
  QUOR_ROW_FIELD(c, DetailRow, ac3_current);
  QUOR_ROW_FIELD(c, DetailRow, ac3_power);
  QUOR_ROW_FIELD(c, DetailRow, analog1);
  QUOR_ROW_FIELD(c, DetailRow, analog2);
  QUOR_ROW_FIELD(c, DetailRow, analog3);
  QUOR_ROW_FIELD(c, DetailRow, analog4);
  // These 27 names repeat the bindings above by hand: 5 general fields, 9 for DC, 9 for AC and 4
  // analog inputs. A new member needs both entries; one that is bound but not listed here can be
  // read, yet is absent from the repr and from _fields.
  add_row_protocol(
      c, {"timestamp",   "local",     "has_serialnumber", "day_yield",   "power",     "dc1_voltage",
          "dc1_current", "dc1_power", "dc2_voltage",      "dc2_current", "dc2_power", "dc3_voltage",
          "dc3_current", "dc3_power", "ac1_voltage",      "ac1_current", "ac1_power", "ac2_voltage",
          "ac2_current", "ac2_power", "ac3_voltage",      "ac3_current", "ac3_power", "analog1",
          "analog2",     "analog3",   "analog4"});
}

void bind_online_detail_row(py::module_& m) {
  py::class_<OnlineDetailRow> c(m, "OnlineDetailRow",
                                "The values of getOnlineDetailData for one inverter as numbers.");
  c.def_readonly("timestamp", &OnlineDetailRow::timestamp,
                 "seconds since 1970-01-01 00:00 UTC: when the values were read");
  c.def_readonly("local", &OnlineDetailRow::local, "the local time of timestamp");
  QUOR_ROW_FIELD(c, OnlineDetailRow, status);
  c.def_readonly("error", &OnlineDetailRow::error, "the inverter reports a fault");
  QUOR_ROW_FIELD(c, OnlineDetailRow, error_code);
  c.def_readonly("power", &OnlineDetailRow::power, "W, the sum of the three phase powers");
  c.def_readonly("day_yield", &OnlineDetailRow::day_yield, "kWh");
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc1_voltage);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc1_current);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc1_power);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc2_voltage);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc2_current);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc2_power);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc3_voltage);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc3_current);
  QUOR_ROW_FIELD(c, OnlineDetailRow, dc3_power);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac1_voltage);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac1_current);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac1_power);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac2_voltage);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac2_current);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac2_power);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac3_voltage);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac3_current);
  QUOR_ROW_FIELD(c, OnlineDetailRow, ac3_power);
  // power stands before day_yield here, while SummaryRow and DetailRow have day_yield first, so a
  // position in _fields does not carry over from one row type to another.
  add_row_protocol(c, {"timestamp",   "local",       "status",      "error",       "error_code",
                       "power",       "day_yield",   "dc1_voltage", "dc1_current", "dc1_power",
                       "dc2_voltage", "dc2_current", "dc2_power",   "dc3_voltage", "dc3_current",
                       "dc3_power",   "ac1_voltage", "ac1_current", "ac1_power",   "ac2_voltage",
                       "ac2_current", "ac2_power",   "ac3_voltage", "ac3_current", "ac3_power"});
}

void bind_online_summary_row(py::module_& m) {
  py::class_<OnlineSummaryRow> c(m, "OnlineSummaryRow",
                                 "The group's online sums of getOnlineSummaryData as numbers.");
  c.def_readonly("timestamp", &OnlineSummaryRow::timestamp,
                 "the time of the last contributing inverter's values");
  c.def_readonly("local", &OnlineSummaryRow::local, "the local time of timestamp");
  c.def_readonly("day_yield", &OnlineSummaryRow::day_yield, "kWh");
  c.def_readonly("power", &OnlineSummaryRow::power, "W");
  // When False, day_yield and power leave out at least one inverter of the group.
  c.def_readonly("complete", &OnlineSummaryRow::complete,
                 "every inverter of the group contributed");
  add_row_protocol(c, {"timestamp", "local", "day_yield", "power", "complete"});
}

void bind_inverter_rows(py::module_& m) {
  py::class_<InverterDetailRowsObject> d(
      m, "InverterDetailRows", "The detail rows of one inverter, its serial number once.");
  d.def_readonly("serialnumber", &InverterDetailRowsObject::serialnumber);
  d.def_readonly("rows", &InverterDetailRowsObject::rows, "list of DetailRow");
  // The repr nests: printing the object prints the list and with it each DetailRow in full, which
  // gets long for a large download.
  add_row_protocol(d, {"serialnumber", "rows"});

  py::class_<InverterOnlineRow> o(m, "InverterOnlineRow",
                                  "The online values of one inverter of the group.");
  o.def_readonly("serialnumber", &InverterOnlineRow::serialnumber);
  o.def_readonly("values", &InverterOnlineRow::values, "OnlineDetailRow");
  add_row_protocol(o, {"serialnumber", "values"});
}

void bind_columns(py::module_& m) {
  // Registered before RowColumn, whose form property returns it; pybind11 writes signatures at
  // definition time and would otherwise show the raw C++ type name there.
  py::enum_<ColumnForm>(m, "ColumnForm", "How the text tables write a column's value.")
      .value("Time", ColumnForm::Time, "the local time of timestamp, '%Y-%m-%d %H:%M:%S'")
      .value("Text", ColumnForm::Text, "the serial number, kept apart from the numbers")
      .value("Real", ColumnForm::Real, "general notation, 6 significant digits")
      .value("Integer", ColumnForm::Integer, "decimal")
      .value("Flag", ColumnForm::Flag, "'1' or '0'");

  // One Python class covers the columns of the four row types. No constructor is bound, so Python
  // code gets instances from the column lists and cannot make its own.
  py::class_<AnyRowColumn> c(m, "RowColumn",
                             "One column of a kind of typed row (SummaryRowColumns and so on).");
  c.def_property_readonly("key", &AnyRowColumn::key, "the key of the text tables");
  c.def_property_readonly("unit", &AnyRowColumn::unit, "'' for none");
  c.def_property_readonly("form", &AnyRowColumn::form, "a ColumnForm");
  c.def("value", &AnyRowColumn::value, py::arg("row"),
        "The column's value in a row of its kind as a float: the time stamp in seconds for Time, "
        "0 or 1 for Flag; None for Text. A row of another kind raises TypeError.");
  c.def("__repr__", [](const AnyRowColumn& col) {
    // key and unit pass through Python's repr for quoting and escaping, while form uses str to get
    // the short enum name, as in RowColumn(key='k', unit='W', form=ColumnForm.Real).
    return std::string("RowColumn(key=") + py::cast<std::string>(py::repr(py::str(col.key()))) +
           ", unit=" + py::cast<std::string>(py::repr(py::str(col.unit()))) +
           ", form=" + py::cast<std::string>(py::str(py::cast(col.form()))) + ")";
  });
}

}  // namespace

// LocalTime goes first because the row classes expose it as an attribute, and OnlineDetailRow goes
// before InverterOnlineRow, which holds one in values. This has to run before a column list is
// built, since casting an unregistered type fails.
void bind_rows(py::module_& m) {
  bind_local_time(m);
  bind_summary_row(m);
  bind_detail_row(m);
  bind_online_detail_row(m);
  bind_online_summary_row(m);
  bind_inverter_rows(m);
  bind_columns(m);
}

// Builds a new list with new wrappers on each call, so a caller may change the list without
// affecting another caller. The wrappers still point into the driver's own table.
py::list summary_row_columns() {
  return columns_of(driver_core::SummaryRowColumns());
}
py::list detail_row_columns() {
  return columns_of(driver_core::DetailRowColumns());
}
py::list online_row_columns() {
  return columns_of(driver_core::OnlineRowColumns());
}
py::list online_summary_columns() {
  return columns_of(driver_core::OnlineSummaryColumns());
}

}  // namespace quor_python
