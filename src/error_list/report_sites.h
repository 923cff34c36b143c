#ifndef QUOR_ERROR_LIST_REPORT_SITES_H_
#define QUOR_ERROR_LIST_REPORT_SITES_H_

// Every place of the library that reports into the driver error list, in one table: its
// constants (codefile, code_fun, codezeile, which are part of the interface and never change),
// what kind of failure it is and how a host words it plainly. The reporting code takes its
// constants from here, and driver_core::DescribeError reads an entry back through the same table,
// so a host never needs to know a line number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error_list/error_list.h"

namespace quor_inverter_driver {

// The kinds of failure, in the order and with the names of the public ErrorKind (records.h);
// the facade checks that both agree.
enum class SiteKind : std::uint8_t {
  Other,
  HostNotFound,
  CouldNotConnect,
  SendFailed,
  LineTooLong,
  ConnectionBroken,
  WaitFailed,
  OnlineTimedOut,
  OnlineWaitFailed,
  OnlineSendFailed,
  OnlineAnswerIncomplete,
  WrongCredentials,
  NoLogFile,
  RequestRefused,
  NoStatusLine,
  AnswerIncomplete,
  DuplicateAddress,
  NotStarted,
  AlreadyConnected,
  CredentialsTooLong,
  NotConnected,
  NoDownloads,
  AnswerTooLong,
  InverterNotFound,
  NoStartTime,
};

// How the plain text of a site is worded.
enum class Wording : std::uint8_t {
  kFixed,          // the site's own text
  kConnectReason,  // "could not connect", with the reason when the message names one
  kHttpStatus,     // kind and text by the code of the status line in the message
  kMessage,        // the message without its line end and trailing blanks
};

// The reporting sites, one name each.
enum class Site : std::uint8_t {
  kConnectNotStarted,
  kConnectAlreadyConnected,
  kResolveFailed,
  kConnectFailed,
  kEncodeFailed,
  kRequestSendFailed,
  kOneDownloadNotStarted,
  kAddDownloadNotStarted,
  kAddDownloadNotConnected,
  kNoConnection,
  kLineTooLongAtEnd,
  kLineTooLong,
  kLineTooLongAtClose,
  kWaitFailed,
  kRecvFailed,
  kOnlineSelectFailed,
  kOnlineSelectTimeout,
  kNameSend,
  kNameRecv,
  kSerialSend,
  kSerialRecv,
  kStatusSend,
  kStatusRecv,
  kTotalSend,
  kTotalRecv,
  kDaySend,
  kDayRecv,
  kSslSend,
  kSslRecv,
  kBadStatus,
  kNoStatus,
  kAnswerIncomplete,
  kAnswerTooLong,
  kAnswerSilent,
  kAddExists,
  kChangeMissing,
  kChangeTaken,
  kNoStartTime,
};

struct SiteEntry {
  Site id;
  ReportSite site;
  SiteKind kind;
  Wording wording;
  const char* plain;  // for kFixed; nullptr otherwise
  // Part of the message that tells this entry from another one with the same constants (the
  // download pass reports two failures of its own at line 0); nullptr when the constants suffice.
  const char* mark;
};

namespace report_sites_detail {

inline constexpr const char* kConnection = "connection";
inline constexpr const char* kDownload = "download";
inline constexpr const char* kFacade = "quor_inverter_driver";
inline constexpr const char* kConnect = "Connection::connect";
inline constexpr const char* kStartDownload = "HttpConnection::startDownload";
inline constexpr const char* kAddDownload = "HttpDownloadGroup::addDownload";
inline constexpr const char* kNextLine = "HttpDownloadGroup::getNextLine";
inline constexpr const char* kWait = "MomentConnection::wait_for_answer_with_timeout";
inline constexpr const char* kName = "MomentConnection::getWRName";
inline constexpr const char* kSerial = "MomentConnection::getWRSerialnumber";
inline constexpr const char* kStatus = "MomentConnection::getStatus";
inline constexpr const char* kTotal = "MomentConnection::getGesamtenergie";
inline constexpr const char* kDay = "MomentConnection::getTagesenergie";
inline constexpr const char* kSsl = "MomentConnection::getSSL";
inline constexpr const char* kLade = "DoDownload::lade";
inline constexpr const char* kAdd = "quor_inverter_driver::driver_core::AddInverterToActualGroup";
inline constexpr const char* kChange = "quor_inverter_driver::driver_core::changeInverterSettings";
inline constexpr const char* kDownloadData = "quor_inverter_driver::driver_core::downloadData";

inline constexpr const char* kNotStarted = "network not started (call InitializeWinsock first)";
inline constexpr const char* kLineTooLong = "line longer than 4095 bytes";
inline constexpr const char* kOnlineSend = "could not send an online request";
inline constexpr const char* kOnlineRecv = "no complete answer to an online request";
inline constexpr const char* kDuplicate =
    "duplicate address (another inverter of the group has the same host and port)";

using K = SiteKind;
using W = Wording;

inline constexpr SiteEntry kTable[] = {
    {Site::kConnectNotStarted,
     {kConnection, kConnect, 139},
     K::NotStarted,
     W::kFixed,
     kNotStarted,
     nullptr},
    {Site::kConnectAlreadyConnected,
     {kConnection, kConnect, 144},
     K::AlreadyConnected,
     W::kFixed,
     "the connection is already open",
     nullptr},
    {Site::kResolveFailed,
     {kConnection, kConnect, 153},
     K::HostNotFound,
     W::kFixed,
     "host name not found",
     nullptr},
    {Site::kConnectFailed,
     {kConnection, kConnect, 167},
     K::CouldNotConnect,
     W::kConnectReason,
     nullptr,
     nullptr},
    {Site::kEncodeFailed,
     {kConnection, kStartDownload, 226},
     K::CredentialsTooLong,
     W::kFixed,
     "user name and password too long for the log request",
     nullptr},
    {Site::kRequestSendFailed,
     {kConnection, kStartDownload, 262},
     K::SendFailed,
     W::kFixed,
     "could not send the log request",
     nullptr},
    {Site::kOneDownloadNotStarted,
     {kConnection, "HttpConnection::oneDownload", 274},
     K::NotStarted,
     W::kFixed,
     kNotStarted,
     nullptr},
    {Site::kAddDownloadNotStarted,
     {kConnection, kAddDownload, 665},
     K::NotStarted,
     W::kFixed,
     kNotStarted,
     nullptr},
    {Site::kAddDownloadNotConnected,
     {kConnection, kAddDownload, 687},
     K::NotConnected,
     W::kFixed,
     "the connection is not open",
     nullptr},
    {Site::kNoConnection,
     {kConnection, kNextLine, 823},
     K::NoDownloads,
     W::kFixed,
     "no download to read from",
     nullptr},
    {Site::kLineTooLongAtEnd,
     {kConnection, kNextLine, 848},
     K::LineTooLong,
     W::kFixed,
     kLineTooLong,
     nullptr},
    {Site::kLineTooLong,
     {kConnection, kNextLine, 857},
     K::LineTooLong,
     W::kFixed,
     kLineTooLong,
     nullptr},
    {Site::kLineTooLongAtClose,
     {kConnection, kNextLine, 988},
     K::LineTooLong,
     W::kFixed,
     kLineTooLong,
     nullptr},
    {Site::kWaitFailed,
     {kConnection, kNextLine, 957},
     K::WaitFailed,
     W::kFixed,
     "waiting for the answers failed",
     nullptr},
    {Site::kRecvFailed,
     {kConnection, kNextLine, 975},
     K::ConnectionBroken,
     W::kFixed,
     "connection broken while reading the answer",
     nullptr},
    {Site::kOnlineSelectFailed,
     {kConnection, kWait, 357},
     K::OnlineWaitFailed,
     W::kFixed,
     "waiting for an online answer failed",
     nullptr},
    {Site::kOnlineSelectTimeout,
     {kConnection, kWait, 361},
     K::OnlineTimedOut,
     W::kFixed,
     "online request timed out",
     nullptr},
    {Site::kNameSend,
     {kConnection, kName, 376},
     K::OnlineSendFailed,
     W::kFixed,
     kOnlineSend,
     nullptr},
    {Site::kNameRecv,
     {kConnection, kName, 388},
     K::OnlineAnswerIncomplete,
     W::kFixed,
     kOnlineRecv,
     nullptr},
    {Site::kSerialSend,
     {kConnection, kSerial, 405},
     K::OnlineSendFailed,
     W::kFixed,
     kOnlineSend,
     nullptr},
    {Site::kSerialRecv,
     {kConnection, kSerial, 417},
     K::OnlineAnswerIncomplete,
     W::kFixed,
     kOnlineRecv,
     nullptr},
    {Site::kStatusSend,
     {kConnection, kStatus, 448},
     K::OnlineSendFailed,
     W::kFixed,
     kOnlineSend,
     nullptr},
    {Site::kStatusRecv,
     {kConnection, kStatus, 461},
     K::OnlineAnswerIncomplete,
     W::kFixed,
     kOnlineRecv,
     nullptr},
    {Site::kTotalSend,
     {kConnection, kTotal, 479},
     K::OnlineSendFailed,
     W::kFixed,
     kOnlineSend,
     nullptr},
    {Site::kTotalRecv,
     {kConnection, kTotal, 490},
     K::OnlineAnswerIncomplete,
     W::kFixed,
     kOnlineRecv,
     nullptr},
    {Site::kDaySend,
     {kConnection, kDay, 506},
     K::OnlineSendFailed,
     W::kFixed,
     kOnlineSend,
     nullptr},
    {Site::kDayRecv,
     {kConnection, kDay, 517},
     K::OnlineAnswerIncomplete,
     W::kFixed,
     kOnlineRecv,
     nullptr},
    {Site::kSslSend,
     {kConnection, kSsl, 546},
     K::OnlineSendFailed,
     W::kFixed,
     kOnlineSend,
     nullptr},
    {Site::kSslRecv,
     {kConnection, kSsl, 574},
     K::OnlineAnswerIncomplete,
     W::kFixed,
     kOnlineRecv,
     nullptr},
    // The kind follows the status code: WrongCredentials, NoLogFile or RequestRefused.
    {Site::kBadStatus,
     {kDownload, kLade, 457},
     K::RequestRefused,
     W::kHttpStatus,
     nullptr,
     nullptr},
    {Site::kNoStatus,
     {kDownload, kLade, 464},
     K::NoStatusLine,
     W::kFixed,
     "answer without an HTTP status line",
     nullptr},
    // Line 0: reports of the download pass without a numbered site of their own.
    {Site::kAnswerIncomplete,
     {kDownload, kLade, 0},
     K::AnswerIncomplete,
     W::kFixed,
     "answer ended before the log data",
     "answer incomplete"},
    {Site::kAnswerTooLong,
     {kDownload, kLade, 0},
     K::AnswerTooLong,
     W::kMessage,
     nullptr,
     "answer too long"},
    {Site::kAnswerSilent,
     {kDownload, kLade, 0},
     K::AnswerIncomplete,
     W::kFixed,
     "answer stopped in the log data (it went silent)",
     "answer silent"},
    {Site::kAddExists, {kFacade, kAdd, 203}, K::DuplicateAddress, W::kFixed, kDuplicate, nullptr},
    {Site::kChangeMissing,
     {kFacade, kChange, 85},
     K::InverterNotFound,
     W::kFixed,
     "no inverter of the group has this serial number",
     nullptr},
    {Site::kChangeTaken,
     {kFacade, kChange, 91},
     K::DuplicateAddress,
     W::kFixed,
     kDuplicate,
     nullptr},
    {Site::kNoStartTime,
     {kFacade, kDownloadData, 270},
     K::NoStartTime,
     W::kFixed,
     "no start time given",
     nullptr},
};

// Row i of the table is the site with the number i, so that site_of is a plain index.
constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<std::size_t>(kTable[i].id) != i) return false;
  }
  return true;
}
static_assert(rows_in_order(), "the rows of kTable must follow the order of Site");
static_assert(std::size(kTable) == static_cast<std::size_t>(Site::kNoStartTime) + 1,
              "every Site needs a row in kTable");

}  // namespace report_sites_detail

// The constants a site reports with.
constexpr const ReportSite& site_of(Site id) {
  return report_sites_detail::kTable[static_cast<std::size_t>(id)].site;
}

// The whole table, in the order of Site.
constexpr std::span<const SiteEntry> report_sites() {
  return report_sites_detail::kTable;
}

// What an entry of the error list is, read from its constants and message. An entry of no site
// in the table is Other, worded by its message. Works on any ASCII-compatible text (the host's
// UTF-8 or the list's Windows-1252): the rules only look at ASCII parts of the message.
struct ReportDescription {
  SiteKind kind = SiteKind::Other;
  std::string plain;
};
ReportDescription describe_report(std::string_view file, std::string_view fun, std::int32_t line,
                                  std::string_view message);

}  // namespace quor_inverter_driver

#endif  // QUOR_ERROR_LIST_REPORT_SITES_H_
