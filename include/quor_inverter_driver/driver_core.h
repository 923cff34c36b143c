#ifndef QUOR_INVERTER_DRIVER_DRIVER_CORE_H_
#define QUOR_INVERTER_DRIVER_DRIVER_CORE_H_

// The one header a host includes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quor_inverter_driver/export.h"
#include "quor_inverter_driver/records.h"
#include "quor_inverter_driver/result_rows.h"

namespace quor_inverter_driver {

class DoDownload;

// Called during a log download after every line an inverter delivered: the inverter's serial
// number and the number of lines it has delivered in the running pass.
using ProgressCallback = std::function<void(const std::string& serialnumber, std::int64_t lines)>;

// Receives the console lines of the online side ("Try to connect ", "Connected ", "Disconnected ",
// "Time: ", "Total yield: ", "Day yield: " with what follows), one call per line, without the
// line end, with the serial number of the inverter the line belongs to. Runs on the thread of
// the operation that prints the line.
using ConsoleSink = std::function<void(const std::string& serialnumber, const std::string& line)>;

// The driver for one group of inverters. Nothing throws: failures are returned as false, an empty
// optional, -1 or -1.0, and recorded in the process-wide error list (GetErrors).
//
// Calling order: InitializeWinsock once; construct; AddInverterToActualGroup for each inverter;
// Connect; then log downloads (ClearErrors, downloadData, SummaryDataDownload, DetailDataDownload)
// or online reads (ConnectOnline, downloadOnlineData and the readers, DisConnectOnline);
// Disconnect; ClearActualGroup. One operation at a time, also across objects; only BreakDownload
// may be called from a second thread while downloadData or Connect runs.
class QUOR_INVERTER_DRIVER_API driver_core {
 public:
  static bool InitializeWinsock();

  explicit driver_core(bool i_bDebug);
  // Closes the group's online connections and releases the engine.
  ~driver_core();
  driver_core(const driver_core&) = delete;
  driver_core& operator=(const driver_core&) = delete;
  driver_core(driver_core&&) noexcept;
  driver_core& operator=(driver_core&&) noexcept;

  void ClearActualGroup();
  bool Disconnect();
  bool Connect();
  std::optional<InverterInformation> AddInverterToActualGroup(const InverterData& i_idData);
  bool RemoveInverterFromGroup(const std::string& i_szSerialNumber);
  bool changeInverterSettings(const std::optional<InverterData>& i_idData);
  void DeleteLastInverter();
  bool downloadData();
  bool downloadData(const std::optional<DateTime>& startzeit);
  bool ConnectOnline();
  bool DisConnectOnline();
  bool downloadOnlineData();
  DescriptionTable getSummaryDataDescription() const;
  DescriptionTable getDetailsDataDescription() const;
  std::optional<InverterInformation> getInverterInformation(const std::string& i_szSerialNumber);
  std::optional<Table> getOnlineSummaryData();
  std::optional<Table> getOnlineDetailData(const std::string& i_szSerialNumber);
  std::optional<std::vector<Table>> SummaryDataDownload();
  std::optional<std::vector<Table>> DetailDataDownload(
      const std::optional<std::string>& i_szSerialNumber);
  std::optional<Event> getOnlineStatus(const std::string& i_szSerialNumber);
  std::int32_t getOnlineTotalYield();
  double getOnlineDayYield();
  // The download path delivers no events: always empty.
  std::optional<std::vector<Event>> EventDownload();
  std::vector<DriverError> GetErrors();
  void ClearErrors();
  // What an entry of GetErrors reports, with its host and port and a plain text. Looks only at
  // the entry; the error list is not touched.
  static ErrorDescription DescribeError(const DriverError& e);
  void BreakDownload();
  void setLoggingInterval(std::int32_t li);
  std::string getVersion() const;
  std::int32_t getTimeout() const;
  void setTimeout(std::int32_t i_nTimeout);
  std::optional<std::string> getWRName(const std::string& i_szSerialNumber);
  std::optional<std::string> getWRSerialnumber(const std::string& i_szSerialNumber);
  std::int32_t getGesamtenergie(const std::string& i_szSerialNumber);
  std::int32_t getTagesenergie(const std::string& i_szSerialNumber);

  // The rows of SummaryDataDownload, DetailDataDownload, getOnlineDetailData and
  // getOnlineSummaryData as numbers (result_rows.h), with the same rows and none in the same
  // cases. No text per value: a time stamp is the number of seconds plus its local time, and the
  // serial number is given once for the rows it belongs to.
  std::optional<std::vector<SummaryRow>> SummaryRows();
  std::optional<InverterDetailRows> DetailRows(const std::string& i_szSerialNumber);
  // Whether the last log download read this inverter's log to its end, so that its rows are all
  // the log had: false when a break (BreakDownload), an error or a close in the middle of a line
  // cut the answer, or none came. nullopt for a serial number not in the group.
  std::optional<bool> LogReadToEnd(const std::string& i_szSerialNumber);
  std::optional<OnlineDetailRow> OnlineRow(const std::string& i_szSerialNumber);
  // OnlineRow of every inverter that has valid values, in group order. An inverter whose serial
  // number an earlier one of the group also has is left out, as the serial-number readers never
  // reach it either.
  std::vector<InverterOnlineRow> OnlineRows();
  std::optional<OnlineSummaryRow> OnlineSummary();
  // How the online side stands with the inverter: connection, hold-off, failure counters.
  std::optional<OnlineLink> OnlineLinkState(const std::string& i_szSerialNumber);
  // The columns of each kind of typed row.
  static std::span<const RowColumn<SummaryRow>> SummaryRowColumns();
  static std::span<const RowColumn<DetailRow>> DetailRowColumns();
  static std::span<const RowColumn<OnlineDetailRow>> OnlineRowColumns();
  static std::span<const RowColumn<OnlineSummaryRow>> OnlineSummaryColumns();
  // The text the tables write for a column's value (RowColumn::value of a typed row): for Real
  // six significant digits in the general notation with exponents of at least three digits, for
  // Integer and Flag the decimal number, for Time the local time "%Y-%m-%d %H:%M:%S"; empty for
  // Text. So a host can write the typed rows exactly as the tables read.
  static std::string FormatColumnValue(ColumnForm form, double value);
  // FormatColumnValue appended to `out`, without a text of its own: for writing many values.
  // For Time, `value` is the time stamp in seconds.
  static void AppendColumnValue(std::string& out, ColumnForm form, double value);
  // Appends local calendar fields as "%Y-%m-%d %H:%M:%S" (the year as a plain decimal number,
  // as the tables write it): the Time text of a typed row's `local`.
  static void AppendLocalTime(std::string& out, const LocalTime& t);
  // The number the text of FormatColumnValue reads back as (strtod of the text): for Real the
  // value rounded to its six significant digits, for Integer the whole seconds or units as
  // written, for Flag 0 or 1; the value itself for Time and Text.
  static double ColumnValueAsWritten(ColumnForm form, double value);

  // Optional: reports download progress per inverter. An empty callback switches it off. It is
  // kept across ClearActualGroup.
  void setProgressCallback(ProgressCallback callback);
  // Optional: where the console lines go instead of standard output (the default). An empty sink
  // restores standard output. It is kept across ClearActualGroup.
  void setConsoleSink(ConsoleSink sink);

 private:
  bool m_bDebug;
  std::unique_ptr<DoDownload> dl;
  ProgressCallback progress_;
  ConsoleSink console_;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_INVERTER_DRIVER_DRIVER_CORE_H_
