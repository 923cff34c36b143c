/*
 * Sends a GET request with Basic credentials over a connection that connect has opened.
 * startDownload encodes user and password into a fixed buffer, assembles the request around the
 * result, sends it in one call and overwrites its working buffers. oneDownload puts the connect in
 * front and closes the socket when the request fails.
 */
#include "connection/http_connection.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "error_list/report_sites.h"

namespace quor_inverter_driver {
namespace {

constexpr const ReportSite& kEncodeFailed = site_of(Site::kEncodeFailed);
constexpr const ReportSite& kSendFailed = site_of(Site::kRequestSendFailed);
constexpr const ReportSite& kNotStarted = site_of(Site::kOneDownloadNotStarted);

constexpr char cb64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 48 Base64 characters plus the terminator and one byte that encode keeps free: user name, colon
// and password may have 36 bytes together.
constexpr std::size_t kCredentialsBuffer = 50;

// Overwrites the credentials once they are no longer needed.
void wipe(void* p, std::size_t n) {
  // Writing through volatile keeps the compiler from dropping the stores as dead, since nothing
  // reads the memory afterwards.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

}  // namespace

// Regroups three bytes of 8 bits into four indexes of 6 bits: "Man" (0x4D 0x61 0x6E) gives 19, 22,
// 5 and 46, which is "TWFu". "M" alone gives 19 and 16, then padding: "TQ==". The second index
// also reads in[1], which is why missing bytes must be zero.
void encodeblock(const unsigned char in[3], char out[4], int len) {
  out[0] = cb64[in[0] >> 2];
  out[1] = cb64[((in[0] & 0x03) << 4) | (in[1] >> 4)];
  out[2] = len > 1 ? cb64[((in[1] & 0x0f) << 2) | (in[2] >> 6)] : '=';
  out[3] = len > 2 ? cb64[in[2] & 0x3f] : '=';
}

bool encode(const char* ein, char* aus, std::size_t aus_len_max) {
  if (ein == nullptr || aus == nullptr || aus_len_max < 4) return false;
  // With 50 bytes the limit is 49: 36 input bytes give 48 characters and fit, 37 give 52 and fail
  // once the 49th is stored. A failure leaves partial text without a terminator in `aus`.
  const std::size_t limit = aus_len_max - 1;
  std::size_t count = 0;
  // Unsigned bytes keep the shifts in encodeblock from yielding a negative index for characters
  // above 127.
  const auto* p = reinterpret_cast<const unsigned char*>(ein);
  while (*p != 0) {
    unsigned char in[3] = {0, 0, 0};
    int len = 0;
    while (len < 3 && *p != 0) in[len++] = *p++;
    char out[4];
    encodeblock(in, out, len);
    for (char c : out) {
      aus[count++] = c;
      // The terminator needs a place too, so reaching the limit is already too long.
      if (count >= limit) return false;
    }
  }
  aus[count] = '\0';
  return true;
}

bool HttpConnection::startDownload(std::string filename, std::string user, std::string passwd) {
  std::string credentials = user + ":" + passwd;
  std::array<char, kCredentialsBuffer> encoded{};
  const bool fits = encode(credentials.c_str(), encoded.data(), encoded.size());
  wipe(credentials.data(), credentials.size());
  wipe(passwd.data(), passwd.size());
  if (!fits) {
    wipe(encoded.data(), encoded.size());
    // The password stays out of every report.
    report_error(kEncodeFailed, "base64 encrypting of\"" + user + "\" failed", "",
                 net::id_text(sock.fd()));
    connected = false;
    return false;
  }
  // Sized once, so that no reallocation leaves a copy of the credentials behind unwiped.
  constexpr std::string_view kGet = "GET ";
  constexpr std::string_view kAuthorization = " HTTP/1.0\r\nAuthorization: Basic ";
  constexpr std::string_view kEnd = "\r\n\r\n";
  const std::string_view credentials_text(encoded.data());
  std::string request;
  request.reserve(kGet.size() + filename.size() + kAuthorization.size() + credentials_text.size() +
                  kEnd.size());
  request.append(kGet)
      .append(filename)
      .append(kAuthorization)
      .append(credentials_text)
      .append(kEnd);
  // This has to wait until the request is assembled, because credentials_text points into the
  // buffer.
  wipe(encoded.data(), encoded.size());
  const std::ptrdiff_t sent = net::send_once(sock, request);
  // Overwriting keeps the length, so the comparison below still has the full request size; a
  // partial send counts as a failure too.
  wipe(request.data(), request.size());
  if (sent != static_cast<std::ptrdiff_t>(request.size())) {
    report_error(kSendFailed, "::send() failed", host_text(host, port), net::id_text(sock.fd()));
    connected = false;
    return false;
  }
  return true;
}

bool HttpConnection::oneDownload(std::string new_host, std::uint16_t new_port, std::string filename,
                                 std::string user, std::string passwd) {
  // connect would refuse as well, but the check here reports under this method's own site, and
  // only once.
  if (!startup_ok) {
    report_error(kNotStarted, "winsock not initialized; call Connection::WinsockStartup first", "",
                 "0");
    return false;
  }
  if (!connect(std::move(new_host), new_port)) return false;
  if (startDownload(std::move(filename), std::move(user), std::move(passwd))) return true;
  connected = false;
  sock.close();
  return false;
}

}  // namespace quor_inverter_driver
