#include "connection/http_download_group.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <thread>

#include "download_fixture.h"
#include "sim/unreachable_port.h"

namespace quor_inverter_driver::download_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLineFun = "HttpDownloadGroup::getNextLine";
constexpr const char* kTooLong = "getNextzeile(): line too short: ";

struct Got {
  std::int32_t result;
  std::int32_t ident;
  std::string line;
  friend bool operator==(const Got&, const Got&) = default;
};

void PrintTo(const Got& g, std::ostream* os) {
  *os << "{" << g.result << ", " << g.ident << ", " << ::testing::PrintToString(g.line) << "}";
}

class LineReaderTest : public DownloadFixture {
 protected:
  void TearDown() override {
    group_.reset();  // closes the sockets it still holds
    DownloadFixture::TearDown();
  }
  // Sends the request to `server` and hands the connection to the group; with `arrived` > 0 only
  // once that many bytes of the answer are waiting in the socket.
  void add(quor_sim::WebServer& server, std::int32_t ident, std::size_t arrived = 0) {
    HttpConnection con;
    ASSERT_TRUE(con.connect("127.0.0.1", server.port()));
    if (arrived > 0) {
      // Room for the whole answer: several of the group's receives may be asked to wait there.
      const int room = static_cast<int>(4 * arrived);
      ASSERT_EQ(::setsockopt(con.sock.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    }
    ASSERT_TRUE(con.startDownload("/LogDaten.dat", "user", "secret"));
    if (arrived > 0) {
      std::string peek(arrived, '\0');
      const auto deadline = std::chrono::steady_clock::now() + 1s;
      while (::recv(con.sock.fd(), peek.data(), arrived, MSG_PEEK | MSG_DONTWAIT) <
             static_cast<ssize_t>(arrived)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_NE(group_->addDownload(con, ident), nullptr);
    EXPECT_FALSE(con.is_ok());  // the group owns the socket now
  }
  // Every line up to the end; the final empty result is not listed.
  std::vector<Got> read_all(std::int32_t timeout = 1) {
    std::vector<Got> got;
    std::string line;
    for (;;) {
      std::int32_t ident = -1;
      const std::int32_t r = group_->getNextLine(line, ident, timeout);
      if (r <= 0 && line.empty()) {
        last_result_ = r;
        return got;
      }
      got.push_back({r, ident, line});
    }
  }

  std::unique_ptr<HttpDownloadGroup> group_ = std::make_unique<HttpDownloadGroup>();
  std::int32_t last_result_ = 99;
};

TEST_F(LineReaderTest, LineEndings) {
  struct Case {
    const char* name;
    std::string data;  // sent in one piece, then the server closes
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"crlf, lf lf, final line", "A\r\nB\n\nC", {"A\r\n", "B\n\n", "C\n"}},
      {"close after crlf", "A\r\n", {"A\r\n", "\n"}},
      {"lone cr is data", "A\rB\n", {"A\rB\n", "\n"}},
      {"nothing at all", "", {"\n"}},
      {"empty lines", "\r\n\r\nx\n\n\ny", {"\r\n", "\r\n", "x\n\n", "\n", "y\n"}},
      {"crlf then lf", "A\r\n\nB\n", {"A\r\n", "\n", "B\n", "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    group_ = std::make_unique<HttpDownloadGroup>();
    auto& server = add_server();
    server.set_answer(c.data);
    add(server, 7);
    std::vector<Got> expected;
    for (std::size_t k = 0; k < c.lines.size(); ++k) {
      // The last line comes with the end of the last active connection.
      expected.push_back({k + 1 == c.lines.size() ? 0 : 1, 7, c.lines[k]});
    }
    EXPECT_EQ(read_all(), expected);
    EXPECT_EQ(last_result_, 0);
  }
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LineReaderTest, CrAtTheEndOfAReceiveIsPartOfTheLine) {
  auto& server = add_server();
  server.set_answer("AB\r\nCD\r\n");
  server.set_behaviour({{3, 4}, 30ms, std::nullopt, quor_sim::Behaviour::End::close});
  add(server, 0);
  // "AB\r" | "\nCD\r" | "\n": each CR ends a receive, the LF of the next one ends the line.
  EXPECT_EQ(read_all(), (std::vector<Got>{{1, 0, "AB\r\n"}, {1, 0, "CD\r\n"}, {0, 0, "\n"}}));
}

TEST_F(LineReaderTest, InterleavedServersKeepTheirLinesWhole) {
  std::map<std::int32_t, std::vector<std::string>> sent;
  for (std::int32_t ident : {3, 5}) {
    auto& server = add_server();
    std::string data;
    for (int n = 0; n < 20; ++n) {
      const std::string line = "server " + std::to_string(ident) + " line " + std::to_string(n) +
                               std::string(static_cast<std::size_t>(n), '.') + "\r\n";
      sent[ident].push_back(line);
      data += line;
    }
    sent[ident].push_back("\n");  // the server closes after its last CR LF
    server.set_answer(data);
    // Pieces much shorter than a line, so that every line needs several receives.
    server.set_behaviour(quor_sim::Behaviour::slow(ident == 3 ? 5 : 7, 1ms));
    add(server, ident);
  }
  std::map<std::int32_t, std::vector<std::string>> got;
  int switches = 0;
  std::int32_t previous = -1;
  for (const auto& g : read_all()) {
    got[g.ident].push_back(g.line);
    if (previous != -1 && g.ident != previous) ++switches;
    previous = g.ident;
  }
  EXPECT_EQ(got, sent);
  EXPECT_GT(switches, 2);  // the answers really were read side by side
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LineReaderTest, ReadyConnectionsTakeTurns) {
  // Lines of 64 bytes: one receive holds kPerReceive of them.
  constexpr std::size_t kPerReceive = kRecvBufferSize / 64;
  constexpr std::size_t kLines = 3 * kPerReceive;
  std::map<std::int32_t, std::vector<std::string>> sent;
  for (std::int32_t ident : {3, 5}) {
    auto& server = add_server();
    std::string data;
    for (std::size_t n = 0; n < kLines; ++n) {
      std::string line = std::to_string(ident) + ":" + std::to_string(n);
      line.resize(63, '.');
      sent[ident].push_back(line + "\n");
      data += sent[ident].back();
    }
    server.set_answer(data);  // all at once, then the close
    add(server, ident, data.size());
  }
  // Both answers are there before the first wait. The current connection (position 0 at first)
  // comes last, so every used-up receive hands over to the other one.
  std::vector<Got> expected;
  for (std::size_t block = 0; block < 3; ++block) {
    for (std::int32_t ident : {5, 3}) {
      for (std::size_t n = block * kPerReceive; n < (block + 1) * kPerReceive; ++n) {
        expected.push_back({2, ident, sent[ident][n]});
      }
    }
  }
  // Then both closes; 3 was current.
  expected.push_back({1, 5, "\n"});
  expected.push_back({0, 3, "\n"});
  EXPECT_EQ(read_all(), expected);
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LineReaderTest, AtMost64SocketsInOneWait) {
  // The first 64 answer late; the 65th at once, but it is not watched before one of the others
  // has ended.
  for (std::int32_t ident = 0; ident <= 64; ++ident) {
    auto& server = add_server();
    if (ident < 64) {
      server.set_answer("-\n");
      server.set_behaviour({{}, {}, std::nullopt, quor_sim::Behaviour::End::close, 200ms});
    } else {
      server.set_answer("x\n");
    }
    add(server, ident);
  }
  const auto got = read_all();
  EXPECT_EQ(last_result_, 0);
  std::map<std::int32_t, std::vector<std::string>> lines;
  std::size_t ended_before_65th = 0;
  for (const auto& g : got) {
    if (g.ident == 64 && lines[64].empty()) {
      for (const auto& [ident, l] : lines) ended_before_65th += l.size() == 2 ? 1 : 0;
    }
    lines[g.ident].push_back(g.line);
  }
  ASSERT_EQ(lines.size(), 65u);
  for (std::int32_t ident = 0; ident < 64; ++ident) {
    EXPECT_EQ(lines[ident], (std::vector<std::string>{"-\n", "\n"})) << ident;
  }
  EXPECT_EQ(lines[64], (std::vector<std::string>{"x\n", "\n"}));
  EXPECT_GE(ended_before_65th, 1u);
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LineReaderTest, LineLengthLimits) {
  struct Case {
    const char* name;
    std::string data;
    std::size_t delivered;    // length of the first line, 0 when none
    std::int32_t error_line;  // 0 when no report
  };
  const Case cases[] = {
      {"4093 bytes and lf", std::string(4093, 'x') + "\n", 4094, 0},
      {"4093 bytes and cr lf", std::string(4093, 'x') + "\r\n", 4095, 0},
      {"final line of 4094 bytes", std::string(4094, 'x'), 4095, 0},
      {"4094 bytes before lf", std::string(4094, 'x') + "\n", 0, 848},  // too long at its end
      {"no end in sight", std::string(5000, 'x') + "\n", 0, 857},       // overflows while read
      {"final line of 4095 bytes", std::string(4095, 'x'), 0, 988},     // too long at close
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_errors();
    quor_test::ScopedLogFolder folder;
    CreateErrorLog(true);
    group_ = std::make_unique<HttpDownloadGroup>();
    auto& server = add_server();
    server.set_answer(c.data);
    add(server, 7);
    const auto got = read_all();
    CloseErrorLog(true);
    EXPECT_EQ(last_result_, 0);
    if (c.delivered > 0) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].line.size(), c.delivered);
      EXPECT_TRUE(recorded_errors().empty());
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(recorded_errors(),
                (std::vector<RecordedError>{{kTooLong, "connection", kLineFun,
                                             loopback_host(server.port()), c.error_line}}));
      // The id of the log line is the list position.
      EXPECT_EQ(count_lines(folder.read_log(),
                            " ID: 0 Host: " + loopback_host(server.port()) + " " + kTooLong + "\n"),
                1);
    }
  }
}

TEST_F(LineReaderTest, SilentServersAreGivenUp) {
  quor_test::ScopedLogFolder folder;
  CreateErrorLog(true);
  auto& server = add_server();
  server.set_behaviour(quor_sim::Behaviour::silent());
  add(server, 0);
  EXPECT_TRUE(read_all(1).empty());
  EXPECT_EQ(last_result_, 0);
  EXPECT_TRUE(recorded_errors().empty());
  CloseErrorLog(true);
  const std::string log = folder.read_log();
  // One wait, then five more timeouts (one fewer when a loaded machine wakes up late).
  const int waits = count_lines(log, " ID: 0 Host:  select: 0\n");
  EXPECT_GE(waits, 5) << log;
  EXPECT_LE(waits, 6) << log;
  EXPECT_EQ(count_lines(log, " ID: 0 Host:  FD_ISSET: 1\n"), 1) << log;
}

TEST_F(LineReaderTest, CloseSocketDropsWhatIsLeft) {
  auto& first = add_server();
  first.set_answer("a1\na2\na3\n");
  auto& second = add_server();
  second.set_answer("b1\nb2\n");
  second.set_behaviour({{}, {}, std::nullopt, quor_sim::Behaviour::End::close, 200ms});
  add(first, 10);
  add(second, 20);
  std::string line;
  std::int32_t ident = -1;
  ASSERT_EQ(group_->getNextLine(line, ident, 1), 2);
  ASSERT_EQ(line, "a1\n");  // the second server is still waiting
  EXPECT_TRUE(group_->CloseSocket(10));
  EXPECT_FALSE(group_->CloseSocket(11));
  EXPECT_EQ(group_->getAnzAktiv(), 1);
  EXPECT_EQ(read_all(), (std::vector<Got>{{1, 20, "b1\n"}, {1, 20, "b2\n"}, {0, 20, "\n"}}));
}

TEST_F(LineReaderTest, WatchedConnectsEndTheWait) {
  // An empty group waits for the watch alone, without "no connection defined"; a connect still
  // running stays so until it is expired, and then fails as reported.
  const quor_sim::UnreachablePort never;
  ASSERT_NE(never.port(), 0);
  Connection running;
  running.begin_connect("127.0.0.1", never.port());
  ASSERT_TRUE(running.connect_pending());
  const int running_fd = running.sock.fd();
  ConnectWatch watch{std::span(&running_fd, 1), 50};
  std::string line = "old";
  std::int32_t ident = -1;
  EXPECT_EQ(group_->getNextLine(line, ident, 1, &watch), kConnectsDue);
  EXPECT_TRUE(line.empty());
  EXPECT_TRUE(recorded_errors().empty());
  Connection* const runnings[] = {&running};
  Connection::check_connects(runnings, false);
  EXPECT_TRUE(running.connect_pending());
  Connection::check_connects(runnings, true);
  EXPECT_FALSE(running.end_connect());
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"::connect() failed:", "connection", "Connection::connect",
                                         loopback_host(never.port()), 167}}));
  clear_errors();

  // A connect that has ended (a connected socket is writable) comes before data that waits; the
  // data follows once the connect is no longer watched.
  auto& server = add_server();
  server.set_answer("a1\n");
  auto& other = add_server();
  add(server, 7, 3);
  Connection ended;
  ASSERT_TRUE(ended.connect("127.0.0.1", other.port()));
  const int ended_fd = ended.sock.fd();
  watch = {std::span(&ended_fd, 1), 1000};
  EXPECT_EQ(group_->getNextLine(line, ident, 1, &watch), kConnectsDue);
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(read_all(), (std::vector<Got>{{1, 7, "a1\n"}, {0, 7, "\n"}}));
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(LineReaderTest, FailuresOfTheGroup) {
  std::string line = "old";
  std::int32_t ident = -1;
  // Nothing to read.
  EXPECT_EQ(group_->getNextLine(line, ident, 1), -1);
  EXPECT_TRUE(line.empty());

  // A connection that was never connected is refused.
  HttpConnection idle;
  EXPECT_EQ(group_->addDownload(idle, 0), nullptr);
  EXPECT_FALSE(group_->checkIndex(0));

  Connection::startup_ok = false;
  EXPECT_EQ(group_->addDownload(idle, 0), nullptr);
  Connection::startup_ok = true;

  // A wait that fails (a negative timeout) ends the reading.
  auto& server = add_server();
  server.set_behaviour(quor_sim::Behaviour::silent());
  add(server, 0);
  EXPECT_TRUE(group_->checkIndex(0));
  EXPECT_EQ(group_->getNextLine(line, ident, -1), -1);
  EXPECT_TRUE(line.empty());

  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{
                {"no connection defined", "connection", kLineFun, "", 823},
                {"addDownload() only with correkt and startet connections: ", "connection",
                 "HttpDownloadGroup::addDownload", "", 687},
                {"winsock not initialized; call Connection::WinsockStartup first", "connection",
                 "HttpDownloadGroup::addDownload", "", 665},
                {"::select failed: ", "connection", kLineFun, "", 957},
            }));
}

TEST_F(LineReaderTest, ResetConnectionIsReportedAndTheOthersGoOn) {
  quor_test::ScopedLogFolder folder;
  CreateErrorLog(true);
  auto& healthy = add_server();
  healthy.set_answer("h1\nh2\n");
  healthy.set_behaviour(quor_sim::Behaviour::slow(3, 60ms));
  auto& failing = add_server();
  failing.set_answer("r1\nr2\npartial");
  failing.set_behaviour(quor_sim::Behaviour::reset_after(13));
  add(healthy, 1);
  add(failing, 7);  // at position 1

  std::map<std::int32_t, std::vector<std::string>> got;
  for (const auto& g : read_all()) got[g.ident].push_back(g.line);
  EXPECT_EQ(got[7], (std::vector<std::string>{"r1\n", "r2\n"}));  // the partial line is lost
  EXPECT_EQ(got[1], (std::vector<std::string>{"h1\n", "h2\n", "\n"}));
  EXPECT_EQ(last_result_, 0);
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{
                {"::recv failed:", "connection", kLineFun, loopback_host(failing.port()), 975}}));
  CloseErrorLog(true);
  // The log names the list position, not the caller's number.
  const std::string log = folder.read_log();
  EXPECT_EQ(count_lines(log, " ID: 1 Host: " + loopback_host(failing.port()) + " ::recv failed:\n"),
            1)
      << log;
}

}  // namespace
}  // namespace quor_inverter_driver::download_test
