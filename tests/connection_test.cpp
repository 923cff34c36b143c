/*
 * Runs Connection through connecting and disconnecting over loopback sockets, checking after each
 * step the return value, the state left in the object and the records in the error list. Before a
 * test the fixture starts the socket layer, empties the error list and counts the open
 * descriptors. After the test it counts them again, so a socket left open fails a test whose own
 * checks all passed. The last test covers the socket helpers without the fixture.
 */
#include "connection/connection.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "error_list/error_list.h"
#include "quor_inverter_driver/driver_core.h"
#include "sim/sim_socket.h"
#include "test_support.h"

namespace quor_inverter_driver {
namespace {

using quor_test::open_fd_count;
using quor_test::recorded_errors;
using quor_test::RecordedError;

constexpr const char* kFun = "Connection::connect";

using quor_test::RefusingPort;

// The descriptor number the next socket will get.
int next_descriptor() {
  // POSIX gives out the lowest free number, so the number of the closed copy comes up again,
  // provided nothing opens a descriptor in between.
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver_core::InitializeWinsock());
    clear_errors();
    // Counted last, so descriptors opened during startup belong to the baseline.
    fds_before_ = open_fd_count();
  }
  void TearDown() override {
    // The flag is static and outlives the test that clears it; left false, it would carry over
    // into the tests that follow.
    Connection::startup_ok = true;
    clear_errors();
    // The locals of the test body are gone by now, so sockets they owned are closed and do not
    // count.
    EXPECT_EQ(open_fd_count(), fds_before_);
  }
  int fds_before_ = 0;
};

TEST_F(ConnectionTest, RefusedBeforeTheSocketLayerIsStarted) {
  Connection::startup_ok = false;
  Connection c;
  EXPECT_FALSE(c.connect("127.0.0.1", 80));
  EXPECT_FALSE(c.is_ok());
  EXPECT_EQ(
      recorded_errors(),
      (std::vector<RecordedError>{{"winsock not initialized; call Connection::WinsockStartup first",
                                   "connection", kFun, "", 139}}));
  EXPECT_TRUE(Connection::WinsockStartup());
}

TEST_F(ConnectionTest, ConnectsByAddressAndByName) {
  quor_sim::UniqueFd server = quor_sim::listen_loopback();
  const std::uint16_t port = quor_sim::local_port(server.get());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    Connection c;
    ASSERT_TRUE(c.connect(host, port)) << host;
    EXPECT_TRUE(c.is_ok());
    EXPECT_EQ(c.host, host);
    EXPECT_EQ(c.port, port);
    // Takes this client off the queue of the shared listener, so that the next pass accepts its
    // own connection.
    quor_sim::UniqueFd peer = quor_sim::accept_client(server.get());
    ASSERT_TRUE(peer.valid());
    EXPECT_TRUE(c.disconnect());
    EXPECT_FALSE(c.is_ok());
  }
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(ConnectionTest, SecondConnectLeavesTheFirstOpenAndUsable) {
  quor_sim::UniqueFd server = quor_sim::listen_loopback();
  const std::uint16_t port = quor_sim::local_port(server.get());
  Connection c;
  ASSERT_TRUE(c.connect("127.0.0.1", port));
  quor_sim::UniqueFd peer = quor_sim::accept_client(server.get());
  // The listener is still open, so the refusal comes from the object's state and not from the
  // network.
  EXPECT_FALSE(c.connect("127.0.0.1", port));
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{
                {"winsock already initialized, call Connection::disconnect() first", "connection",
                 kFun, "", 144}}));
  EXPECT_TRUE(c.is_ok());
  // The peer was accepted before the second attempt; four bytes arriving there show that sock is
  // still the first socket.
  ASSERT_EQ(net::send_once(c.sock, std::string("ping")), 4);
  char buf[8] = {};
  EXPECT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 4);
}

TEST_F(ConnectionTest, FailuresKeepTheLastSuccessfulEndpointAndLeaveNoSocket) {
  quor_sim::UniqueFd server = quor_sim::listen_loopback();
  const std::uint16_t good = quor_sim::local_port(server.get());
  const RefusingPort closed;
  const std::uint16_t refused = closed.port();
  Connection c;
  ASSERT_TRUE(c.connect("127.0.0.1", good));
  ASSERT_TRUE(c.disconnect());

  EXPECT_FALSE(c.connect("127.0.0.1", refused));
  EXPECT_FALSE(c.connect("", 5));  // no address, and no name to resolve
  EXPECT_FALSE(c.is_ok());
  EXPECT_FALSE(c.sock.valid());
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, good);

  const auto errors = recorded_errors();
  // Stops here on a wrong count, since the checks below index both records.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], (RecordedError{"::connect() failed:", "connection", kFun,
                                      "127.0.0.1 - " + std::to_string(refused), 167}));
  EXPECT_EQ(errors[1], (RecordedError{"::gethostbyname() failed: ", "connection", kFun, "", 153}));
}

TEST_F(ConnectionTest, RefusedConnectReportsTheHandleOfTheAttempt) {
  quor_test::ScopedLogFolder folder;
  ASSERT_TRUE(CreateErrorLog(true));
  const RefusingPort closed;
  const int fds = open_fd_count();
  // Taken after the log and the port are set up, as a descriptor opened later would shift the
  // predicted number.
  const int attempt_fd = next_descriptor();
  {
    Connection c;
    EXPECT_FALSE(c.connect("127.0.0.1", closed.port()));
    // Checked while c still exists: the failed connect must close its socket itself, not leave
    // that to the destructor.
    EXPECT_EQ(open_fd_count(), fds);
  }
  CloseErrorLog(true);
  const std::string log = folder.read_log();
  EXPECT_NE(log.find("ID: " + std::to_string(attempt_fd) + " Host: 127.0.0.1 - " +
                     std::to_string(closed.port()) + " ::connect() failed:\n"),
            std::string::npos)
      << log;
}

TEST(SocketApi, IdTextIsUnsignedAndDottedParsingHasTheAllOnesRule) {
  EXPECT_EQ(net::id_text(net::kInvalidSocket), "4294967295");
  EXPECT_EQ(net::id_text(7), "7");
  // This valid address has all 32 bits set, the same value that reports a failed parse, so callers
  // cannot tell the two apart.
  EXPECT_EQ(net::parse_dotted("255.255.255.255"), net::kNoAddress);
  EXPECT_EQ(net::parse_dotted("inverter-1"), net::kNoAddress);
  EXPECT_EQ(net::parse_dotted("127.0.0.1"), htonl(0x7F000001));
}

}  // namespace
}  // namespace quor_inverter_driver
