/*
 * Runs question-and-answer exchanges with an inverter over the inherited socket. A getter passes
 * its Exchange to exchange(), which sends the framed request, waits for readable data and takes
 * one receive, stopping at the first step that fails. The Outcome and the accepted length then
 * decide what reaches the caller: decoded values, zeros or nothing new. All exchanges share
 * recv_buffer, which send_request also uses as scratch space, so an answer has to be decoded
 * before the next request goes out on the same object.
 */
#include "connection/moment_connection.h"

#include <span>

#include "error_list/report_sites.h"

namespace quor_inverter_driver {
namespace {

constexpr const ReportSite& kSelectFailed = site_of(Site::kOnlineSelectFailed);
constexpr const ReportSite& kSelectTimeout = site_of(Site::kOnlineSelectTimeout);

// Report sites that differ per exchange. The wait has no entry here because end_wait is not told
// which exchange it ends and uses kSelectFailed and kSelectTimeout for all of them.
struct ExchangeSites {
  ReportSite send;
  ReportSite recv;
};
// These constants share names with the commands in `online`, so form() has to qualify the command
// with `online::` and leave the sites unqualified.
constexpr ExchangeSites kName{site_of(Site::kNameSend), site_of(Site::kNameRecv)};
constexpr ExchangeSites kSerial{site_of(Site::kSerialSend), site_of(Site::kSerialRecv)};
constexpr ExchangeSites kStatus{site_of(Site::kStatusSend), site_of(Site::kStatusRecv)};
constexpr ExchangeSites kTotal{site_of(Site::kTotalSend), site_of(Site::kTotalRecv)};
constexpr ExchangeSites kDay{site_of(Site::kDaySend), site_of(Site::kDayRecv)};
constexpr ExchangeSites kSsl{site_of(Site::kSslSend), site_of(Site::kSslRecv)};

constexpr const char* kSendFailed = "::send() failed: ";
constexpr const char* kRecvFailed = "::recv failed: ";

}  // namespace

MomentConnection::~MomentConnection() {
  // The socket stays with this object even after a failed send or wait, so close it here;
  // the Connection destructor then finds nothing left to close.
  sock.close();
  connected = false;
}

// `connected` keeps its value here. A later exchange on the closed socket gets -1 from the send,
// which reports the failure and clears the flag then.
void MomentConnection::Close() {
  sock.close();
}

std::string MomentConnection::where() const {
  return host_text(host, port);
}

// A timeout of 0 only looks and does not block; a negative one makes the wait return -1 and is
// reported as a failed wait, not as a timeout. A peer that closed counts as readable, so the
// result is true and the receive that follows reports the failure.
bool MomentConnection::wait_for_answer_with_timeout(std::int32_t i_nTimeout) {
  const int fd = sock.fd();
  bool ready = false;
  // A wait on no socket is an error, as select() treats it.
  const int n = sock.valid() ? net::wait_readable(std::span(&fd, 1), std::span(&ready, 1),
                                                  static_cast<int>(i_nTimeout))
                             : -1;
  // Reduces the count of ready descriptors to the code end_wait takes: -1 stays -1, 0 means the
  // time ran out, and 1 with `ready` set gives 1.
  return end_wait(n < 0 ? -1 : (n == 0 || !ready) ? 0 : 1) == Outcome::kOk;
}

namespace {

struct ExchangeForm {
  online::Command command;
  const ExchangeSites& sites;
};

// Pairs an exchange with its command byte and report sites. The returned reference points at the
// constants above, so it stays valid after the return.
ExchangeForm form(MomentConnection::Exchange e) {
  switch (e) {
    case MomentConnection::Exchange::kName:
      return {online::kName, kName};
    case MomentConnection::Exchange::kSerialNumber:
      return {online::kSerialNumber, kSerial};
    case MomentConnection::Exchange::kStatus:
      return {online::kStatus, kStatus};
    case MomentConnection::Exchange::kTotalEnergy:
      return {online::kTotalEnergy, kTotal};
    case MomentConnection::Exchange::kDayEnergy:
      return {online::kDayEnergy, kDay};
    case MomentConnection::Exchange::kValueSet:
      // The value set takes the return after the switch, which gives every path a result. A new
      // enumerator without its own case would end there too and send the value-set command.
      break;
  }
  return {online::kValueSet, kSsl};
}

}  // namespace

// Overwrites recv_buffer while draining old input, so any earlier response is gone after this
// call.
MomentConnection::Outcome MomentConnection::send_request(Exchange e, std::uint8_t adr) {
  // A late answer to an earlier, timed-out request must not pass for the answer to this one.
  net::discard_pending(sock, std::as_writable_bytes(std::span(recv_buffer)));
  const online::Request request = online::make_request(adr, form(e).command);
  // A short send is a failure just like -1: if 5 of the 8 bytes went out, the other 3 are not sent
  // afterwards.
  if (net::send_once(sock, std::as_bytes(std::span(request))) !=
      static_cast<std::ptrdiff_t>(request.size())) {
    report_error(form(e).sites.send, kSendFailed, where(), net::id_text(sock.fd()));
    connected = false;
    return Outcome::kSendFailed;
  }
  return Outcome::kOk;
}

// Failure and timeout differ only in the report; both return kWaitFailed, so the result functions
// zero the outputs in either case.
MomentConnection::Outcome MomentConnection::end_wait(int wait_result) {
  if (wait_result < 0) {
    report_error(kSelectFailed, "::select failed: ", where(), net::id_text(sock.fd()));
    connected = false;
    return Outcome::kWaitFailed;
  }
  if (wait_result == 0) {
    report_error(kSelectTimeout, "::select timeout: ", where(), net::id_text(sock.fd()));
    connected = false;
    return Outcome::kWaitFailed;
  }
  return Outcome::kOk;
}

// Writes `received` only on kOk. The buffer's 4096 bytes exceed the longest response form of 73,
// so surplus bytes show up in the length and the answer is refused instead of being cut to a
// fitting size.
MomentConnection::Outcome MomentConnection::receive_answer(Exchange e, std::size_t& received) {
  const std::ptrdiff_t n = net::recv_once(sock, std::as_writable_bytes(std::span(recv_buffer)));
  // The test for n <= 0 has to come first: it covers a closed peer (0) and an error (-1), and
  // keeps -1 from turning into a huge size_t in the length check.
  if (n <= 0 || !online::response_size_fits(form(e).command, static_cast<std::size_t>(n))) {
    report_error(form(e).sites.recv, kRecvFailed, where(), net::id_text(sock.fd()));
    return Outcome::kRecvFailed;
  }
  received = static_cast<std::size_t>(n);
  return Outcome::kOk;
}

MomentConnection::Outcome MomentConnection::exchange(Exchange e, std::uint8_t adr,
                                                     std::int32_t i_nTimeout,
                                                     std::size_t& received) {
  if (const Outcome sent = send_request(e, adr); sent != Outcome::kOk) return sent;
  // The wait has already reported its failure and cleared `connected`, so only the outcome is
  // passed on.
  if (!wait_for_answer_with_timeout(i_nTimeout)) return Outcome::kWaitFailed;
  return receive_answer(e, received);
}

std::optional<std::string> MomentConnection::getWRName(std::uint8_t adr, std::int32_t i_nTimeout) {
  std::size_t n = 0;
  if (exchange(Exchange::kName, adr, i_nTimeout, n) != Outcome::kOk) return std::nullopt;
  // An accepted name answer has exactly 22 bytes, so this clears its last one, index 21, just
  // behind the 16 text bytes at 5 to 20.
  recv_buffer[online::kNameResponseSize - 1] = 0;
  return online::decode_name(std::span(recv_buffer.data(), n));
}

std::optional<std::string> MomentConnection::getWRSerialnumber(std::uint8_t adr,
                                                               std::int32_t i_nTimeout) {
  std::size_t n = 0;
  if (exchange(Exchange::kSerialNumber, adr, i_nTimeout, n) != Outcome::kOk) return std::nullopt;
  // The exact length must be passed on, as the decoder tells the 12-byte form from the 20-byte
  // form by it alone.
  return online::decode_serial_number(std::span(recv_buffer.data(), n));
}

// With kOk, `received` must be the length receive_answer accepted for a status exchange, with
// recv_buffer untouched since. The decoder's result is dereferenced unchecked, relying on both
// testing for the same 15 bytes.
bool MomentConnection::status_result(Outcome o, std::size_t received, std::int32_t& status,
                                     bool& stoerung, std::int16_t& stoer_code) const {
  if (o == Outcome::kWaitFailed) {
    status = 0;
    stoerung = false;
    stoer_code = 0;
  }
  if (o != Outcome::kOk) return false;
  const auto s = online::decode_status(std::span(recv_buffer.data(), received));
  status = s->status;
  stoerung = s->stoerung;
  stoer_code = s->stoer_code;
  return true;
}

// Serves total and day energy alike, since both answers have the same 11-byte form. As with the
// status, kOk requires a length accepted for one of these two exchanges.
bool MomentConnection::energy_result(Outcome o, std::size_t received, std::int32_t& energy) const {
  if (o == Outcome::kWaitFailed) energy = 0;
  if (o != Outcome::kOk) return false;
  energy = *online::decode_energy(std::span(recv_buffer.data(), received));
  return true;
}

bool MomentConnection::value_set_result(Outcome o, std::size_t received,
                                        online::ValueSet& v) const {
  // After a failed wait every output becomes 0.0, as a decoded set of zeros.
  if (o == Outcome::kWaitFailed) v = online::ValueSet{};
  if (o != Outcome::kOk) return false;
  v = *online::decode_value_set(std::span(recv_buffer.data(), received));
  return true;
}

bool MomentConnection::getStatus(std::uint8_t adr, std::int32_t& status, bool& stoerung,
                                 std::int16_t& stoer_code, std::int32_t i_nTimeout) {
  std::size_t n = 0;
  const Outcome o = exchange(Exchange::kStatus, adr, i_nTimeout, n);
  return status_result(o, n, status, stoerung, stoer_code);
}

bool MomentConnection::getGesamtenergie(std::uint8_t adr, std::int32_t& gesamtenergie,
                                        std::int32_t i_nTimeout) {
  std::size_t n = 0;
  const Outcome o = exchange(Exchange::kTotalEnergy, adr, i_nTimeout, n);
  return energy_result(o, n, gesamtenergie);
}

bool MomentConnection::getTagesenergie(std::uint8_t adr, std::int32_t& tagesenergie,
                                       std::int32_t i_nTimeout) {
  std::size_t n = 0;
  const Outcome o = exchange(Exchange::kDayEnergy, adr, i_nTimeout, n);
  return energy_result(o, n, tagesenergie);
}

bool MomentConnection::getSSL(std::uint8_t adr, double& spann_string_1, double& strom_string_1,
                              double& leist_string_1, double& spann_string_2,
                              double& strom_string_2, double& leist_string_2,
                              double& spann_string_3, double& strom_string_3,
                              double& leist_string_3, double& spann_phase_1, double& strom_phase_1,
                              double& leist_phase_1, double& spann_phase_2, double& strom_phase_2,
                              double& leist_phase_2, double& spann_phase_3, double& strom_phase_3,
                              double& leist_phase_3, std::int32_t i_nTimeout) {
  std::size_t n = 0;
  const Outcome outcome = exchange(Exchange::kValueSet, adr, i_nTimeout, n);
  // After a failed send or receive the caller's values must stay as they were. Without this
  // return, the copies below would overwrite them with the zeros of a fresh ValueSet.
  if (outcome != Outcome::kOk && outcome != Outcome::kWaitFailed) return false;
  online::ValueSet v;
  // After a failed wait `ok` is false and `v` holds zeros; the copies still run, because they are
  // what zeroes the caller's outputs.
  const bool ok = value_set_result(outcome, n, v);
  spann_string_1 = v.spann_string_1;
  strom_string_1 = v.strom_string_1;
  leist_string_1 = v.leist_string_1;
  spann_string_2 = v.spann_string_2;
  strom_string_2 = v.strom_string_2;
  leist_string_2 = v.leist_string_2;
  spann_string_3 = v.spann_string_3;
  strom_string_3 = v.strom_string_3;
  leist_string_3 = v.leist_string_3;
  spann_phase_1 = v.spann_phase_1;
  strom_phase_1 = v.strom_phase_1;
  leist_phase_1 = v.leist_phase_1;
  spann_phase_2 = v.spann_phase_2;
  strom_phase_2 = v.strom_phase_2;
  leist_phase_2 = v.leist_phase_2;
  spann_phase_3 = v.spann_phase_3;
  strom_phase_3 = v.strom_phase_3;
  leist_phase_3 = v.leist_phase_3;
  return ok;
}

}  // namespace quor_inverter_driver
