/*
 * Manages one group of inverters for a host program through a single engine object, dl, and
 * carries settings, errors and column formats across the boundary. The engine comes into being
 * with the first added inverter and goes with ClearActualGroup; calls that need it and find none
 * return false or no value, or do nothing. Host texts become the library's byte strings before a
 * search or a store, and library texts are turned back on the way out. Callbacks are kept in this
 * object as well as in the engine, while the timeout is shared by the process.
 */
#include "quor_inverter_driver/driver_core.h"

#include "base/text_format.h"
#include "base/version.h"
#include "connection/connection.h"
#include "download/do_download.h"
#include "error_list/error_list.h"
#include "error_list/report_sites.h"
#include "quor_inverter_driver/host_boundary.h"
#include "quor_inverter_driver/process_state.h"
#include "quor_inverter_driver/result_columns.h"

namespace quor_inverter_driver {
namespace {

// References into the table of report sites, resolved at compile time. report_error takes such an
// entry to tell where an error arose.
constexpr const ReportSite& kAddExists = site_of(Site::kAddExists);
constexpr const ReportSite& kChangeMissing = site_of(Site::kChangeMissing);
constexpr const ReportSite& kChangeTaken = site_of(Site::kChangeTaken);

// The table's kinds are the public ones, name for name.
#define QUOR_SAME_KIND(name) \
  static_assert(static_cast<int>(SiteKind::name) == static_cast<int>(ErrorKind::name), #name)
// DescribeError casts a SiteKind straight to an ErrorKind, which is right only while both
// enumerations give a name the same number. A kind added to both needs its line here, or a
// differing number goes unnoticed.
QUOR_SAME_KIND(Other);
QUOR_SAME_KIND(HostNotFound);
QUOR_SAME_KIND(CouldNotConnect);
QUOR_SAME_KIND(SendFailed);
QUOR_SAME_KIND(LineTooLong);
QUOR_SAME_KIND(ConnectionBroken);
QUOR_SAME_KIND(WaitFailed);
QUOR_SAME_KIND(OnlineTimedOut);
QUOR_SAME_KIND(OnlineWaitFailed);
QUOR_SAME_KIND(OnlineSendFailed);
QUOR_SAME_KIND(OnlineAnswerIncomplete);
QUOR_SAME_KIND(WrongCredentials);
QUOR_SAME_KIND(NoLogFile);
QUOR_SAME_KIND(RequestRefused);
QUOR_SAME_KIND(NoStatusLine);
QUOR_SAME_KIND(AnswerIncomplete);
QUOR_SAME_KIND(DuplicateAddress);
QUOR_SAME_KIND(NotStarted);
QUOR_SAME_KIND(AlreadyConnected);
QUOR_SAME_KIND(CredentialsTooLong);
QUOR_SAME_KIND(NotConnected);
QUOR_SAME_KIND(NoDownloads);
QUOR_SAME_KIND(AnswerTooLong);
QUOR_SAME_KIND(InverterNotFound);
QUOR_SAME_KIND(NoStartTime);
#undef QUOR_SAME_KIND

}  // namespace

bool driver_core::InitializeWinsock() {
  return Connection::WinsockStartup();
}

driver_core::driver_core(bool i_bDebug) : m_bDebug(i_bDebug) {}
driver_core::~driver_core() = default;
// A move hands over the engine pointer and leaves the engine where it is. The progress callback
// installed in the engine holds the engine's address, so it stays valid.
driver_core::driver_core(driver_core&&) noexcept = default;
driver_core& driver_core::operator=(driver_core&&) noexcept = default;

// Drops the engine with its inverters. progress_ and console_ stay, and the next
// AddInverterToActualGroup installs them in the new engine.
void driver_core::ClearActualGroup() {
  dl.reset();
}

// Closes the error log only; dl and the inverters in it are left as they are.
bool driver_core::Disconnect() {
  return CloseErrorLog(m_bDebug);
}

bool driver_core::Connect() {
  // Comes before the engine check, so the log is created even when there is no group and the call
  // returns false.
  CreateErrorLog(m_bDebug);
  if (!dl) return false;
  return dl->Connect(CONNECT_TIMEOUT);
}

// Adds an inverter unless the same host and both ports are already in the group. Nothing is stored
// for a duplicate: the error goes to the list and the caller gets no value.
std::optional<InverterInformation> driver_core::AddInverterToActualGroup(
    const InverterData& i_idData) {
  if (!dl) {
    dl = std::make_unique<DoDownload>();
    // A callback may have been set before there was an engine, so a new engine gets the kept ones
    // here.
    if (progress_) install_progress(*dl, progress_);
    if (console_) install_console(*dl, console_);
  }
  const std::string host = mk_cpp_string(i_idData.host);
  if (dl->findWR(host, i_idData.http_port, i_idData.online_port) != -1) {
    report_error(kAddExists, "::inverteralreadyexists", host_text(host, i_idData.http_port), "0");
    return std::nullopt;
  }
  dl->addWR(host, i_idData.http_port, i_idData.online_port, i_idData.addr,
            mk_cpp_string(i_idData.serialnumber), mk_cpp_string(i_idData.user),
            mk_cpp_string(i_idData.passwd), CONNECT_TIMEOUT);

  // The engine fills all these, but only address and iv_time are used below; the other fields of
  // the result repeat the caller's own UTF-8 texts and ports.
  std::string stored_host, serialno, name, man_code, hw_version, sw_version, group_id;
  std::uint16_t http_port = 0, online_port = 0;
  std::uint8_t address = 0;
  std::int64_t iv_time = 0;
  dl->get_inverter_data(dl->findWR(host, i_idData.http_port, i_idData.online_port), stored_host,
                        http_port, online_port, serialno, address, name, man_code, hw_version,
                        sw_version, group_id, iv_time);

  InverterInformation info;
  info.m_szHost = i_idData.host;
  info.m_nDownloadPort = i_idData.http_port;
  info.m_nOnlinePort = i_idData.online_port;
  info.m_szSerialNumber = i_idData.serialnumber;
  info.m_nAddress = static_cast<std::int16_t>(address);
  info.m_szName = i_idData.name;
  info.m_szGroupID = i_idData.real_serialnumber;
  info.timestamp = to_host_datetime(iv_time);
  return info;
}

// Finds the inverter by its serial number and gives it the address and credentials passed in. The
// serial number is the key and is not changed.
bool driver_core::changeInverterSettings(const std::optional<InverterData>& i_idData) {
  if (!i_idData || !dl) return false;
  const std::string host = mk_cpp_string(i_idData->host);
  const std::int32_t a = dl->findWR(host, i_idData->http_port, i_idData->online_port);
  const std::int32_t b = dl->findWR(mk_cpp_string(i_idData->serialnumber));
  const std::string where = host_text(host, i_idData->http_port);
  if (b == -1) {
    report_error(kChangeMissing, "::inverterdontexists", where, "0");
    return false;
  }
  // The new address may be free or may already belong to this same inverter, as when only the
  // password changes. With b = 2, a = -1 and a = 2 go on, while a = 0 means that another inverter
  // holds the address.
  if (a != -1 && a != b) {
    report_error(kChangeTaken, "::inverteralreadyexists", where, "0");
    return false;
  }
  dl->changeWR(b, host, i_idData->http_port, i_idData->online_port, mk_cpp_string(i_idData->user),
               mk_cpp_string(i_idData->passwd));
  return true;
}

bool driver_core::RemoveInverterFromGroup(const std::string& i_szSerialNumber) {
  if (i_szSerialNumber.empty() || !dl) return false;
  const std::string serial = mk_cpp_string(i_szSerialNumber);
  // An unconvertible serial number converts to the empty text; it must not remove the inverter
  // that was added without one.
  if (serial.empty()) return false;
  const std::int32_t pos = dl->findWR(serial);
  if (pos == -1) return false;
  // The record owns its online connection; removing it closes that connection.
  dl->deleteWR(pos);
  return true;
}

void driver_core::DeleteLastInverter() {
  if (dl) dl->deleteLastWR();
}

// Takes its values from the engine's record, so host and serial number are converted back to
// UTF-8, where AddInverterToActualGroup repeats the caller's texts.
std::optional<InverterInformation> driver_core::getInverterInformation(
    const std::string& i_szSerialNumber) {
  if (!dl) return std::nullopt;
  std::string host, serialno, name, man_code, hw_version, sw_version, group_id;
  std::uint16_t http_port = 0, online_port = 0;
  std::uint8_t address = 0;
  std::int64_t iv_time = 0;
  if (!dl->get_inverter_data(dl->findWR(mk_cpp_string(i_szSerialNumber)), host, http_port,
                             online_port, serialno, address, name, man_code, hw_version, sw_version,
                             group_id, iv_time)) {
    return std::nullopt;
  }
  InverterInformation info;
  info.m_szHost = mk_dotnet_string(host);
  info.m_nDownloadPort = http_port;
  info.m_nOnlinePort = online_port;
  info.m_szSerialNumber = mk_dotnet_string(serialno);
  info.m_nAddress = static_cast<std::int16_t>(address);
  info.timestamp = to_host_datetime(iv_time);
  return info;
}

DescriptionTable driver_core::getSummaryDataDescription() const {
  return summary_description();
}

DescriptionTable driver_core::getDetailsDataDescription() const {
  return detail_description();
}

std::string driver_core::FormatColumnValue(ColumnForm form, double value) {
  std::string text;
  AppendColumnValue(text, form, value);
  return text;
}

// Appends to `out` without clearing it, so a caller can build a whole line in one string. A text
// column adds nothing, because a double cannot carry its text.
void driver_core::AppendColumnValue(std::string& out, ColumnForm form, double value) {
  switch (form) {
    case ColumnForm::Time:
      append_timestamp(out, whole_number(value));
      return;
    case ColumnForm::Real:
      append_real(out, value);
      return;
    case ColumnForm::Integer:
      append_int(out, whole_number(value));
      return;
    case ColumnForm::Flag:
      out += value != 0.0 ? '1' : '0';
      return;
    case ColumnForm::Text:
      return;
  }
}

void driver_core::AppendLocalTime(std::string& out, const LocalTime& t) {
  append_calendar_time(out, t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Gives the number that the text from AppendColumnValue stands for, using the same whole_number
// and the same flag rule. Time and text columns return the value unchanged.
double driver_core::ColumnValueAsWritten(ColumnForm form, double value) {
  switch (form) {
    case ColumnForm::Real:
      return real_as_written(value);
    case ColumnForm::Integer:
      return static_cast<double>(whole_number(value));
    case ColumnForm::Flag:
      return value != 0.0 ? 1.0 : 0.0;
    case ColumnForm::Time:
    case ColumnForm::Text:
      break;
  }
  return value;
}

std::span<const RowColumn<SummaryRow>> driver_core::SummaryRowColumns() {
  return summary_row_columns();
}
std::span<const RowColumn<DetailRow>> driver_core::DetailRowColumns() {
  return detail_row_columns();
}
std::span<const RowColumn<OnlineDetailRow>> driver_core::OnlineRowColumns() {
  return online_row_columns();
}
std::span<const RowColumn<OnlineSummaryRow>> driver_core::OnlineSummaryColumns() {
  return online_summary_row_columns();
}

std::optional<std::vector<Event>> driver_core::EventDownload() {
  return std::nullopt;
}

// Converts message and host to UTF-8 for the caller; file, line and function are passed on as
// stored. The list stays filled until ClearErrors.
std::vector<DriverError> driver_core::GetErrors() {
  std::vector<DriverError> out;
  out.reserve(get_errors().size());
  for (const TreiberFehler& e : get_errors()) {
    out.push_back(DriverError{mk_dotnet_string(e.beschreibung), e.file, e.line,
                              mk_dotnet_string(e.host), e.fun});
  }
  return out;
}

void driver_core::ClearErrors() {
  clear_errors();
}

ErrorDescription driver_core::DescribeError(const DriverError& e) {
  // The rules look at ASCII parts only, so the entry's UTF-8 texts are read as they are.
  ReportDescription report = describe_report(e.codefile, e.code_fun, e.codezeile, e.message);
  ErrorDescription out;
  out.kind = static_cast<ErrorKind>(report.kind);
  out.plain = std::move(report.plain);
  // The host entry is one text of the kind host_text builds for report_error; it is split again
  // into host and port.
  const HostTextParts where = split_host_text(e.host);
  out.host = where.host;
  out.port = where.port;
  return out;
}

// Goes straight to the engine and is not remembered here. downloadData stops repeating its passes
// once lade returns false.
void driver_core::BreakDownload() {
  if (dl) dl->BreakDownload();
}

// The interval is kept in the engine alone, unlike the callbacks: set it after the first inverter
// is added, and again after ClearActualGroup.
void driver_core::setLoggingInterval(std::int32_t li) {
  if (dl) dl->setLoggingInterval(li);
}

std::string driver_core::getVersion() const {
  return kVersion;
}
std::int32_t driver_core::getTimeout() const {
  return CONNECT_TIMEOUT;
}
// Changes the value for every driver_core object in the process. Network calls read it when they
// start, whereas addWR was handed the value in force when the inverter was added.
void driver_core::setTimeout(std::int32_t i_nTimeout) {
  CONNECT_TIMEOUT = i_nTimeout;
}

void driver_core::setProgressCallback(ProgressCallback callback) {
  progress_ = std::move(callback);
  // Installs from progress_, since `callback` has been moved from. An empty callback removes the
  // engine's report.
  if (dl) install_progress(*dl, progress_);
}

// Kept for later engines in the same way as the progress callback; an empty sink sends the engine
// back to standard output.
void driver_core::setConsoleSink(ConsoleSink sink) {
  console_ = std::move(sink);
  if (dl) install_console(*dl, console_);
}

}  // namespace quor_inverter_driver
