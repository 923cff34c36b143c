#ifndef QUOR_INVERTER_DRIVER_RECORDS_H_
#define QUOR_INVERTER_DRIVER_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The plain records that cross the library's interface. Texts are UTF-8.
namespace quor_inverter_driver {

enum class DateTimeKind { Unspecified = 0, Utc = 1, Local = 2 };

// A calendar date and time. Values handed out carry the local calendar fields of the stored time
// and the kind Utc; values handed in are read as local calendar time, whatever their kind.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  DateTimeKind kind = DateTimeKind::Unspecified;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// One result row: column key to value text.
using Table = std::map<std::string, std::string>;

// One inverter as the host configures it.
struct InverterData {
  std::string host;
  std::uint16_t http_port = 0;
  std::uint16_t online_port = 0;
  std::uint8_t addr = 0;
  std::string user;
  std::string passwd;
  std::string serialnumber;
  std::string real_serialnumber;  // echoed as m_szGroupID by AddInverterToActualGroup
  std::string name;               // echoed as m_szName by AddInverterToActualGroup
};

// One inverter as the library reports it.
struct InverterInformation {
  std::string m_szHost;
  std::uint16_t m_nDownloadPort = 0;
  std::uint16_t m_nOnlinePort = 0;
  std::int16_t m_nAddress = 0;
  std::string m_szSerialNumber;
  std::string m_szManufactureCode;
  std::string m_szHardwareVersion;
  std::string m_szSoftwareVersion;
  std::string m_szGroupID;
  std::string m_szName;
  std::optional<DateTime> timestamp;
};

// The description of one result column.
struct DataDescription {
  char m_cDataType = 0;
  std::string m_szUnit;
  std::int32_t m_nDataSize = 0;
  double m_dDataPrecision = 0.0;
  std::int32_t m_nPosition = 0;
};

using DescriptionTable = std::map<std::string, DataDescription>;

// One status event of an inverter.
struct Event {
  std::optional<DateTime> m_dtTimeStamp;
  std::string m_szEventType;  // "FAIL" or "INFO"
  std::string m_szEvent;
  std::string m_szStoercode;
};

// One entry of the driver error list.
struct DriverError {
  std::string message;
  std::string codefile;
  std::int32_t codezeile = 0;
  std::string host;
  std::string code_fun;
};

// What an entry of the error list reports (driver_core::DescribeError). New kinds are added at
// the end.
enum class ErrorKind {
  Other,                   // an entry the library does not classify
  HostNotFound,            // the inverter's host name did not resolve
  CouldNotConnect,         // the TCP connect failed
  SendFailed,              // the log request was not sent
  LineTooLong,             // a line of the log answer is longer than 4095 bytes
  ConnectionBroken,        // receiving the log answer failed
  WaitFailed,              // waiting for the log answers failed
  OnlineTimedOut,          // no online answer in time
  OnlineWaitFailed,        // waiting for an online answer failed
  OnlineSendFailed,        // an online request was not sent
  OnlineAnswerIncomplete,  // an online answer is missing, short or too long
  WrongCredentials,        // the web server answered 401 or 403
  NoLogFile,               // the web server answered 404
  RequestRefused,          // the web server answered with another status
  NoStatusLine,            // the answer's header had no status line
  AnswerIncomplete,        // the answer ended before the log data
  DuplicateAddress,        // another inverter of the group has the same host and port
  NotStarted,              // InitializeWinsock was not called
  AlreadyConnected,        // a connection was opened twice
  CredentialsTooLong,      // user name and password do not fit the request
  NotConnected,            // a download was handed a connection that is not open
  NoDownloads,             // the download group had nothing to read from
  AnswerTooLong,           // reading stopped after the most lines one answer may have
  InverterNotFound,        // changeInverterSettings: no inverter has the serial number
  NoStartTime,             // downloadData was given no start time
};

// An entry of the error list in plain words, for a host that shows or sorts errors without
// knowing the library's report sites.
struct ErrorDescription {
  ErrorKind kind = ErrorKind::Other;
  // The host and port of the entry's host text "HOST - PORT": the web server port for the
  // download, the online port for online reads. Empty and none when the entry names no host.
  std::string host;
  std::optional<std::uint16_t> port;
  // One line without a line end, for example "could not connect: connection refused" or
  // "wrong user or password (HTTP 401)"; for Other the entry's message without its line end and
  // trailing blanks. Texts from the network (a status line) are included as received: escape
  // them before printing them to a terminal.
  std::string plain;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_INVERTER_DRIVER_RECORDS_H_
