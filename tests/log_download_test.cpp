#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "download/do_download.h"
#include "download_fixture.h"
#include "sim/unreachable_port.h"

namespace quor_inverter_driver::download_test {
namespace {

using namespace std::chrono_literals;
using quor_sim::LogFile;
using quor_sim::LogRow;

constexpr const char* kLade = "DoDownload::lade";
// The inverter clock as the file header announces it.
constexpr std::int32_t kClock = 90'000'000;

class LogDownloadTest : public DownloadFixture {
 protected:
  LogDownloadTest() {
    dl_.now = [this] { return now_; };
  }

  // A data line dated `zeit` on the computer clock of the pass.
  LogRow row_at(std::int64_t zeit) const {
    LogRow r;
    r.time = static_cast<std::int32_t>(zeit - now_ + kClock);
    r.ac[0].p = 100;
    return r;
  }
  LogFile log_at(const std::vector<std::int64_t>& times) const {
    LogFile f;
    f.current_time = kClock;
    for (auto t : times) f.rows.push_back(row_at(t));
    return f;
  }
  std::size_t add_inverter(quor_sim::WebServer& server, const std::string& password = "secret") {
    dl_.addWR("127.0.0.1", server.port(), 0, 0, "SN" + std::to_string(dl_.WR_Count()), "user",
              password, 1);
    return dl_.inverters.size() - 1;
  }
  static std::vector<std::int64_t> times(const DatalineList& rows) {
    std::vector<std::int64_t> t;
    for (const auto& r : rows) t.push_back(r.Zeit);
    return t;
  }

  quor_test::ScopedTimeZone tz_{"Europe/Berlin"};
  std::int64_t now_ = quor_test::local_time(2026, 6, 1, 12, 0);
  DoDownload dl_;
};

TEST_F(LogDownloadTest, ReadsRecordsWithComputerTimes) {
  quor_test::ScopedLogFolder folder;
  CreateErrorLog(true);
  auto& server = add_server();
  LogFile log;
  log.inverter_number = 3;
  log.current_time = 700;
  LogRow r;
  r.time = 100;  // 600 s before the inverter's clock now
  r.dc[0].i = 1500;
  r.ac[0] = {230.4, 12.5, 300, 0};
  r.ac[1].p = -20;
  r.ac[2].p = 100;
  log.rows.push_back(r);
  LogRow event;
  event.time = 160;
  event.event = "Netz aus";
  log.rows.push_back(event);
  LogRow huge;  // three saturated phases
  huge.time = 220;
  huge.ac[0].p = huge.ac[1].p = huge.ac[2].p = INT_MAX;
  log.rows.push_back(huge);
  std::string text = log.text();
  // Empty lines after the column titles and after the last data line add nothing.
  text.insert(text.find("\r\n", text.find("Zeit\t")) + 2, "\r\n");
  server.set_answer(text + "\r\n");
  add_inverter(server);

  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  EXPECT_TRUE(recorded_errors().empty());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /LogDaten.dat HTTP/1.0\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");

  const WR_INFO& wr = dl_.inverters[0];
  EXPECT_TRUE(wr.http_ok);
  EXPECT_EQ(wr.parse_state, DATA_LINES);
  EXPECT_EQ(wr.addr, 3);
  EXPECT_EQ(wr.internal_time, 700);
  EXPECT_EQ(wr.system_time, now_);
  EXPECT_EQ(wr.first_record_time, now_ - 600);
  EXPECT_EQ(wr.last_record_time, now_ - 480);
  ASSERT_EQ(wr.raw_data.size(), 3u);
  const DATALINE& d = wr.raw_data[0];
  EXPECT_EQ(d.ident, 0);
  EXPECT_EQ(d.Zeit_orig, 100);
  EXPECT_EQ(d.Zeit, now_ - 600);
  EXPECT_EQ(d.SerialNumber, "SN0");
  EXPECT_DOUBLE_EQ(d.DC1_I, 1.5);  // mA to A
  EXPECT_DOUBLE_EQ(d.AC1_I, 0.0125);
  EXPECT_DOUBLE_EQ(d.AC1_U, 230.4);
  EXPECT_EQ(d.AC1_P, 300);
  EXPECT_EQ(d.AC2_P, 0);  // negative power counts as none
  EXPECT_EQ(d.AC3_P, 100);
  EXPECT_EQ(d.AC_P, 400);
  EXPECT_EQ(wr.raw_data[1].Ereignis, "Netz aus");
  EXPECT_EQ(wr.raw_data[1].Zeit, now_ - 540);
  EXPECT_EQ(wr.raw_data[2].AC_P, INT_MAX);

  CloseErrorLog(true);
  const std::string log_text = folder.read_log();
  const std::string where = " ID: 0 Host: " + loopback_host(server.port()) + " ";
  // Every line goes to the log with its terminator.
  EXPECT_NE(log_text.find(where + "HTTP/1.0 200 OK\r\n\n"), std::string::npos);
  EXPECT_EQ(count_lines(log_text, where + "Date OK\n"), 3);
}

TEST_F(LogDownloadTest, FileHeaderValuesAtFixedPositions) {
  struct Case {
    const char* line;
    std::uint8_t addr;   // 9 before the pass
    std::int32_t clock;  // 77 before the pass
  };
  const Case cases[] = {
      {"Wechselrichter Nr:\t3", 3, 77},
      {"Wechselrichter Nr: 12", 12, 77},           // any separator byte
      {"Wechselrichter Nr:\t300", 44, 77},         // the low 8 bits
      {"  Wechselrichter Nr:\t3", 0, 77},          // read where the label's colon now stands
      {"Wechselrichter Nr:\t12345678901", 9, 77},  // not a number: line ignored
      {"akt. Zeit:\t123456", 9, 123456},
      {"akt. Zeit: -5", 9, -5},
      {"akt. Zeit:-5", 9, 5},        // the byte after the label is skipped, whatever it is
      {"Wechselrichter Nr", 9, 77},  // no label
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto& server = add_server();
    server.set_answer(std::string("HTTP/1.0 200 OK\r\n\r\n") + c.line + "\r\n\r\nZeit\r\n");
    dl_.inverters.clear();
    WR_INFO& wr = dl_.inverters[add_inverter(server)];
    wr.addr = 9;
    wr.internal_time = 77;
    EXPECT_TRUE(dl_.lade(0, 1, false, 0));
    EXPECT_EQ(wr.addr, c.addr);
    EXPECT_EQ(wr.internal_time, c.clock);
    EXPECT_EQ(wr.parse_state, DATA_LINES);
  }
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LogDownloadTest, LocalTimeOf64BitTimes) {
  std::tm tm{};
  EXPECT_EQ(DoDownload::get_time(tm, 0), 0);
  EXPECT_EQ(tm.tm_year, 70);
  EXPECT_EQ(tm.tm_hour, 1);                            // Berlin is one hour east of UTC in winter
  EXPECT_EQ(DoDownload::get_time(tm, 4102444800), 0);  // 2100-01-01 00:00 UTC
  EXPECT_EQ(tm.tm_year, 200);
  EXPECT_EQ(tm.tm_hour, 1);
}

TEST_F(LogDownloadTest, StartTimeAndAgeLimits) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t startzeit;
    std::vector<std::int64_t> rows;
    std::vector<std::int64_t> accepted;
    std::string note;
  };
  const std::int64_t now = now_;
  const std::int64_t limit = quor_test::local_time(2024, 6, 1, 12, 0);
  const std::int64_t leap_now = quor_test::local_time(2028, 2, 29, 12, 0);
  const std::int64_t leap_limit = quor_test::local_time(2026, 3, 1, 12, 0);
  const std::int64_t start = now - 2000;
  const Case cases[] = {
      // Too old rows are dropped, and reading goes on.
      {"age",
       now,
       0,
       {limit - 1, limit, now - 100},
       {limit, now - 100},
       "dataset to old " + std::to_string(limit) + " - " + std::to_string(limit - 1)},
      // Rows before the start time are dropped, later ones still read.
      {"start time",
       now,
       start,
       {now - 3000, now - 2500, start, now - 1000},
       {start, now - 1000},
       "out of date " + std::to_string(start) + " - " + std::to_string(now - 2500)},
      // A row later than a day past the inverter's clock comes from a garbled line.
      {"future",
       now,
       0,
       {now - 100, now + 86401, now + 86400},
       {now - 100, now + 86400},
       "dataset in future " + std::to_string(now) + " - " + std::to_string(now + 86401)},
      // Two years before a 29 February is 1 March.
      {"leap day",
       leap_now,
       0,
       {leap_limit - 1, leap_limit},
       {leap_limit},
       "dataset to old " + std::to_string(leap_limit) + " - " + std::to_string(leap_limit - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quor_test::ScopedLogFolder folder;
    CreateErrorLog(true);
    now_ = c.now;
    auto& server = add_server();
    server.set_log(log_at(c.rows));
    dl_.inverters.clear();
    add_inverter(server);
    EXPECT_TRUE(dl_.lade(c.startzeit, 1, false, 0));
    EXPECT_EQ(times(dl_.inverters[0].raw_data), c.accepted);
    CloseErrorLog(true);
    const std::string log = folder.read_log();
    EXPECT_EQ(count_lines(log, " Host: " + loopback_host(server.port()) + " " + c.note + "\n"), 1)
        << log;
  }
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LogDownloadTest, AnswersEndingBeforeTheirDataAreReported) {
  // A status line that is accepted, then the close; a server that stays silent; a refused status,
  // which has its own reports; and a complete answer.
  const LogFile log = log_at({now_ - 600});
  auto& cut = add_server();
  cut.set_answer("HTTP/1.0 200 OK\r\n");
  auto& silent = add_server();
  silent.set_behaviour(quor_sim::Behaviour::silent());
  auto& refused = add_server("user", "other");
  auto& good = add_server();
  good.set_log(log);
  for (auto* s : {&cut, &silent, &refused, &good}) add_inverter(*s);

  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  const std::string incomplete = "::lade(): answer incomplete";
  EXPECT_EQ(
      recorded_errors(),
      (std::vector<RecordedError>{
          {"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n", "download", kLade,
           loopback_host(refused.port()), 457},
          {"kein korrkter HTTP-Header: ", "download", kLade, loopback_host(refused.port()), 464},
          {incomplete, "download", kLade, loopback_host(cut.port()), 0},
          {incomplete, "download", kLade, loopback_host(silent.port()), 0}}));
  EXPECT_EQ(times(dl_.inverters[3].raw_data), (std::vector<std::int64_t>{now_ - 600}));

  // A check pass reads only the headers: nothing of this is reported there.
  clear_errors();
  EXPECT_TRUE(dl_.Connect(1));
  EXPECT_EQ(recorded_errors().size(), 2u);  // the refused status again
}

TEST_F(LogDownloadTest, ALineCutOffByTheServerIsNoRecord) {
  quor_test::ScopedLogFolder folder;
  CreateErrorLog(true);
  const LogFile log = log_at({now_ - 1200, now_ - 600, now_ - 300});
  const std::string text = log.text();
  // The server closes inside the time column of the last row ...
  auto& cut = add_server();
  cut.set_answer(text.substr(0, text.rfind("\r\n", text.size() - 3) + 2 + 3));
  // ... or after a complete last row that lacks only its line end.
  auto& unterminated = add_server();
  unterminated.set_answer(text.substr(0, text.size() - 2));
  add_inverter(cut);
  add_inverter(unterminated);

  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{
                {"::lade(): answer incomplete", "download", kLade, loopback_host(cut.port()), 0}}));
  EXPECT_EQ(times(dl_.inverters[0].raw_data), (std::vector<std::int64_t>{now_ - 1200, now_ - 600}));
  EXPECT_EQ(times(dl_.inverters[1].raw_data),
            (std::vector<std::int64_t>{now_ - 1200, now_ - 600, now_ - 300}));
  CloseErrorLog(true);
  EXPECT_EQ(count_lines(folder.read_log(), " incomplete line\n"), 1);
}

TEST_F(LogDownloadTest, AnAnswerSilentInItsDataIsReported) {
  // The rows stop after the second one and the connection stays open, as behind a partition:
  // the pass gives the silent group up, keeps the rows read and says that the answer is cut.
  const LogFile log = log_at({now_ - 1200, now_ - 600, now_ - 300});
  const std::string text = log.text();
  const std::size_t two_rows = text.rfind("\r\n", text.size() - 3) + 2;
  auto& stalled = add_server();
  stalled.set_log(log);
  stalled.set_behaviour({{}, {}, two_rows, quor_sim::Behaviour::End::hold});
  add_inverter(stalled);
  auto& good = add_server();
  good.set_log(log_at({now_ - 600}));
  add_inverter(good);

  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"::lade(): answer silent in the data", "download", kLade,
                                         loopback_host(stalled.port()), 0}}));
  EXPECT_EQ(times(dl_.inverters[0].raw_data), (std::vector<std::int64_t>{now_ - 1200, now_ - 600}));
  EXPECT_EQ(times(dl_.inverters[1].raw_data), (std::vector<std::int64_t>{now_ - 600}));
}

TEST_F(LogDownloadTest, AnAnswerThatNeverEndsIsCutOff) {
  // The server holds its connection open after the rows, as one that never ends would.
  auto& endless = add_server();
  endless.set_log(log_at({now_ - 1800, now_ - 1200, now_ - 600, now_ - 300}));
  quor_sim::Behaviour hold;
  hold.end = quor_sim::Behaviour::End::hold;
  endless.set_behaviour(hold);
  auto& normal = add_server();
  normal.set_log(log_at({now_ - 600}));
  add_inverter(endless);
  add_inverter(normal);
  // Three lines of HTTP header, four of file header, the titles, the rows: the first two rows.
  // The other answer ends within its ten lines (the last is the line end added at its close).
  dl_.max_lines_per_answer = 10;

  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  EXPECT_EQ(times(dl_.inverters[0].raw_data),
            (std::vector<std::int64_t>{now_ - 1800, now_ - 1200}));
  EXPECT_EQ(times(dl_.inverters[1].raw_data), (std::vector<std::int64_t>{now_ - 600}));
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"answer too long, reading stopped after 10 lines",
                                         "download", kLade, loopback_host(endless.port()), 0}}));
}

TEST_F(LogDownloadTest, RepetitionPassCompletesOnlyWhatIsMissing) {
  const std::int64_t t = now_ - 10000;  // the held rows: t to t + 4000
  const std::string held = std::to_string(t);
  struct Case {
    std::int64_t first;  // date of the file's first row; a row at t + 5000 follows
    std::vector<std::int64_t> expected;
    std::string note;
  };
  const Case cases[] = {
      // Already held: this inverter's reading stops, the row at t + 5000 is not read.
      {t - 200,
       {t, t + 4000},
       "out of date " + held + " - " + std::to_string(t - 200) + " - " + std::to_string(t + 4000) +
           " : Retry 2"},
      // Reaches back more than 600 s: the collection starts anew.
      {t - 700,
       {t - 700, t + 5000},
       "new date " + held + " - " + std::to_string(t - 700) + " : Retry 2"},
      {t - 600, {t, t + 4000, t - 600, t + 5000}, "Date OK"},  // exactly 600 s before
      {t + 4000, {t, t + 4000, t + 4000, t + 5000}, "Date OK"},
      {t + 4500, {t, t + 4000, t + 4500, t + 5000}, "Date OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first - t);
    quor_test::ScopedLogFolder folder;
    CreateErrorLog(true);
    auto& server = add_server();
    server.set_log(log_at({c.first, t + 5000}));
    dl_.inverters.clear();
    WR_INFO& wr = dl_.inverters[add_inverter(server)];
    for (auto z : {t, t + 4000}) {
      DATALINE d;
      d.Zeit = z;
      wr.raw_data.push_back(d);
    }
    wr.normalized_data = wr.raw_data;
    wr.first_record_time = t;
    wr.last_record_time = t + 4000;
    EXPECT_TRUE(dl_.lade(0, 1, false, 2));
    EXPECT_EQ(times(wr.raw_data), c.expected);
    EXPECT_EQ(wr.first_record_time, c.expected.front());
    EXPECT_EQ(wr.last_record_time, c.expected.back());
    CloseErrorLog(true);
    EXPECT_NE(folder.read_log().find(" Host: " + loopback_host(server.port()) + " " + c.note),
              std::string::npos);
  }

  // Without records a repetition pass takes everything.
  auto& server = add_server();
  server.set_log(log_at({t - 5000, t, t + 100}));
  dl_.inverters.clear();
  add_inverter(server);
  EXPECT_TRUE(dl_.lade(0, 1, false, 1));
  EXPECT_EQ(times(dl_.inverters[0].raw_data), (std::vector<std::int64_t>{t - 5000, t, t + 100}));
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LogDownloadTest, HttpStatusErrors) {
  struct Case {
    const char* status;  // empty: the server refuses the credentials
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"", {"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n", "kein korrkter HTTP-Header: "}},
      {"HTTP/1.0 404 Not Found",
       {"Fehler im HTTP-header: HTTP/1.0 404 Not Found\r\n", "kein korrkter HTTP-Header: "}},
      {"HTTP/1.1 200 OK", {"kein korrkter HTTP-Header: "}},  // no status line for this reader
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    clear_errors();
    auto& server = add_server();
    LogFile log = log_at({now_ - 100});
    if (*c.status != '\0') log.status_line = c.status;
    server.set_log(log);
    dl_.inverters.clear();
    add_inverter(server, *c.status == '\0' ? "wrong" : "secret");
    EXPECT_TRUE(dl_.lade(0, 1, false, 0));
    const WR_INFO& wr = dl_.inverters[0];
    EXPECT_FALSE(wr.http_ok);
    EXPECT_TRUE(wr.raw_data.empty());
    std::vector<RecordedError> expected;
    for (const auto& m : c.messages) {
      expected.push_back({m, "download", kLade, loopback_host(server.port()),
                          m.starts_with("Fehler") ? 457 : 464});
    }
    EXPECT_EQ(recorded_errors(), expected);
  }
}

TEST_F(LogDownloadTest, UnreachableInverterBesideReachableOnes) {
  auto& first = add_server();
  first.set_log(log_at({now_ - 200, now_ - 100}));
  auto& third = add_server();
  third.set_log(log_at({now_ - 300}));
  add_inverter(first);
  const std::uint16_t dead = closed_port();
  dl_.addWR("127.0.0.1", dead, 0, 0, "SN1", "user", "secret", 1);
  add_inverter(third);
  // The unreachable inverter keeps what it had.
  WR_INFO& unreachable = dl_.inverters[1];
  unreachable.raw_data.resize(2);
  unreachable.parse_state = COLUMN_TITLES;
  unreachable.http_ok = true;

  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  EXPECT_EQ(times(dl_.inverters[0].raw_data), (std::vector<std::int64_t>{now_ - 200, now_ - 100}));
  EXPECT_EQ(times(dl_.inverters[2].raw_data), (std::vector<std::int64_t>{now_ - 300}));
  EXPECT_EQ(dl_.inverters[2].raw_data[0].ident, 2);
  EXPECT_EQ(unreachable.raw_data.size(), 2u);
  EXPECT_EQ(unreachable.parse_state, COLUMN_TITLES);
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"::connect() failed:", "connection", "Connection::connect",
                                         loopback_host(dead), 167}}));
}

TEST_F(LogDownloadTest, NothingReachableEndsThePass) {
  const std::uint16_t dead = closed_port();
  dl_.addWR("127.0.0.1", dead, 0, 0, "SN0", "user", "secret", 1);
  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  EXPECT_EQ(
      recorded_errors(),
      (std::vector<RecordedError>{
          {"::connect() failed:", "connection", "Connection::connect", loopback_host(dead), 167},
          {"no connection defined", "connection", "HttpDownloadGroup::getNextLine", "", 823}}));
}

TEST_F(LogDownloadTest, CheckPass) {
  quor_test::ScopedLogFolder folder;
  CreateErrorLog(true);
  auto& good = add_server();
  LogFile log = log_at({now_ - 100});
  log.inverter_number = 7;
  good.set_log(log);
  auto& refusing = add_server();
  refusing.set_log(log);
  add_inverter(good);
  add_inverter(refusing, "wrong");
  dl_.inverters[0].raw_data.resize(3);
  dl_.inverters[0].first_record_time = 5;

  EXPECT_TRUE(dl_.Connect(1));
  const WR_INFO& wr = dl_.inverters[0];
  EXPECT_TRUE(wr.http_ok);
  EXPECT_EQ(wr.addr, 7);
  EXPECT_EQ(wr.internal_time, 0);  // reading stopped at "Wechselrichter Nr:"
  EXPECT_TRUE(wr.raw_data.empty());
  EXPECT_EQ(wr.first_record_time, 0);
  // The refusing inverter's status.
  const std::string refused = loopback_host(refusing.port());
  const std::vector<RecordedError> status_errors = {
      {"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n", "download", kLade, refused, 457},
      {"kein korrkter HTTP-Header: ", "download", kLade, refused, 464}};
  EXPECT_EQ(recorded_errors(), status_errors);
  CloseErrorLog(true);
  EXPECT_EQ(count_lines(folder.read_log(),
                        " ID: 0 Host: " + loopback_host(good.port()) + " Check-Download\n"),
            1);

  // No inverter answers: false, also when an earlier pass had accepted one of them.
  clear_errors();
  const std::uint16_t dead = closed_port();
  dl_.inverters[0].http_port = dead;
  EXPECT_FALSE(dl_.Connect(1));
  std::vector<RecordedError> expected = {
      {"::connect() failed:", "connection", "Connection::connect", loopback_host(dead), 167}};
  expected.insert(expected.end(), status_errors.begin(), status_errors.end());
  EXPECT_EQ(recorded_errors(), expected);

  dl_.inverters.clear();
  EXPECT_FALSE(dl_.Connect(1));
}

TEST_F(LogDownloadTest, BreakFromASecondThread) {
  auto& server = add_server();
  std::vector<std::int64_t> rows;
  for (int k = 0; k < 1000; ++k) rows.push_back(now_ - 70000 + 60 * k);
  server.set_log(log_at(rows));
  // The whole answer takes about two seconds, so a late breaker still stops the pass.
  server.set_behaviour(quor_sim::Behaviour::slow(256, 5ms));
  add_inverter(server);

  std::atomic<std::int64_t> lines{0};
  std::atomic<bool> wrong_position{false};
  dl_.progress = [&](std::int32_t position, std::int64_t n) {
    if (position != 0) wrong_position = true;
    lines = n;
  };
  dl_.break_requested = true;  // a request from before the pass is discarded
  std::thread breaker([&] {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (lines < 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    dl_.BreakDownload();
  });
  const bool finished = dl_.lade(0, 1, false, 0);
  breaker.join();
  EXPECT_FALSE(finished);
  EXPECT_FALSE(dl_.break_requested.load());
  EXPECT_FALSE(wrong_position.load());
  EXPECT_GE(lines.load(), 20);
  const auto kept = dl_.inverters[0].raw_data.size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, rows.size());
  EXPECT_TRUE(recorded_errors().empty());
}

// An inverter that never completes its connect costs its connect timeout (1 s) without holding up
// the others: their answers are read while it still connects, and the reports keep group order.
TEST_F(LogDownloadTest, AnswersAreReadWhileAnotherInverterStillConnects) {
  const quor_sim::UnreachablePort never;
  ASSERT_NE(never.port(), 0);
  auto& refusing = add_server();
  refusing.set_log(log_at({now_ - 100}));
  auto& fast = add_server();
  fast.set_log(log_at({now_ - 300, now_ - 200, now_ - 100}));
  dl_.addWR("127.0.0.1", never.port(), 0, 0, "SN0", "user", "secret", 1);
  add_inverter(refusing, "wrong");
  add_inverter(fast);

  using Clock = std::chrono::steady_clock;
  Clock::time_point last_fast_line{};
  dl_.progress = [&](std::int32_t position, std::int64_t) {
    if (position == 2) last_fast_line = Clock::now();
  };
  const auto start = Clock::now();
  EXPECT_TRUE(dl_.lade(0, 1, false, 0));
  // The other's connect wait could not have ended before its timeout.
  EXPECT_LT(last_fast_line - start, 1s);
  EXPECT_EQ(times(dl_.inverters[2].raw_data),
            (std::vector<std::int64_t>{now_ - 300, now_ - 200, now_ - 100}));
  // The refused status is read before the unreachable connect fails; it is reported after it.
  const std::string refused = loopback_host(refusing.port());
  EXPECT_EQ(
      recorded_errors(),
      (std::vector<RecordedError>{
          {"::connect() failed:", "connection", "Connection::connect", loopback_host(never.port()),
           167},
          {"Fehler im HTTP-header: HTTP/1.0 401 Unauthorized\r\n", "download", kLade, refused, 457},
          {"kein korrkter HTTP-Header: ", "download", kLade, refused, 464}}));
}

// A break while an inverter still connects keeps the rows of the ones that answered; the
// unfinished connect is given up unreported.
TEST_F(LogDownloadTest, BreakWhileAnotherInverterStillConnectsKeepsTheRowsRead) {
  const quor_sim::UnreachablePort never;
  ASSERT_NE(never.port(), 0);
  auto& fast = add_server();
  fast.set_log(log_at({now_ - 300, now_ - 200, now_ - 100}));
  dl_.addWR("127.0.0.1", never.port(), 0, 0, "SN0", "user", "secret", 1);
  add_inverter(fast);

  std::thread breaker([&] {
    std::this_thread::sleep_for(500ms);
    dl_.BreakDownload();
  });
  const bool finished = dl_.lade(0, 1, false, 0);
  breaker.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(times(dl_.inverters[1].raw_data),
            (std::vector<std::int64_t>{now_ - 300, now_ - 200, now_ - 100}));
  EXPECT_TRUE(recorded_errors().empty());
}

}  // namespace
}  // namespace quor_inverter_driver::download_test
