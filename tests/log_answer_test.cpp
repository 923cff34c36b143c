// The answer state machine on answers in memory: bytes through the line splitter, lines into the
// state machine, rows and reports out. No sockets.

#include "download/log_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/line_splitter.h"
#include "error_list/error_list.h"
#include "sim/log_file.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::RecordedError;

constexpr std::int32_t kClock = 90'000'000;       // the inverter's clock in the file header
constexpr std::int64_t kPass = 1'780'000'000;     // the computer's clock of the pass
constexpr std::int64_t kOffset = kPass - kClock;  // row time = inverter time + this
const std::string kHost = "127.0.0.1 - 80";

quor_sim::LogFile log_of(int rows, int address = 7) {
  quor_sim::LogFile f;
  f.current_time = kClock;
  f.inverter_number = address;
  for (int k = 0; k < rows; ++k) {
    quor_sim::LogRow r;
    r.time = kClock - 600 * (rows - k);
    r.dc[0] = {410.5, 2000.0 + k, 820 + k, 31.5, 1};
    r.ac[0] = {230.4, 3400.0 + k, 780 + k, 42.0};
    r.ac[1] = {231.0, 100.0, -5, 40.0};  // a negative phase power counts as 0
    f.rows.push_back(r);
  }
  return f;
}

struct Fed {
  int lines = 0;  // lines taken until the answer said stop, or all
  bool stopped = false;
};

// Splits `answer` into lines, in pieces of `piece` bytes, and feeds them to a state machine.
Fed feed(WR_INFO& wr, const AnswerRules& rules, const std::string& answer,
         std::size_t piece = 1000) {
  LogAnswer a(wr, 3, rules);
  LineSplitter s;
  Fed fed;
  std::string line;
  auto take = [&](std::string_view view, bool cut) {
    ++fed.lines;
    line.assign(view);
    fed.stopped = a.take(line, cut) == LogAnswer::Verdict::kStop;
  };
  for (std::size_t at = 0; at < answer.size() && !fed.stopped; at += piece) {
    std::string_view p = std::string_view(answer).substr(at, piece);
    std::string_view view;
    while (!fed.stopped && !p.empty()) {
      if (s.next(p, view) == LineSplitter::Step::kLine) take(view, false);
    }
  }
  std::string_view last;
  if (!fed.stopped && s.close(last) == LineSplitter::Step::kLine) take(last, s.cut());
  return fed;
}

class LogAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_errors();
    wr_.host = "127.0.0.1";
    wr_.http_port = 80;
    wr_.identitynumber = "SN-1";
    rules_.pass_time = kPass;
    rules_.age_limit = kPass - 2 * 365 * 86400;
  }
  void TearDown() override { clear_errors(); }

  RecordedError report(const std::string& message, std::int32_t line) const {
    return {message, "download", "DoDownload::lade", kHost, line};
  }

  WR_INFO wr_;
  AnswerRules rules_;
};

TEST_F(LogAnswerTest, RowsTakeTheComputerClockAndTheDeviceUnits) {
  const Fed fed = feed(wr_, rules_, log_of(3).text(), 7);
  EXPECT_FALSE(fed.stopped);
  EXPECT_TRUE(wr_.http_ok);
  EXPECT_EQ(wr_.addr, 7);
  EXPECT_EQ(wr_.internal_time, kClock);
  EXPECT_EQ(wr_.system_time, kPass);
  ASSERT_EQ(wr_.raw_data.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const DATALINE& d = wr_.raw_data[static_cast<std::size_t>(k)];
    EXPECT_EQ(d.Zeit, kClock - 600 * (3 - k) + kOffset);
    EXPECT_EQ(d.ident, 3);
    EXPECT_EQ(d.SerialNumber, "SN-1");
    EXPECT_DOUBLE_EQ(d.DC1_I, (2000.0 + k) / 1000.0);  // mA to A
    EXPECT_EQ(d.AC2_P, 0);
    EXPECT_EQ(d.AC_P, 780 + k);
  }
  EXPECT_EQ(wr_.first_record_time, wr_.raw_data.front().Zeit);
  EXPECT_EQ(wr_.last_record_time, wr_.raw_data.back().Zeit);
  EXPECT_TRUE(quor_test::recorded_errors().empty());
}

TEST_F(LogAnswerTest, RefusedOrMissingStatusIsReported) {
  quor_sim::LogFile refused = log_of(2);
  refused.status_line = "HTTP/1.0 401 Unauthorized";
  quor_sim::LogFile no_status = log_of(2);
  no_status.status_line = "Server: x";
  struct Case {
    const quor_sim::LogFile& log;
    std::vector<RecordedError> reports;
  } cases[] = {
      {refused,
       {report("Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n", 457),
        report("kein korrkter HTTP-Header: ", 464)}},
      {no_status, {report("kein korrkter HTTP-Header: ", 464)}},
  };
  for (const Case& c : cases) {
    clear_errors();
    wr_.raw_data.clear();
    feed(wr_, rules_, c.log.text());
    EXPECT_TRUE(wr_.raw_data.empty());
    EXPECT_EQ(quor_test::recorded_errors(), c.reports);
  }
}

TEST_F(LogAnswerTest, CheckPassStopsAtTheAddress) {
  rules_.check = true;
  const Fed fed = feed(wr_, rules_, log_of(5, 9).text());
  EXPECT_TRUE(fed.stopped);
  EXPECT_EQ(wr_.addr, 9);
  EXPECT_TRUE(wr_.raw_data.empty());
}

TEST_F(LogAnswerTest, LineCutByTheCloseIsReportedAndDropped) {
  const std::string whole = log_of(3).text();
  const std::string cut = whole.substr(0, whole.size() - 30);  // inside the last row
  feed(wr_, rules_, cut);
  EXPECT_EQ(wr_.raw_data.size(), 2u);
  EXPECT_EQ(quor_test::recorded_errors(),
            (std::vector<RecordedError>{report("::lade(): answer incomplete", 0)}));
}

TEST_F(LogAnswerTest, DateLimits) {
  quor_sim::LogFile log = log_of(4);
  log.rows[3].time = kClock + 2 * 86400;          // past the inverter's clock: garbled
  rules_.startzeit = kClock - 600 * 3 + kOffset;  // the second row on
  feed(wr_, rules_, log.text());
  ASSERT_EQ(wr_.raw_data.size(), 2u);
  EXPECT_EQ(wr_.raw_data.front().Zeit, rules_.startzeit);

  WR_INFO old;
  rules_.startzeit = 0;
  rules_.age_limit = kPass;  // everything is too old
  feed(old, rules_, log_of(2).text());
  EXPECT_TRUE(old.raw_data.empty());
}

TEST_F(LogAnswerTest, RepetitionPassStopsAtRowsHeldAndStartsOverForEarlierOnes) {
  rules_.retry_cnt = 1;
  // Held: the last two rows. The answer's first row is older than them by more than the slack.
  wr_.first_record_time = kClock - 600 * 2 + kOffset;
  wr_.last_record_time = kClock - 600 + kOffset;
  wr_.raw_data.resize(2);
  feed(wr_, rules_, log_of(4).text());
  EXPECT_EQ(wr_.raw_data.size(), 4u);  // collected anew from the first row

  // Held from the first row on: the answer's first row is held already, so reading stops there.
  WR_INFO held;
  held.first_record_time = kClock - 600 * 4 + kOffset;
  held.last_record_time = kClock - 600 + kOffset;
  held.raw_data.resize(4);
  const Fed fed = feed(held, rules_, log_of(4).text());
  EXPECT_TRUE(fed.stopped);
  EXPECT_EQ(fed.lines, 9);  // status, header, empty, three file header lines, empty, titles, row
  EXPECT_EQ(held.raw_data.size(), 4u);
}

}  // namespace
}  // namespace quor_inverter_driver
