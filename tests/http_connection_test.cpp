/*
 * Checks how a download request is built and sent, from encoding the credentials to the bytes that
 * reach the peer. The encoder is tested alone first; the connection tests then run over loopback,
 * against the simulated web server or a bare listening socket that lets the test read the raw
 * bytes. They also settle who closes the socket after a failure: startDownload leaves it open for
 * its caller, while oneDownload, which connects by itself, closes it. The error list is compared
 * in full, so a changed message or reported line number breaks these tests.
 */
#include "connection/http_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "download_fixture.h"

namespace quor_inverter_driver::download_test {
namespace {

constexpr const char* kStartFun = "HttpConnection::startDownload";

struct Base64Case {
  const char* in;
  const char* out;
};

TEST(Base64Test, EncodesGroupsWithPadding) {
  const Base64Case cases[] = {
      {"", ""},
      {"f", "Zg=="},    // one byte: two pads
      {"fo", "Zm8="},   // two bytes: one pad
      {"foo", "Zm9v"},  // three bytes: none
      {"foob", "Zm9vYg=="},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"\xFF\xFE\xFD", "//79"},  // bytes above 0x7F are unsigned
      {"\xFC:\x01", "/DoB"},
  };
  for (const auto& c : cases) {
    char out[64];
    ASSERT_TRUE(encode(c.in, out, sizeof out)) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  // No line breaks, however long the input.
  const std::string long_input(300, 'a');
  char out[512];
  ASSERT_TRUE(encode(long_input.c_str(), out, sizeof out));
  // 300 bytes make 100 groups of three, each giving four characters.
  EXPECT_EQ(std::strlen(out), 400u);
  EXPECT_EQ(std::strpbrk(out, "\r\n"), nullptr);
}

TEST(Base64Test, RefusesWhatDoesNotFit) {
  char out[8];
  // The filler shows whether a refused call has touched the buffer.
  std::memset(out, '#', sizeof out);
  EXPECT_FALSE(encode(nullptr, out, sizeof out));
  EXPECT_FALSE(encode("abc", nullptr, sizeof out));
  EXPECT_FALSE(encode("", out, 3));                              // fewer than 4 bytes
  EXPECT_EQ(std::string(out, sizeof out), std::string(8, '#'));  // nothing written

  // n characters need n + 2 bytes.
  EXPECT_TRUE(encode("foo", out, 6));
  EXPECT_STREQ(out, "Zm9v");
  // Four characters and the terminator would fit into 5 bytes, but the encoder asks for one byte
  // more and refuses.
  EXPECT_FALSE(encode("foo", out, 5));
}

class HttpConnectionTest : public DownloadFixture {};

TEST_F(HttpConnectionTest, SendsTheRequestInOnePiece) {
  auto& server = add_server("ad:min", "pw");
  HttpConnection con;
  ASSERT_TRUE(con.connect("127.0.0.1", server.port()));
  // A colon in the user name goes through unchanged.
  ASSERT_TRUE(con.startDownload("/LogDaten.dat", "ad:min", "pw"));
  EXPECT_TRUE(con.is_ok());
  // The server takes the request on its own time, so the test must wait for it before reading the
  // list.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(1)));
  EXPECT_EQ(server.requests()[0],
            "GET /LogDaten.dat HTTP/1.0\r\nAuthorization: Basic YWQ6bWluOnB3\r\n\r\n");
  EXPECT_TRUE(recorded_errors().empty());
}

TEST_F(HttpConnectionTest, CredentialsLimitedTo48Characters) {
  quor_test::ScopedLogFolder folder;
  CreateErrorLog(true);
  quor_sim::UniqueFd listener = quor_sim::listen_loopback();
  const std::uint16_t port = quor_sim::local_port(listener.get());

  // 35 bytes of user and password, 36 with the colon: 48 characters.
  const std::string user = "inverter-admin";
  {
    HttpConnection con;
    ASSERT_TRUE(con.connect("127.0.0.1", port));
    EXPECT_TRUE(con.startDownload("/LogDaten.dat", user, std::string(21, 'p')));
    // Accepting this late works because the system completes the connection and keeps the sent
    // bytes while it waits in the listener's queue.
    quor_sim::UniqueFd peer = quor_sim::accept_client(listener.get());
    char buf[256];
    const auto n = ::recv(peer.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::size_t frame =
        std::strlen("GET /LogDaten.dat HTTP/1.0\r\nAuthorization: Basic \r\n\r\n");
    EXPECT_EQ(static_cast<std::size_t>(n), frame + 48);
  }
  EXPECT_TRUE(recorded_errors().empty());

  // One byte more: reported, and nothing is sent.
  const std::string password = "Geheim-" + std::string(15, 'q');
  HttpConnection con;
  ASSERT_TRUE(con.connect("127.0.0.1", port));
  // Taken while the socket is open; once it is closed the descriptor is gone, and the log check
  // below needs this text.
  const std::string id = net::id_text(con.sock.fd());
  EXPECT_FALSE(con.startDownload("/LogDaten.dat", user, password));
  EXPECT_FALSE(con.is_ok());
  // The password makes 37 bytes with user and colon, hence 13 groups or 52 characters. The message
  // names the user only, and the host stays empty, unlike the entry for a failed send.
  EXPECT_EQ(recorded_errors(),
            (std::vector<RecordedError>{{"base64 encrypting of\"inverter-admin\" failed",
                                         "connection", kStartFun, "", 226}}));
  ASSERT_TRUE(con.sock.valid());  // the caller closes it
  // Closing comes before the receive: the peer then reads 0, the end of the stream, which proves
  // that no byte was sent. On an open connection the receive would block.
  con.sock.close();
  quor_sim::UniqueFd peer = quor_sim::accept_client(listener.get());
  char buf[16];
  EXPECT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 0);

  CloseErrorLog(true);
  const std::string log = folder.read_log();
  EXPECT_NE(log.find(" ID: " + id + " Host:  base64 encrypting of\"inverter-admin\" failed\n"),
            std::string::npos);
  EXPECT_EQ(log.find("Geheim"), std::string::npos);  // the password never shows
}

TEST_F(HttpConnectionTest, FailedSendIsReportedAndLeavesTheSocketToTheCaller) {
  quor_sim::UniqueFd listener = quor_sim::listen_loopback();
  const std::uint16_t port = quor_sim::local_port(listener.get());
  HttpConnection con;
  ASSERT_TRUE(con.connect("127.0.0.1", port));
  ::shutdown(con.sock.fd(), SHUT_WR);  // every send fails from now on
  // Sending on a socket shut for writing also raises SIGPIPE unless that is suppressed, so getting
  // past this line shows that the signal did not end the process.
  EXPECT_FALSE(con.startDownload("/LogDaten.dat", "user", "secret"));
  EXPECT_FALSE(con.is_ok());
  EXPECT_TRUE(con.sock.valid());
  EXPECT_EQ(recorded_errors(), (std::vector<RecordedError>{{"::send() failed", "connection",
                                                            kStartFun, loopback_host(port), 262}}));
  con.sock.close();
}

TEST_F(HttpConnectionTest, OneDownloadConnectsAndCleansUp) {
  auto& server = add_server("user", "secret");
  HttpConnection con;
  ASSERT_TRUE(con.oneDownload("127.0.0.1", server.port(), "/LogDaten.dat", "user", "secret"));
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(1)));
  EXPECT_TRUE(con.disconnect());

  // A failed request closes its socket again.
  EXPECT_FALSE(
      con.oneDownload("127.0.0.1", server.port(), "/LogDaten.dat", std::string(40, 'u'), "secret"));
  // 40 characters of user name, a colon and 6 of password are 47 bytes, or 64 characters encoded,
  // which is over the limit of 48. The connect itself had worked, so there was a socket to close.
  EXPECT_FALSE(con.sock.valid());
  EXPECT_EQ(recorded_errors().size(), 1u);
  clear_errors();

  // This flag is shared by all connections. It is set back right after the call, before the
  // checks, so that later tests can connect again.
  Connection::startup_ok = false;
  EXPECT_FALSE(con.oneDownload("127.0.0.1", server.port(), "/LogDaten.dat", "user", "secret"));
  Connection::startup_ok = true;
  EXPECT_EQ(
      recorded_errors(),
      (std::vector<RecordedError>{{"winsock not initialized; call Connection::WinsockStartup first",
                                   "connection", "HttpConnection::oneDownload", "", 274}}));
}

}  // namespace
}  // namespace quor_inverter_driver::download_test
