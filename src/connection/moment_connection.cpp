#include "connection/moment_connection.h"

#include <span>

#include "error_list/error_list.h"

namespace quor_inverter_driver {
namespace {

constexpr const char* kFile = "connection";
constexpr const char* kWaitFun = "MomentConnection::wait_for_answer_with_timeout";
constexpr ReportSite kSelectFailed{kFile, kWaitFun, 357};
constexpr ReportSite kSelectTimeout{kFile, kWaitFun, 361};

struct ExchangeSites {
  ReportSite send;
  ReportSite recv;
};
constexpr ExchangeSites kName{{kFile, "MomentConnection::getWRName", 376},
                              {kFile, "MomentConnection::getWRName", 388}};
constexpr ExchangeSites kSerial{{kFile, "MomentConnection::getWRSerialnumber", 405},
                                {kFile, "MomentConnection::getWRSerialnumber", 417}};
constexpr ExchangeSites kStatus{{kFile, "MomentConnection::getStatus", 448},
                                {kFile, "MomentConnection::getStatus", 461}};
constexpr ExchangeSites kTotal{{kFile, "MomentConnection::getGesamtenergie", 479},
                               {kFile, "MomentConnection::getGesamtenergie", 490}};
constexpr ExchangeSites kDay{{kFile, "MomentConnection::getTagesenergie", 506},
                             {kFile, "MomentConnection::getTagesenergie", 517}};
constexpr ExchangeSites kSsl{{kFile, "MomentConnection::getSSL", 546},
                             {kFile, "MomentConnection::getSSL", 574}};

constexpr const char* kSendFailed = "::send() failed: ";
constexpr const char* kRecvFailed = "::recv failed: ";

}  // namespace

MomentConnection::~MomentConnection() {
  // The socket stays with this object even after a failed send or wait, so close it here;
  // the Connection destructor then finds nothing left to close.
  sock.close();
  connected = false;
}

void MomentConnection::Close() {
  sock.close();
}

std::string MomentConnection::where() const {
  return host_text(host, port);
}

bool MomentConnection::wait_for_answer_with_timeout(std::int32_t i_nTimeout) {
  const int fd = sock.fd();
  bool ready = false;
  // A wait on no socket is an error, as select() treats it.
  const int n = sock.valid() ? net::wait_readable(std::span(&fd, 1), std::span(&ready, 1),
                                                  static_cast<int>(i_nTimeout))
                             : -1;
  if (n < 0) {
    report_error(kSelectFailed, "::select failed: ", where(), net::id_text(fd));
    connected = false;
    return false;
  }
  if (n == 0 || !ready) {
    report_error(kSelectTimeout, "::select timeout: ", where(), net::id_text(fd));
    connected = false;
    return false;
  }
  return true;
}

MomentConnection::Outcome MomentConnection::exchange(online::Command command, std::uint8_t adr,
                                                     std::int32_t i_nTimeout,
                                                     const ReportSite& send_site,
                                                     const ReportSite& recv_site,
                                                     std::size_t& received) {
  // A late answer to an earlier, timed-out request must not pass for the answer to this one.
  net::discard_pending(sock, std::as_writable_bytes(std::span(recv_buffer)));

  const online::Request request = online::make_request(adr, command);
  if (net::send_once(sock, std::as_bytes(std::span(request))) !=
      static_cast<std::ptrdiff_t>(request.size())) {
    report_error(send_site, kSendFailed, where(), net::id_text(sock.fd()));
    connected = false;
    return Outcome::kSendFailed;
  }
  if (!wait_for_answer_with_timeout(i_nTimeout)) return Outcome::kWaitFailed;
  const std::ptrdiff_t n = net::recv_once(sock, std::as_writable_bytes(std::span(recv_buffer)));
  if (n <= 0 || !online::response_size_fits(command, static_cast<std::size_t>(n))) {
    report_error(recv_site, kRecvFailed, where(), net::id_text(sock.fd()));
    return Outcome::kRecvFailed;
  }
  received = static_cast<std::size_t>(n);
  return Outcome::kOk;
}

std::optional<std::string> MomentConnection::getWRName(std::uint8_t adr, std::int32_t i_nTimeout) {
  std::size_t n = 0;
  if (exchange(online::kName, adr, i_nTimeout, kName.send, kName.recv, n) != Outcome::kOk) {
    return std::nullopt;
  }
  recv_buffer[online::kNameResponseSize - 1] = 0;
  return online::decode_name(std::span(recv_buffer.data(), n));
}

std::optional<std::string> MomentConnection::getWRSerialnumber(std::uint8_t adr,
                                                               std::int32_t i_nTimeout) {
  std::size_t n = 0;
  if (exchange(online::kSerialNumber, adr, i_nTimeout, kSerial.send, kSerial.recv, n) !=
      Outcome::kOk) {
    return std::nullopt;
  }
  return online::decode_serial_number(std::span(recv_buffer.data(), n));
}

bool MomentConnection::getStatus(std::uint8_t adr, std::int32_t& status, bool& stoerung,
                                 std::int16_t& stoer_code, std::int32_t i_nTimeout) {
  std::size_t n = 0;
  const Outcome outcome = exchange(online::kStatus, adr, i_nTimeout, kStatus.send, kStatus.recv, n);
  if (outcome == Outcome::kWaitFailed) {
    status = 0;
    stoerung = false;
    stoer_code = 0;
  }
  if (outcome != Outcome::kOk) return false;
  const auto s = online::decode_status(std::span(recv_buffer.data(), n));
  status = s->status;
  stoerung = s->stoerung;
  stoer_code = s->stoer_code;
  return true;
}

bool MomentConnection::getGesamtenergie(std::uint8_t adr, std::int32_t& gesamtenergie,
                                        std::int32_t i_nTimeout) {
  std::size_t n = 0;
  const Outcome outcome =
      exchange(online::kTotalEnergy, adr, i_nTimeout, kTotal.send, kTotal.recv, n);
  if (outcome == Outcome::kWaitFailed) gesamtenergie = 0;
  if (outcome != Outcome::kOk) return false;
  gesamtenergie = *online::decode_energy(std::span(recv_buffer.data(), n));
  return true;
}

bool MomentConnection::getTagesenergie(std::uint8_t adr, std::int32_t& tagesenergie,
                                       std::int32_t i_nTimeout) {
  std::size_t n = 0;
  const Outcome outcome = exchange(online::kDayEnergy, adr, i_nTimeout, kDay.send, kDay.recv, n);
  if (outcome == Outcome::kWaitFailed) tagesenergie = 0;
  if (outcome != Outcome::kOk) return false;
  tagesenergie = *online::decode_energy(std::span(recv_buffer.data(), n));
  return true;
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
  const Outcome outcome = exchange(online::kValueSet, adr, i_nTimeout, kSsl.send, kSsl.recv, n);
  if (outcome != Outcome::kOk && outcome != Outcome::kWaitFailed) return false;
  // After a failed wait every output becomes 0.0, as a decoded set of zeros.
  const online::ValueSet v = outcome == Outcome::kOk
                                 ? *online::decode_value_set(std::span(recv_buffer.data(), n))
                                 : online::ValueSet{};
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
  return outcome == Outcome::kOk;
}

}  // namespace quor_inverter_driver
