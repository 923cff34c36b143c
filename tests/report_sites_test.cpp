// The table of report sites and what driver_core::DescribeError makes of an error entry.

#include "error_list/report_sites.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "connection/connection.h"
#include "quor_inverter_driver/driver_core.h"
#include "sim/online_server.h"
#include "sim/web_server.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::RefusingPort;

// A message as the site reports it, enough for the wording rules and the marks.
std::string sample_message(const SiteEntry& e) {
  // The mark is tested before the wording, so an entry with a mark gets a message containing it
  // whatever its wording is. Without the mark in the message, describe_report could not tell the
  // entry from another one with the same file, function and line.
  if (e.mark != nullptr) return std::string("::lade(): ") + e.mark;
  // Such a site takes its plain text from the status line, so the sample needs one. The line end
  // is there to be removed, since the plain text must hold no line break.
  if (e.wording == Wording::kHttpStatus) return "Fehler im HTTP-header: HTTP/1.0 500 Oops\r\n";
  // The blank and the line end after the colon make the remaining sites show that they cope with a
  // message without a reason.
  return "::failed: \r\n";
}

// Goes from each table entry to its site by id, and back from the site's constants and a sample
// message to the entry's kind and text. A new entry is covered without a change here, as long as
// sample_message can make a message for it.
TEST(ReportSites, EverySiteHasAKindAndAPlainTextAndIsFoundAgain) {
  std::set<std::tuple<std::string, std::string, std::int32_t, std::string>> seen;
  for (const SiteEntry& e : report_sites()) {
    const ReportSite& s = site_of(e.id);
    // The addresses are compared, not the contents: site_of has to return the site inside the
    // table itself, so a copy or an equal site of another entry fails.
    EXPECT_EQ(&s, &e.site);
    // Two entries share their constants only when a mark of the message tells them apart.
    EXPECT_TRUE(seen.insert({s.file, s.fun, s.line, e.mark ? e.mark : ""}).second) << s.fun;
    // Other is the kind given to reports that match no entry, as the last cases of kPlainCases
    // show. A table entry with that kind would look like an unknown site.
    EXPECT_NE(e.kind, SiteKind::Other) << s.fun << ' ' << s.line;
    // A plain text in the table and the fixed wording go together in both directions. The other
    // wordings get their text from the message, so a text stored beside them would go unused.
    EXPECT_EQ(e.plain != nullptr, e.wording == Wording::kFixed) << s.fun << ' ' << s.line;

    const std::string message = sample_message(e);
    const ReportDescription d = describe_report(s.file, s.fun, s.line, message);
    EXPECT_EQ(d.kind, e.kind) << s.fun << ' ' << s.line;
    EXPECT_FALSE(d.plain.empty()) << s.fun << ' ' << s.line;
    // The samples end in a line break, so a description that copies the message without trimming
    // it fails here.
    EXPECT_EQ(d.plain.find_first_of("\r\n"), std::string::npos) << d.plain;
    if (e.plain != nullptr) {
      EXPECT_EQ(d.plain, e.plain);
    }
  }
}

// One error entry and what DescribeError has to make of it. The initializers below are positional,
// so a new member in the middle would shift the values after it.
struct PlainCase {
  // Filled in the order message, file, line, host text, function.
  DriverError entry;
  ErrorKind kind;
  const char* plain;
};

// The function name of the cases below whose file is "download", except the last one, which pairs
// that file with a function and line of "connection".
const char* const kLade = "DoDownload::lade";

// The wording of the plain lines hosts have been showing so far, entry by entry.
const PlainCase kPlainCases[] = {
    {{"::gethostbyname(nowhere) failed: ", "connection", 153, "nowhere - 80",
      "Connection::connect"},
     ErrorKind::HostNotFound,
     "host name not found"},
    {{"::connect() failed:", "connection", 167, "h - 80", "Connection::connect"},
     ErrorKind::CouldNotConnect,
     "could not connect"},
    {{"::connect() failed: Connection refused", "connection", 167, "h - 80", "Connection::connect"},
     ErrorKind::CouldNotConnect,
     "could not connect: connection refused"},
    {{"::connect() failed: Connection TIMED OUT", "connection", 167, "h - 80",
      "Connection::connect"},
     ErrorKind::CouldNotConnect,
     "could not connect: timed out"},
    {{"::connect() failed: timeout", "connection", 167, "h - 80", "Connection::connect"},
     ErrorKind::CouldNotConnect,
     "could not connect: timed out"},
    {{"::connect() failed: Network is unreachable", "connection", 167, "h - 80",
      "Connection::connect"},
     ErrorKind::CouldNotConnect,
     "could not connect: network unreachable"},
    {{"::send() failed", "connection", 262, "h - 80", "HttpConnection::startDownload"},
     ErrorKind::SendFailed,
     "could not send the log request"},
    {{"getNextzeile(): line too short: ", "connection", 848, "h - 80",
      "HttpDownloadGroup::getNextLine"},
     ErrorKind::LineTooLong,
     "line longer than 4095 bytes"},
    {{"::recv failed:", "connection", 975, "h - 80", "HttpDownloadGroup::getNextLine"},
     ErrorKind::ConnectionBroken,
     "connection broken while reading the answer"},
    {{"::select failed: ", "connection", 957, "", "HttpDownloadGroup::getNextLine"},
     ErrorKind::WaitFailed,
     "waiting for the answers failed"},
    {{"::select timeout: ", "connection", 361, "h - 81",
      "MomentConnection::wait_for_answer_with_timeout"},
     ErrorKind::OnlineTimedOut,
     "online request timed out"},
    {{"::select failed: ", "connection", 357, "h - 81",
      "MomentConnection::wait_for_answer_with_timeout"},
     ErrorKind::OnlineWaitFailed,
     "waiting for an online answer failed"},
    {{"::send() failed: ", "connection", 546, "h - 81", "MomentConnection::getSSL"},
     ErrorKind::OnlineSendFailed,
     "could not send an online request"},
    {{"::recv failed: ", "connection", 417, "h - 81", "MomentConnection::getWRSerialnumber"},
     ErrorKind::OnlineAnswerIncomplete,
     "no complete answer to an online request"},
    {{"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n", "download", 457, "h - 80", kLade},
     ErrorKind::WrongCredentials,
     "wrong user or password (HTTP 401)"},
    {{"Fehler im HTTP-header: HTTP/1.0 403 Forbidden\r\n", "download", 457, "h - 80", kLade},
     ErrorKind::WrongCredentials,
     "wrong user or password (HTTP 403)"},
    {{"Fehler im HTTP-header: HTTP/1.0 404 Not Found\r\n", "download", 457, "h - 80", kLade},
     ErrorKind::NoLogFile,
     "the web server has no log file (HTTP 404)"},
    // The status line as received, control bytes and all: escaping is the host's business.
    {{"Fehler im HTTP-header: HTTP/1.0 500 \x1b[31mOops \r\n", "download", 457, "h - 80", kLade},
     ErrorKind::RequestRefused,
     "the web server refused the request: HTTP/1.0 500 \x1b[31mOops"},
    {{"Fehler im HTTP-header: HTTP/1.1 200 OK\r\n", "download", 457, "h - 80", kLade},
     ErrorKind::RequestRefused,
     "the web server refused the request: HTTP/1.1 200 OK"},
    {{"Fehler im HTTP-header: no status\n", "download", 457, "h - 80", kLade},  // no "HTTP/"
     ErrorKind::RequestRefused,
     "the web server refused the request: Fehler im HTTP-header: no status"},
    {{"kein korrkter HTTP-Header: ", "download", 464, "h - 80", kLade},
     ErrorKind::NoStatusLine,
     "answer without an HTTP status line"},
    {{"::lade(): answer incomplete", "download", 0, "h - 80", kLade},
     ErrorKind::AnswerIncomplete,
     "answer ended before the log data"},
    {{"answer too long, reading stopped after 9 lines", "download", 0, "h - 80", kLade},
     ErrorKind::AnswerTooLong,
     "answer too long, reading stopped after 9 lines"},
    {{"::inverteralreadyexists", "quor_inverter_driver", 203, "h - 80",
      "quor_inverter_driver::driver_core::AddInverterToActualGroup"},
     ErrorKind::DuplicateAddress,
     "duplicate address (another inverter of the group has the same host and port)"},
    // Not a site of the table: the message, without its line end and trailing blanks.
    {{"something new \r\n", "download", 999, "", kLade}, ErrorKind::Other, "something new"},
    {{"::lade(): something else", "download", 0, "h - 80", kLade},  // line 0, no known mark
     ErrorKind::Other,
     "::lade(): something else"},
    {{"::select timeout: ", "download", 361, "h - 81",  // the line of another file
      "MomentConnection::wait_for_answer_with_timeout"},
     ErrorKind::Other,
     "::select timeout:"},
};

// Runs the literal cases through the public function, so a changed wording in the table shows here
// even if the table agrees with itself. On a failure the message names the case.
TEST(DescribeError, WordsEachSiteAsHostsHaveBeenShowingIt) {
  for (const PlainCase& c : kPlainCases) {
    const ErrorDescription d = driver_core::DescribeError(c.entry);
    EXPECT_EQ(d.kind, c.kind) << c.entry.message;
    EXPECT_EQ(d.plain, c.plain) << c.entry.message;
  }
}

// The host text is split at its last " - ", and only when a whole number from 0 to 65535 follows.
// So "a - b - 65535" gives "a - b" and 65535, while "h - 65536" stays whole as the host and has no
// port.
TEST(DescribeError, TakesTheHostTextApart) {
  struct Case {
    const char* host_text;
    const char* host;
    // Optional because 0 is a port of its own here: "Z\xC3\xBCrich - 0" must give 0, not an absent
    // port.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"192.168.1.10 - 80", "192.168.1.10", 80},
      {"", "", std::nullopt},
      {"a - b - 65535", "a - b", 65535},          // the last dash
      {"Z\xC3\xBCrich - 0", "Z\xC3\xBCrich", 0},  // UTF-8 stays
      {"h - 65536", "h - 65536", std::nullopt},   // no port
      {"h - 8o", "h - 8o", std::nullopt},         // no port
      {"h - ", "h - ", std::nullopt},             // no port
      {"no port", "no port", std::nullopt},
  };
  for (const Case& c : cases) {
    // A known site with fixed constants, so that the host text is the one thing that varies
    // between the cases.
    DriverError e{"::connect() failed:", "connection", 167, c.host_text, "Connection::connect"};
    const ErrorDescription d = driver_core::DescribeError(e);
    EXPECT_EQ(d.host, c.host) << c.host_text;
    EXPECT_EQ(d.port, c.port) << c.host_text;
  }
}

// The entries of real failures, as GetErrors hands them out.
class DescribeRealErrors : public ::testing::Test {
 protected:
  // The error list is emptied before and after each test, so described() sees what this test
  // caused. The short timeout keeps the wait for the silent server brief, and TearDown sets it
  // back to 10.
  void SetUp() override {
    ASSERT_TRUE(driver_core::InitializeWinsock());
    core_.ClearErrors();
    core_.setTimeout(1);
  }
  void TearDown() override {
    core_.ClearErrors();
    core_.setTimeout(10);
  }

  // Starts a server that accepts user "pv" with the given password. inverter() sends "pw", so
  // another password here makes the login fail. The check is an EXPECT because a fatal ASSERT
  // cannot be used in a function that returns a value.
  quor_sim::WebServer& web(const std::string& password) {
    servers_.push_back(std::make_unique<quor_sim::WebServer>("pv", password));
    EXPECT_TRUE(servers_.back()->start());
    return *servers_.back();
  }
  // Host and login are fixed, so the two ports are what sets the inverters of a test apart in the
  // reported errors.
  static InverterData inverter(const std::string& serial, std::uint16_t http_port,
                               std::uint16_t online_port) {
    InverterData d;
    d.host = "127.0.0.1";
    d.http_port = http_port;
    d.online_port = online_port;
    d.user = "pv";
    d.passwd = "pw";
    d.serialnumber = serial;
    return d;
  }
  // A failing ASSERT leaves this helper but not the test that called it, which runs on with one
  // inverter less.
  void add(const std::string& serial, std::uint16_t http_port, std::uint16_t online_port) {
    ASSERT_TRUE(core_.AddInverterToActualGroup(inverter(serial, http_port, online_port))) << serial;
  }
  using Seen = std::tuple<ErrorKind, std::string, std::optional<std::uint16_t>, std::string>;
  // Being a set, the result depends neither on the order of the entries nor on how often the same
  // failure was reported.
  std::set<Seen> described() {
    std::set<Seen> out;
    for (const DriverError& e : core_.GetErrors()) {
      ErrorDescription d = driver_core::DescribeError(e);
      out.insert({d.kind, d.host, d.port, d.plain});
    }
    return out;
  }

  driver_core core_{false};
  // Held by pointer so that the references handed out by web() stay valid when the vector grows.
  std::vector<std::unique_ptr<quor_sim::WebServer>> servers_;
};

// Gives each inverter a failure of its own and compares the whole error list at the end. The ports
// in the expected entries tie each failure to its inverter.
TEST_F(DescribeRealErrors, OfALogDownload) {
  quor_sim::WebServer& wrong = web("another");
  quor_sim::WebServer& cut = web("pw");
  cut.set_behaviour(quor_sim::Behaviour::close_after(20));  // in the HTTP header
  quor_sim::WebServer& wide = web("pw");
  // The header is complete and the body line has 5000 characters, above the limit of 4095, so the
  // length is the one thing wrong with this answer.
  wide.set_answer("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x') + "\r\n");
  quor_sim::WebServer& refused = web("pw");
  // A status without a text of its own, unlike 401, 403 and 404, so the plain text has to quote
  // the status line.
  refused.set_answer("HTTP/1.0 503 Busy\r\n\r\n");
  RefusingPort dead;
  add("WRONG", wrong.port(), 1);
  add("CUT", cut.port(), 2);
  add("WIDE", wide.port(), 3);
  add("BUSY", refused.port(), 4);
  add("DEAD", dead.port(), 5);
  // Repeats both ports of DEAD on the same host. The refused call leaves a DuplicateAddress entry
  // although the inverter never joins the group.
  EXPECT_FALSE(core_.AddInverterToActualGroup(inverter("DUP", dead.port(), 5)));

  EXPECT_FALSE(core_.downloadData());
  // An empty start time fails before an inverter is involved, hence the expected entry with an
  // empty host and no port.
  EXPECT_FALSE(core_.downloadData(std::nullopt));
  // A refused request leaves two entries for its port, the refusal and NoStatusLine, as for WRONG
  // and BUSY. CUT and WIDE leave one each.
  const std::set<Seen> want = {
      {ErrorKind::WrongCredentials, "127.0.0.1", wrong.port(), "wrong user or password (HTTP 401)"},
      {ErrorKind::NoStatusLine, "127.0.0.1", wrong.port(), "answer without an HTTP status line"},
      {ErrorKind::AnswerIncomplete, "127.0.0.1", cut.port(), "answer ended before the log data"},
      {ErrorKind::LineTooLong, "127.0.0.1", wide.port(), "line longer than 4095 bytes"},
      {ErrorKind::RequestRefused, "127.0.0.1", refused.port(),
       "the web server refused the request: HTTP/1.0 503 Busy"},
      {ErrorKind::NoStatusLine, "127.0.0.1", refused.port(), "answer without an HTTP status line"},
      {ErrorKind::CouldNotConnect, "127.0.0.1", dead.port(), "could not connect"},
      {ErrorKind::DuplicateAddress, "127.0.0.1", dead.port(),
       "duplicate address (another inverter of the group has the same host and port)"},
      {ErrorKind::NoStartTime, "", std::nullopt, "no start time given"},
  };
  EXPECT_EQ(described(), want);
}

// One server does not answer and the other answers too briefly, which must lead to two different
// kinds. The HTTP ports 1 and 2 are fillers, as no log is downloaded.
TEST_F(DescribeRealErrors, OfOnlineReads) {
  quor_sim::OnlineServer silent;
  quor_sim::OnlineServer shortened;
  ASSERT_TRUE(silent.listening() && shortened.listening());
  // Applied to any command, so the fault does not depend on which request the driver sends first.
  silent.misbehave(quor_sim::kAnyCommand, {quor_sim::Fault::kSilent});
  shortened.misbehave(quor_sim::kAnyCommand, {quor_sim::Fault::kShort});
  add("SILENT", 1, silent.port());
  add("SHORT", 2, shortened.port());
  // An empty sink swallows the console lines of the online side.
  core_.setConsoleSink([](const std::string&, const std::string&) {});

  // The results of these calls are not looked at; the error list is what the test judges.
  core_.ConnectOnline();
  core_.downloadOnlineData();
  core_.DisConnectOnline();
  const std::set<Seen> want = {
      {ErrorKind::OnlineTimedOut, "127.0.0.1", silent.port(), "online request timed out"},
      {ErrorKind::OnlineAnswerIncomplete, "127.0.0.1", shortened.port(),
       "no complete answer to an online request"},
  };
  EXPECT_EQ(described(), want);
}

}  // namespace
}  // namespace quor_inverter_driver
