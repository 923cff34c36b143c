#ifndef QUOR_INVERTER_DRIVER_PROCESS_STATE_H_
#define QUOR_INVERTER_DRIVER_PROCESS_STATE_H_

// State shared by every facade object of the process.

#include <cstdint>

#include "download/do_download.h"
#include "quor_inverter_driver/driver_core.h"
#include "quor_inverter_driver/host_boundary.h"

namespace quor_inverter_driver {

// Seconds for every wait of a network operation started through the facade.
inline std::int32_t CONNECT_TIMEOUT = 10;

// Hands the engine a progress report that names inverters by their serial number.
inline void install_progress(DoDownload& engine, const ProgressCallback& callback) {
  if (!callback) {
    engine.progress = nullptr;
    return;
  }
  DoDownload* e = &engine;
  engine.progress = [e, callback](std::int32_t position, std::int64_t lines) {
    if (static_cast<std::uint32_t>(position) < e->inverters.size()) {
      callback(mk_dotnet_string(e->inverters[static_cast<std::size_t>(position)].identitynumber),
               lines);
    }
  };
}

// Hands the engine the host's console sink, or none for standard output.
inline void install_console(DoDownload& engine, const ConsoleSink& sink) {
  if (!sink) {
    engine.console = nullptr;
    return;
  }
  engine.console = [sink](const WR_INFO& wr, const std::string& line) {
    sink(mk_dotnet_string(wr.identitynumber), mk_dotnet_string(line));
  };
}

}  // namespace quor_inverter_driver

#endif  // QUOR_INVERTER_DRIVER_PROCESS_STATE_H_
