#ifndef QUOR_CONNECTION_MOMENT_CONNECTION_H_
#define QUOR_CONNECTION_MOMENT_CONNECTION_H_

// Client of the binary online protocol: one request of 8 bytes, one response of fixed length.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "connection/connection.h"

namespace quor_inverter_driver {

class MomentConnection : public Connection {
 public:
  MomentConnection() = default;
  // Closes the socket whenever one is held, whatever `connected` says.
  ~MomentConnection() = default;

  bool wait_for_answer_with_timeout(std::int32_t i_nTimeout);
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
  void Close();

 private:
  std::array<std::uint8_t, 4096> recv_buffer{};
};

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_MOMENT_CONNECTION_H_
