// One exchange of the online protocol client against a peer that answers with arbitrary bytes,
// over a socket pair: the request must be the protocol's, an answer is taken exactly when its
// length fits the command, the values then are those of the answer's bytes, and every refused
// answer is reported once at the exchange's own site with the outputs left as they were.
//
// Input: byte 0 picks the exchange (modulo 6), byte 1 is the bus address, the rest is the answer,
// sent in one piece; an empty answer closes the peer's side instead.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "connection/moment_connection.h"
#include "connection/online_frames.h"
#include "error_list/error_list.h"
#include "fuzz/fuzz_check.h"

namespace qid = quor_inverter_driver;
namespace online = quor_inverter_driver::online;

namespace {

struct Exchange {
  online::Command command;
  const char* fun;
  std::int32_t recv_line;
};
constexpr Exchange kExchanges[6] = {
    {online::kName, "MomentConnection::getWRName", 388},
    {online::kSerialNumber, "MomentConnection::getWRSerialnumber", 417},
    {online::kStatus, "MomentConnection::getStatus", 461},
    {online::kTotalEnergy, "MomentConnection::getGesamtenergie", 490},
    {online::kDayEnergy, "MomentConnection::getTagesenergie", 517},
    {online::kValueSet, "MomentConnection::getSSL", 574},
};

// Reads the request, then answers (or closes).
void peer(int fd, const std::vector<std::uint8_t>& answer, std::vector<std::uint8_t>& request) {
  std::uint8_t buf[online::kRequestSize];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  request.assign(buf, buf + got);
  if (answer.empty()) {
    ::shutdown(fd, SHUT_WR);
  } else {
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Beyond the receive buffer every answer is refused the same way.
  if (size < 2 || size - 2 > 8192) return 0;
  const Exchange& x = kExchanges[data[0] % 6];
  const std::uint8_t adr = data[1];
  const std::vector<std::uint8_t> answer(data + 2, data + size);
  const std::span<const std::uint8_t> a(answer);

  int fds[2];
  QUOR_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  qid::clear_errors();
  std::vector<std::uint8_t> request;
  std::thread answering(peer, fds[1], std::cref(answer), std::ref(request));

  qid::MomentConnection con;
  con.sock = qid::net::Socket(fds[0]);
  con.connected = true;
  con.host = "127.0.0.1";
  con.port = 81;

  bool ok = false;
  // Outputs start from values no answer of the right length can leave unchanged everywhere.
  std::int32_t status = 77, energy = 77;
  bool fault = true;
  std::int16_t code = 77;
  double v[18];
  for (double& d : v) d = 0.5;
  std::optional<std::string> text;
  switch (x.command) {
    case online::kName:
      text = con.getWRName(adr, 1);
      ok = text.has_value();
      if (ok) QUOR_FUZZ_CHECK(*text == *online::decode_name(a));
      if (ok) QUOR_FUZZ_CHECK(text->size() <= 16);
      break;
    case online::kSerialNumber:
      text = con.getWRSerialnumber(adr, 1);
      ok = text.has_value();
      if (ok) QUOR_FUZZ_CHECK(*text == *online::decode_serial_number(a));
      if (ok) QUOR_FUZZ_CHECK(text->size() <= 13);
      break;
    case online::kStatus: {
      ok = con.getStatus(adr, status, fault, code, 1);
      if (ok) {
        const online::Status s = *online::decode_status(a);
        QUOR_FUZZ_CHECK(status == s.status && fault == s.stoerung && code == s.stoer_code);
      } else {
        QUOR_FUZZ_CHECK(status == 77 && fault && code == 77);
      }
      break;
    }
    case online::kTotalEnergy:
    case online::kDayEnergy:
      ok = x.command == online::kTotalEnergy ? con.getGesamtenergie(adr, energy, 1)
                                             : con.getTagesenergie(adr, energy, 1);
      QUOR_FUZZ_CHECK(energy == (ok ? *online::decode_energy(a) : 77));
      break;
    case online::kValueSet: {
      ok = con.getSSL(adr, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11],
                      v[12], v[13], v[14], v[15], v[16], v[17], 1);
      if (ok) {
        const online::ValueSet s = *online::decode_value_set(a);
        QUOR_FUZZ_CHECK(v[0] == s.spann_string_1 && v[2] == s.leist_string_1);
        QUOR_FUZZ_CHECK(v[16] == s.strom_phase_3 && v[17] == s.leist_phase_3);
      } else {
        for (double d : v) QUOR_FUZZ_CHECK(d == 0.5);
      }
      break;
    }
  }
  answering.join();

  QUOR_FUZZ_CHECK(request.size() == online::kRequestSize);
  const online::Request expected = online::make_request(adr, x.command);
  QUOR_FUZZ_CHECK(std::memcmp(request.data(), expected.data(), expected.size()) == 0);
  // The answer came in one piece, so it is taken exactly when its length fits.
  QUOR_FUZZ_CHECK(ok == online::response_size_fits(x.command, answer.size()));
  const auto& errors = qid::get_errors();
  if (ok) {
    QUOR_FUZZ_CHECK(errors.empty());
  } else {
    QUOR_FUZZ_CHECK(errors.size() == 1);
    QUOR_FUZZ_CHECK(errors[0].line == x.recv_line && std::string(errors[0].fun) == x.fun);
    QUOR_FUZZ_CHECK(errors[0].beschreibung == "::recv failed: ");
    QUOR_FUZZ_CHECK(errors[0].host == "127.0.0.1 - 81");
  }
  // A refused answer leaves the connection as it was.
  QUOR_FUZZ_CHECK(con.connected);
  ::close(fds[1]);
  qid::clear_errors();
  return 0;
}
