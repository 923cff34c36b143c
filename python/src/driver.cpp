// driver_core for Python, one to one. Every operation runs with the GIL released, so that other
// Python threads go on while it blocks (BreakDownload from one of them ends a running download).
// A process-wide lock keeps to the library's rule of one operation at a time, also across driver
// objects; only BreakDownload passes it by.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings.h"
#include "quor_inverter_driver/driver_core.h"

namespace py = pybind11;
using quor_inverter_driver::DateTime;
using quor_inverter_driver::driver_core;
using quor_inverter_driver::InverterData;

namespace quor_python {
namespace {

std::mutex& operation_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Set on the thread that runs an operation: the progress callback runs inside one, and a second
// operation from there would re-enter the library (and wait for the lock forever).
thread_local bool t_in_operation = false;

class InOperation {
 public:
  InOperation() { t_in_operation = true; }
  ~InOperation() { t_in_operation = false; }
  InOperation(const InOperation&) = delete;
  InOperation& operator=(const InOperation&) = delete;
};

// Runs `f` without the GIL, under the operation lock. The result is converted to Python after the
// GIL is back.
template <class F>
auto run_operation(F&& f) {
  if (t_in_operation) {
    throw std::runtime_error(
        "driver_core operations cannot be called from the progress callback or the console sink "
        "(only BreakDownload)");
  }
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(operation_mutex());
  InOperation in_operation;
  return f();
}

// The Python side of the progress callback and the console sink, shared with the C++ callbacks
// installed in the library. Python objects in it are only touched with the GIL held; `pending` is
// also moved without it under the operation lock (a move touches no reference count).
struct ProgressState {
  py::object callable;
  py::object console;
  std::optional<py::error_already_set> pending;  // raised by a callable, not yet re-raised
  driver_core* core = nullptr;

  ~ProgressState() {
    if (!callable && !console && !pending) return;
    py::gil_scoped_acquire gil;
    callable = py::object();
    console = py::object();
    pending.reset();
  }

  // Runs `f` with the GIL held and keeps what it raises; false when something is pending.
  template <class F>
  bool invoke(F&& f) {
    try {
      f();
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } catch (py::error_already_set& e) {
      pending.emplace(std::move(e));
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      pending.emplace();
    }
    return !pending;
  }
};

class Driver {
 public:
  explicit Driver(bool debug) : core_(debug), progress_(std::make_shared<ProgressState>()) {
    progress_->core = &core_;
  }
  // The library prints its last lines when it closes the online connections; by then no one
  // would see what the sink raises, and the interpreter may be finalizing.
  ~Driver() {
    py::gil_scoped_acquire gil;
    progress_->console = py::object();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Runs one operation of the library, then raises what the progress callback raised meanwhile.
  // The exception is taken under the operation lock, so that no other thread's operation on this
  // driver raises it instead.
  template <class F>
  auto call(F&& f) {
    std::optional<py::error_already_set> raised;
    if constexpr (std::is_void_v<decltype(f(core_))>) {
      run_operation([&] {
        f(core_);
        raised = std::exchange(progress_->pending, std::nullopt);
      });
      if (raised) throw std::move(*raised);
    } else {
      auto result = run_operation([&] {
        auto r = f(core_);
        raised = std::exchange(progress_->pending, std::nullopt);
        return r;
      });
      if (raised) throw std::move(*raised);
      return result;
    }
  }

  void break_download() {
    py::gil_scoped_release release;
    core_.BreakDownload();
  }

  void set_progress_callback(const py::object& callable) {
    if (!callable.is_none() && !PyCallable_Check(callable.ptr())) {
      throw py::type_error("setProgressCallback() takes a callable or None");
    }
    quor_inverter_driver::ProgressCallback callback;
    if (!callable.is_none()) callback = make_callback(progress_);
    call([&](driver_core& c) { c.setProgressCallback(std::move(callback)); });
    progress_->callable = callable;
  }

  void set_console_sink(const py::object& callable) {
    if (!callable.is_none() && !PyCallable_Check(callable.ptr())) {
      throw py::type_error("setConsoleSink() takes a callable or None");
    }
    quor_inverter_driver::ConsoleSink sink;
    if (!callable.is_none()) sink = make_sink(progress_);
    call([&](driver_core& c) { c.setConsoleSink(std::move(sink)); });
    progress_->console = callable;
  }

  // The rows are converted here, so that InverterDetailRows.rows is one list for every access.
  py::object detail_rows(const std::string& serialnumber) {
    check_serialnumber(serialnumber);
    auto rows = call([&](driver_core& c) { return c.DetailRows(serialnumber); });
    if (!rows) return py::none();
    return py::cast(
        InverterDetailRowsObject{std::move(rows->serialnumber), py::cast(std::move(rows->rows))});
  }

 private:
  // An exception of the callable is kept for the caller and breaks the download off; Ctrl-C
  // does the same (the interpreter sees signals only in Python code, which this one runs).
  static quor_inverter_driver::ProgressCallback make_callback(
      std::shared_ptr<ProgressState> state) {
    return [state](const std::string& serialnumber, std::int64_t lines) {
      py::gil_scoped_acquire gil;
      if (state->pending || !state->callable) return;
      if (!state->invoke([&] { state->callable(serialnumber, lines); })) {
        state->core->BreakDownload();
      }
    };
  }

  // Once the sink has raised, the operation's further lines are dropped.
  static quor_inverter_driver::ConsoleSink make_sink(std::shared_ptr<ProgressState> state) {
    return [state](const std::string& serialnumber, const std::string& line) {
      py::gil_scoped_acquire gil;
      if (state->pending || !state->console) return;
      state->invoke([&] { state->console(serialnumber, line); });
    };
  }

  driver_core core_;
  std::shared_ptr<ProgressState> progress_;
};

// The checks of an argument by its type, before the library sees it. Every text argument of
// driver_core is a serial number; the numbers with a range of their own (timeout, logging
// interval) are checked where they are bound.
void check_argument(const std::string& serialnumber) {
  check_serialnumber(serialnumber);
}
void check_argument(const std::optional<std::string>& serialnumber) {
  if (serialnumber) check_serialnumber(*serialnumber);
}
void check_argument(const InverterData& data) {
  check_inverter_data(data);
}
void check_argument(const std::optional<InverterData>& data) {
  if (data) check_inverter_data(*data);
}
template <class T>
void check_argument(const T& /*value*/) {}

// Binds a member of driver_core that takes the arguments `Args` by the given names.
template <class R, class... Args>
auto bound(R (driver_core::*member)(Args...)) {
  return [member](Driver& d, std::decay_t<Args>... args) {
    (check_argument(args), ...);
    return d.call([&](driver_core& c) { return (c.*member)(std::move(args)...); });
  };
}
template <class R, class... Args>
auto bound(R (driver_core::*member)(Args...) const) {
  return [member](Driver& d, std::decay_t<Args>... args) {
    (check_argument(args), ...);
    return d.call([&](driver_core& c) { return (c.*member)(std::move(args)...); });
  };
}

// A member that takes one number, held to a range by `check` first.
auto bound_checked(void (driver_core::*member)(std::int32_t), void (*check)(std::int32_t)) {
  return [member, check](Driver& d, std::int32_t value) {
    check(value);
    d.call([&](driver_core& c) { (c.*member)(value); });
  };
}

}  // namespace

void bind_driver(py::module_& m) {
  py::class_<Driver> c(
      m, "driver_core",
      "The driver for one group of inverters. Nothing raises for a failed operation: failures "
      "are returned as False, None, -1 or -1.0 and recorded in the process-wide error list "
      "(GetErrors). A setting or text the library cannot use raises ValueError instead.\n\n"
      "Calling order: construct; AddInverterToActualGroup for each inverter; Connect; then log "
      "downloads (ClearErrors, downloadData, SummaryDataDownload, "
      "DetailDataDownload) or online reads (ConnectOnline, downloadOnlineData and the readers, "
      "DisConnectOnline); Disconnect; ClearActualGroup.\n\n"
      "Every operation releases the GIL while it runs; operations of all driver objects run one "
      "at a time (a second thread waits), except BreakDownload, which ends a running download "
      "from any thread.");
  c.def(py::init<bool>(), py::arg("i_bDebug").noconvert(),
        "Creates a driver without a group; in debug mode Connect opens the error log file and "
        "Disconnect closes it.");
  c.def_static(
      "InitializeWinsock",
      [] { return run_operation([] { return driver_core::InitializeWinsock(); }); },
      "Starts the socket layer; importing the module has done so already, so this only "
      "returns True.");

  c.def("ClearActualGroup", bound(&driver_core::ClearActualGroup),
        "Closes the online connections and releases the group with all its data; settings such as "
        "the logging interval start again from their defaults.");
  c.def("Disconnect", bound(&driver_core::Disconnect),
        "Closes the error log file in debug mode; always True.");
  c.def("Connect", bound(&driver_core::Connect),
        "Opens the error log file in debug mode and checks the group by a download pass. Blocks.");
  c.def("AddInverterToActualGroup", bound(&driver_core::AddInverterToActualGroup),
        py::arg("i_idData"),
        "Adds an inverter (the first one creates the group); its InverterInformation, or None "
        "when it cannot be added (for example, its host and port are already in the group). "
        "ValueError for a text with a NUL byte, a host longer than 253 bytes, a user longer than "
        "34, user and passwd longer than 35 together, or a serial number longer than 13.");
  c.def("RemoveInverterFromGroup", bound(&driver_core::RemoveInverterFromGroup),
        py::arg("i_szSerialNumber"), "Removes the inverter with this serial number.");
  c.def("changeInverterSettings", bound(&driver_core::changeInverterSettings), py::arg("i_idData"),
        "Replaces the settings of the inverter with the same serial number; False for None or "
        "an unknown serial number. ValueError as for AddInverterToActualGroup.");
  c.def("DeleteLastInverter", bound(&driver_core::DeleteLastInverter),
        "Removes the inverter added last.");
  c.def(
      "downloadData",
      [](Driver& d) { return d.call([](driver_core& x) { return x.downloadData(); }); },
      "Downloads the whole log of every inverter (with up to two repetition passes), normalizes it "
      "and computes day yields and group sums. True when the error list is empty afterwards. "
      "Blocks.");
  c.def(
      "downloadData",
      [](Driver& d, const std::optional<DateTime>& startzeit) {
        return d.call([&](driver_core& x) { return x.downloadData(startzeit); });
      },
      py::arg("startzeit"),
      "Downloads the log rows from startzeit (naive local time) on, in one pass, then processes "
      "them as downloadData(). None records an error and returns False. Blocks.");
  c.def("ConnectOnline", bound(&driver_core::ConnectOnline),
        "Opens the online connection of every inverter. Blocks.");
  c.def("DisConnectOnline", bound(&driver_core::DisConnectOnline),
        "Closes the online connections.");
  c.def("downloadOnlineData", bound(&driver_core::downloadOnlineData),
        "Reads the online values of every inverter; failed connections are retried after a "
        "hold-off. Blocks.");
  c.def("getSummaryDataDescription", bound(&driver_core::getSummaryDataDescription),
        "The columns of the summary rows: key to DataDescription.");
  c.def("getDetailsDataDescription", bound(&driver_core::getDetailsDataDescription),
        "The columns of the detail rows: key to DataDescription.");
  c.def("getInverterInformation", bound(&driver_core::getInverterInformation),
        py::arg("i_szSerialNumber"), "What the library knows about the inverter, or None.");
  c.def("getOnlineSummaryData", bound(&driver_core::getOnlineSummaryData),
        "The group totals of the last online read as a dict of texts, or None.");
  c.def("getOnlineDetailData", bound(&driver_core::getOnlineDetailData),
        py::arg("i_szSerialNumber"),
        "The inverter's values of the last online read as a dict of texts, or None.");
  c.def("SummaryDataDownload", bound(&driver_core::SummaryDataDownload),
        "The group sum rows of the last download (list of dicts of texts), or None without a "
        "group.");
  c.def("DetailDataDownload", bound(&driver_core::DetailDataDownload), py::arg("i_szSerialNumber"),
        "The normalized rows of one inverter from the last download (list of dicts of texts), or "
        "None for None or an unknown serial number.");
  c.def("getOnlineStatus", bound(&driver_core::getOnlineStatus), py::arg("i_szSerialNumber"),
        "The inverter's status event from the last online read, or None.");
  c.def("getOnlineTotalYield", bound(&driver_core::getOnlineTotalYield),
        "The group's total energy from the last online read, or -1.");
  c.def("getOnlineDayYield", bound(&driver_core::getOnlineDayYield),
        "The group's day energy from the last online read, or -1.0.");
  c.def("EventDownload", bound(&driver_core::EventDownload),
        "The download path delivers no events: always None; status events come from "
        "getOnlineStatus.");
  c.def("GetErrors", bound(&driver_core::GetErrors),
        "The process-wide error list, oldest first, as DriverError objects.");
  c.def("ClearErrors", bound(&driver_core::ClearErrors), "Empties the error list.");
  c.def_static("DescribeError", &driver_core::DescribeError, py::arg("e"),
               "What a DriverError reports, as an ErrorDescription: its kind, host and port, and "
               "a plain line.");
  c.def("BreakDownload", &Driver::break_download,
        "Ends a running download (downloadData or Connect) early; callable from any thread and "
        "from the progress callback. The rows read so far are still processed.");
  c.def("setLoggingInterval",
        bound_checked(&driver_core::setLoggingInterval, &check_logging_interval), py::arg("li"),
        "Step of the normalized time grid in seconds (600 by default); set again after each "
        "ClearActualGroup. ValueError below 1 second.");
  c.def("getVersion", bound(&driver_core::getVersion), "The library's version text.");
  c.def("getTimeout", bound(&driver_core::getTimeout),
        "The process-wide network timeout in seconds.");
  c.def("setTimeout", bound_checked(&driver_core::setTimeout, &check_timeout),
        py::arg("i_nTimeout"),
        "Sets the process-wide network timeout in seconds (10 by default) for every operation "
        "started afterwards. ValueError outside 1 to 2147483 seconds (the longest wait the "
        "library can take).");
  c.def("getWRName", bound(&driver_core::getWRName), py::arg("i_szSerialNumber"),
        "Reads the inverter's name over a connection of its own, or None. Blocks.");
  c.def("getWRSerialnumber", bound(&driver_core::getWRSerialnumber), py::arg("i_szSerialNumber"),
        "Reads the inverter's serial number over a connection of its own, or None. Blocks.");
  c.def("getGesamtenergie", bound(&driver_core::getGesamtenergie), py::arg("i_szSerialNumber"),
        "Reads the inverter's total energy over a connection of its own, or -1. Blocks.");
  c.def("getTagesenergie", bound(&driver_core::getTagesenergie), py::arg("i_szSerialNumber"),
        "Reads the inverter's day energy over a connection of its own, or -1. Blocks.");
  c.def("SummaryRows", bound(&driver_core::SummaryRows),
        "The rows of SummaryDataDownload as a list of SummaryRow, or None in the same cases.");
  c.def("DetailRows", &Driver::detail_rows, py::arg("i_szSerialNumber"),
        "The rows of DetailDataDownload as InverterDetailRows (the serial number once, the rows "
        "as a list of DetailRow), or None in the same cases.");
  c.def("OnlineRow", bound(&driver_core::OnlineRow), py::arg("i_szSerialNumber"),
        "The values of getOnlineDetailData as an OnlineDetailRow, or None in the same cases.");
  c.def("OnlineRows", bound(&driver_core::OnlineRows),
        "OnlineRow of every inverter with valid values, in group order, as a list of "
        "InverterOnlineRow; a serial number repeated in the group is left out.");
  c.def("OnlineSummary", bound(&driver_core::OnlineSummary),
        "The values of getOnlineSummaryData as an OnlineSummaryRow, or None in the same cases.");
  c.def_static("SummaryRowColumns", &summary_row_columns,
               "The columns of SummaryRow, the time stamp first, as a list of RowColumn.");
  c.def_static("DetailRowColumns", &detail_row_columns,
               "The columns of DetailRow (the serial number as a Text column), as a list of "
               "RowColumn.");
  c.def_static("OnlineRowColumns", &online_row_columns,
               "The columns of OnlineDetailRow (the serial number as a Text column), as a list of "
               "RowColumn.");
  c.def_static("OnlineSummaryColumns", &online_summary_columns,
               "The columns of OnlineSummaryRow, as a list of RowColumn.");
  c.def_static("FormatColumnValue", &driver_core::FormatColumnValue, py::arg("form"),
               py::arg("value"),
               "The text the tables write for a column's value (RowColumn.value of a typed row): "
               "Real with 6 significant digits, Integer and Flag in decimal, Time as the local "
               "time '%Y-%m-%d %H:%M:%S'; '' for Text.");
  c.def_static("ColumnValueAsWritten", &driver_core::ColumnValueAsWritten, py::arg("form"),
               py::arg("value"),
               "The number the text of FormatColumnValue reads back as: for Real the value "
               "rounded to 6 significant digits, for Integer truncated, for Flag 0 or 1.");
  c.def("setConsoleSink", &Driver::set_console_sink, py::arg("sink"),
        "sink(serialnumber: str, line: str) receives the console lines of the online side "
        "('Try to connect ...', 'Connected ...', ...) one by one, without the line end, instead "
        "of standard output; None restores standard output. An exception it raises is raised "
        "again by the operation that printed the line. Kept across ClearActualGroup.");
  c.def("setProgressCallback", &Driver::set_progress_callback, py::arg("callback"),
        "callback(serialnumber: str, lines: int) is called during a download after every line an "
        "inverter delivered; None switches it off. An exception it raises breaks the download off "
        "and is raised again by the operation that ran it. Kept across ClearActualGroup.");
}

}  // namespace quor_python
