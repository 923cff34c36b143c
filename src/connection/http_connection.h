#ifndef QUOR_CONNECTION_HTTP_CONNECTION_H_
#define QUOR_CONNECTION_HTTP_CONNECTION_H_

// Sends one HTTP/1.0 GET request with Basic authentication; the download group reads the answer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "connection/connection.h"

namespace quor_inverter_driver {

class HttpConnection : public Connection {
 public:
  // A log file is a bulk transfer of up to megabytes: with room for a good part of it from the
  // start, the server sends without waiting for the window to open (the system's small first
  // buffer cost a tenth of a plant's download over loopback).
  static constexpr int kLogReceiveBuffer = 1 << 20;
  HttpConnection() { receive_buffer = kLogReceiveBuffer; }

  // True when the whole request was sent; the connection then stays connected for the hand-over.
  // On failure `connected` is false and the socket is still open: the caller closes it.
  bool startDownload(std::string filename, std::string user, std::string passwd);
  // connect and startDownload in one, closing the socket again when the request fails.
  bool oneDownload(std::string host, std::uint16_t port, std::string filename, std::string user,
                   std::string passwd);
};

// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) of the NUL-terminated `ein` into `aus`
// of `aus_len_max` bytes, terminator included. False when an argument is null, the buffer has
// fewer than 4 bytes, or the output does not fit in aus_len_max - 2 characters.
bool encode(const char* ein, char* aus, std::size_t aus_len_max);
// One group: `in` holds 3 bytes (missing ones zero), `len` (1 to 3) of them real; writes 4 chars.
void encodeblock(const unsigned char in[3], char out[4], int len);

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_HTTP_CONNECTION_H_
