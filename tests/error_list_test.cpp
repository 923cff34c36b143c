/*
 * Tests the error list and the log file, which all driver_core objects of the process share,
 * through the facades and through the free functions beneath them. report_error feeds both the
 * list and an open log, add_error is used for the list alone, and log_note and write_error write
 * to the log. Entries stay until they are cleared; reading them removes nothing. The log is opened
 * by CreateErrorLog(true) or by Connect of a debug facade, and has to be closed again before a new
 * one starts empty. Because this state outlives a single test, the fixture clears the list and
 * closes the log.
 */
#include "error_list/error_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "quor_inverter_driver/driver_core.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::read_file;
using quor_test::recorded_errors;
using quor_test::RecordedError;
using quor_test::ScopedLogFolder;

class ErrorListTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_errors(); }
  void TearDown() override {
    clear_errors();
    // Also covers a test that an ASSERT ended early with its log still open; otherwise the next
    // test would begin with that file.
    CloseErrorLog(true);
  }
};

TEST_F(ErrorListTest, FacadesShareOneListThatReadingDoesNotEmpty) {
  driver_core a(false);
  driver_core b(true);
  EXPECT_TRUE(a.GetErrors().empty());

  // A duplicate endpoint is reported through one facade ...
  InverterData inv;
  inv.host = "10.0.0.1";
  inv.http_port = 80;
  inv.online_port = 81;
  ASSERT_TRUE(a.AddInverterToActualGroup(inv));
  // Same host and ports as the entry just added, so the call is refused and leaves the one error
  // checked below.
  ASSERT_FALSE(a.AddInverterToActualGroup(inv));

  // ... and seen, twice and unchanged, through the other.
  for (int i = 0; i < 2; ++i) {
    const auto errors = b.GetErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "::inverteralreadyexists");
    EXPECT_EQ(errors[0].codefile, "quor_inverter_driver");
    EXPECT_EQ(errors[0].code_fun, "quor_inverter_driver::driver_core::AddInverterToActualGroup");
    EXPECT_EQ(errors[0].codezeile, 203);
    // The host text is built from the address and the HTTP port; the online port 81 does not
    // appear.
    EXPECT_EQ(errors[0].host, "10.0.0.1 - 80");
  }
  b.ClearErrors();
  EXPECT_TRUE(a.GetErrors().empty());
}

TEST_F(ErrorListTest, MessagesReachTheHostAsUtf8) {
  // The list holds single-byte Latin-1 text, here \xFC for ü, and GetErrors converts message and
  // host to UTF-8. The literal is split after \xFC because a hex escape takes in every hex digit
  // that follows, and the "be" of "bergeben" would become part of it.
  add_error(
      "fehlerhafte Startzeit \xFC"
      "bergeben",
      "download", "f", "h\xE4st", 1);
  const auto errors = driver_core(false).GetErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "fehlerhafte Startzeit \xC3\xBC"
            "bergeben");
  EXPECT_EQ(errors[0].host, "h\xC3\xA4st");
}

TEST_F(ErrorListTest, ShowErrorsWritesThreeLinesPerEntry) {
  std::ostringstream empty;
  show_errors(empty);
  EXPECT_EQ(empty.str(), "");

  add_error("A", "download", "DoDownload::lade", "", 457);
  add_error("B", "connection", "Connection::connect", "h - 1", 167);
  EXPECT_EQ(count_errors(), 2u);
  std::ostringstream out;
  show_errors(out);
  // Site, message and an empty line for each entry, oldest first. The host "h - 1" of the second
  // entry is not shown.
  EXPECT_EQ(out.str(),
            "[download, DoDownload::lade, 457]:\nA\n\n"
            "[connection, Connection::connect, 167]:\nB\n\n");
}

TEST_F(ErrorListTest, ReportAddsAnEntryAndALogLine) {
  ScopedLogFolder folder;
  ASSERT_TRUE(CreateErrorLog(true));
  // The code line is passed as a plain number and must come back unchanged in the entry. The last
  // argument is the ID, which reaches the log line but not the list.
  report_error(ReportSite{"connection", "Connection::connect", 167},
               "::connect() failed:", "192.168.1.10 - 80", "3");
  report_error(ReportSite{"download", "DoDownload::lade", 464}, "M", "", "0");
  // Adds a third log line but no list entry, so two errors are expected below.
  log_note("7", "", "note only");
  // Closed before the file is read, so the comparison does not depend on when lines are flushed.
  CloseErrorLog(true);

  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"::connect() failed:", "connection", "Connection::connect",
                                         "192.168.1.10 - 80", 167},
                                        {"M", "download", "DoDownload::lade", "", 464}}));
  const std::string log = folder.read_log();
  // regex_match must cover the whole text, so an extra or missing line fails too. Only the time of
  // day is left open. An empty host leaves two spaces before the message.
  EXPECT_TRUE(
      std::regex_match(log, std::regex("\\d\\d:\\d\\d:\\d\\d ID: 3 Host: 192\\.168\\.1\\.10 "
                                       "- 80 ::connect\\(\\) failed:\n"
                                       "\\d\\d:\\d\\d:\\d\\d ID: 0 Host:  M\n"
                                       "\\d\\d:\\d\\d:\\d\\d ID: 7 Host:  note only\n")))
      << log;
}

// The debug flag belongs to each facade, but the log file is common to both, so the order of the
// calls below matters: each step starts from the log state the previous one left.
TEST_F(ErrorListTest, LogFileLifecycleFollowsConnectAndDisconnect) {
  ScopedLogFolder folder;
  const std::string path = folder.log_file();
  driver_core plain(false);
  driver_core debug(true);

  // Without debug mode no log file is created, and an existing one is not emptied.
  plain.Connect();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path) << "earlier\n"; }
  plain.Connect();
  EXPECT_EQ(read_file(path), "earlier\n");

  // The folders are created; Connect without a group still opens the log and returns false.
  EXPECT_FALSE(debug.Connect());
  ASSERT_TRUE(std::filesystem::exists(path));
  write_error("0", "", "first");
  // A second Connect keeps the open file, and a non-debug Disconnect leaves it open.
  debug.Connect();
  EXPECT_TRUE(plain.Disconnect());
  write_error("0", "", "second");
  EXPECT_TRUE(debug.Disconnect());
  EXPECT_FALSE(error_log_is_open());
  const std::string both = read_file(path);
  // Finding both texts shows that the second debug Connect did not empty the file and that the
  // plain Disconnect did not stop the logging.
  EXPECT_NE(both.find("first"), std::string::npos);
  EXPECT_NE(both.find("second"), std::string::npos);

  // Each new Connect after a Disconnect starts an empty file.
  debug.Connect();
  EXPECT_EQ(read_file(path), "");
  write_error("0", "", "third");
  // A non-debug Connect ends the logging for every facade.
  plain.Connect();
  EXPECT_FALSE(error_log_is_open());
  // Ending the log closes the file but keeps what was written.
  EXPECT_NE(read_file(path).find("third"), std::string::npos);
}

TEST_F(ErrorListTest, UnwritableLogFolderMeansNoLogButAWorkingList) {
  quor_test::TempDir dir;
  // A regular file as parent makes creating the folders fail for any user, whereas removed write
  // permission would not stop root.
  const std::string blocker = dir.path() + "/file";
  { std::ofstream(blocker) << "x"; }
  ::setenv("QUOR_COMMON_APPDATA", blocker.c_str(), 1);  // a file where the folder should be
  EXPECT_FALSE(CreateErrorLog(true));
  EXPECT_FALSE(error_log_is_open());
  report_error(ReportSite{"download", "DoDownload::lade", 457}, "still listed", "", "0");
  // The checks here are EXPECTs, so the variable is unset below even if one fails. An ASSERT would
  // return early and leave it set for later tests.
  EXPECT_EQ(count_errors(), 1u);
  ::unsetenv("QUOR_COMMON_APPDATA");
}

TEST(ErrorLogPath, DefaultsToTheMachineWideFolder) {
  ::unsetenv("QUOR_COMMON_APPDATA");
  // The path follows the environment at each call: once the variable is set, it replaces the
  // leading /var/lib and the rest stays the same.
  EXPECT_EQ(error_log_path(), "/var/lib/Orvane/Quorview/ErrorLog_Driver.txt");
  ::setenv("QUOR_COMMON_APPDATA", "/tmp/x", 1);
  EXPECT_EQ(error_log_path(), "/tmp/x/Orvane/Quorview/ErrorLog_Driver.txt");
  ::unsetenv("QUOR_COMMON_APPDATA");
}

}  // namespace
}  // namespace quor_inverter_driver
