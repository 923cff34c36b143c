#ifndef QUOR_CONNECTION_MOMENT_CONNECTION_H_
#define QUOR_CONNECTION_MOMENT_CONNECTION_H_

// Client of the binary online protocol: one request of 8 bytes, one response of fixed length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "connection/connection.h"
#include "connection/online_frames.h"

namespace quor_inverter_driver {

struct ReportSite;

// One TCP connection to one inverter's online port. Every exchange is one send, one wait and one
// receive; nothing is retried. A failed send or wait sets `connected` to false but keeps the
// socket, which this object never hands on: the destructor closes whatever it holds. A failed
// receive changes no state. Failures are reported with file "connection" and the id of the
// socket handle.
class MomentConnection : public Connection {
 public:
  MomentConnection() = default;
  // Closes the socket whenever one is held, whatever `connected` says.
  ~MomentConnection();

  // True when response data can be read within `i_nTimeout` seconds. A failed or timed-out wait
  // is reported and sets `connected` to false.
  bool wait_for_answer_with_timeout(std::int32_t i_nTimeout);

  // The exchanges. Texts: nothing on failure. The others return false on failure; after a failed
  // wait their outputs are zero, after a failed send or receive they are left as they were.
  std::optional<std::string> getWRName(std::uint8_t adr, std::int32_t i_nTimeout);
  std::optional<std::string> getWRSerialnumber(std::uint8_t adr, std::int32_t i_nTimeout);
  bool getStatus(std::uint8_t adr, std::int32_t& status, bool& stoerung, std::int16_t& stoer_code,
                 std::int32_t i_nTimeout);
  bool getGesamtenergie(std::uint8_t adr, std::int32_t& gesamtenergie, std::int32_t i_nTimeout);
  bool getTagesenergie(std::uint8_t adr, std::int32_t& tagesenergie, std::int32_t i_nTimeout);
  bool getSSL(std::uint8_t adr, double& spann_string_1, double& strom_string_1,
              double& leist_string_1, double& spann_string_2, double& strom_string_2,
              double& leist_string_2, double& spann_string_3, double& strom_string_3,
              double& leist_string_3, double& spann_phase_1, double& strom_phase_1,
              double& leist_phase_1, double& spann_phase_2, double& strom_phase_2,
              double& leist_phase_2, double& spann_phase_3, double& strom_phase_3,
              double& leist_phase_3, std::int32_t i_nTimeout);
  // Closes the socket and changes nothing else.
  void Close();

  // An exchange in three steps, so that the exchanges of several connections can wait together
  // in one poll: send_request, then the wait (wait_for_answer_with_timeout, or a common poll whose
  // result goes to end_wait), then receive_answer. Each step reports as the whole exchange does.
  enum class Exchange { kName, kSerialNumber, kStatus, kTotalEnergy, kDayEnergy, kValueSet };
  enum class Outcome { kOk, kSendFailed, kWaitFailed, kRecvFailed };
  Outcome send_request(Exchange e, std::uint8_t adr);
  // The end of a common wait: kWaitResult -1 the wait failed, 0 the time ran out, 1 readable.
  Outcome end_wait(int wait_result);
  // `received` holds the length of an accepted response.
  Outcome receive_answer(Exchange e, std::size_t& received);
  // What an exchange leaves in its outputs, for its outcome and the response of `received` bytes:
  // after a failed wait the outputs are zero, after a failed send or receive unchanged.
  bool status_result(Outcome o, std::size_t received, std::int32_t& status, bool& stoerung,
                     std::int16_t& stoer_code) const;
  bool energy_result(Outcome o, std::size_t received, std::int32_t& energy) const;
  bool value_set_result(Outcome o, std::size_t received, online::ValueSet& v) const;

 private:
  // Sends the request, waits, receives one response into recv_buffer and checks its length.
  Outcome exchange(Exchange e, std::uint8_t adr, std::int32_t i_nTimeout, std::size_t& received);
  std::string where() const;

  std::array<std::uint8_t, 4096> recv_buffer{};
};

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_MOMENT_CONNECTION_H_
