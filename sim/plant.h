#ifndef QUOR_SIM_PLANT_H_
#define QUOR_SIM_PLANT_H_

// A small simulated plant: several inverters, each with its web server (the log file) and its
// online protocol server, all on loopback ports.
//
//   quor_sim::Plant plant(quor_sim::PlantOptions{});   // four inverters, three days of logs
//   if (!plant.start()) ...;
//   for (const auto& e : plant.endpoints()) ... 127.0.0.1:e.web_port, e.online_port ...
//
// The values follow a model of the sun: a day curve of power by the local standard time (so a
// daylight-saving change shifts it on the clock), clouds that vary from day to day and hour to
// hour, the same for every inverter of the plant, no rows at night. Every inverter logs on its own
// period and phase; the second one has a gap of two hours on a middle day, the third an event line.
// A background thread keeps each log's "akt. Zeit:" and rows and the online values in step with the
// clock, unless the clock is fixed. Everything depends only on the time and the seed, so two plants
// with the same options serve the same values.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/log_file.h"
#include "sim/online_server.h"
#include "sim/plant_faults.h"
#include "sim/unreachable_port.h"
#include "sim/web_server.h"

namespace quor_sim {

struct PlantInverterConfig {
  std::string serial;
  std::string name;
  std::uint8_t bus_address = 1;
  double peak_w = 5000;         // DC power at a clear summer noon
  int strings = 2;              // DC inputs in use, 1 to 3
  int log_period_s = 300;       // seconds between log rows
  int log_phase_s = 0;          // offset of the rows from the full period
  std::int64_t clock_zero = 0;  // the instant at which the inverter's clock read 0
  bool gap = false;             // two hours without rows on a middle day
  bool event = false;           // one event line per day at noon
  bool online_fault = false;    // reports a fault over the online protocol
  std::uint32_t seed = 1;
  std::uint32_t plant_seed = 20240611;  // the plant's weather
  // The inverter's faults, each from its instant on.
  struct ActiveFault {
    PlantFault fault;
    std::int64_t from = 0;
  };
  std::vector<ActiveFault> faults;
};

struct PlantOptions {
  int inverters = 4;
  int days = 3;  // full local days before today, plus today up to now
  // Seconds between the log rows of every inverter; 0: each its own (300, 600, 300 or 900 s).
  int log_period_s = 0;
  // When set, the plant's clock stands at this instant (seconds since 1970): logs and online
  // values never change, so two plants with the same options serve the same bytes.
  std::optional<std::int64_t> fixed_clock;
  // Every online answer is sent this much later.
  std::chrono::milliseconds online_delay{0};
  std::string user = "pv";
  std::string password = "demo";
  std::uint32_t seed = 20240611;
  // The last this many inverters never complete a connection on either port (switched off).
  int unreachable = 0;
  // Faults of single inverters (see plant_faults.h); the clouds stay those of the whole plant.
  std::vector<PlantFault> faults;
};

// The inverters of a plant with these options.
std::vector<PlantInverterConfig> plant_inverters(const PlantOptions& options);

// The reading of the inverter's clock at instant t.
std::int64_t plant_clock(const PlantInverterConfig& config, std::int64_t t);

// Whether the inverter is switched off at instant t.
bool plant_off(const PlantInverterConfig& config, std::int64_t t);

// AC power of the inverter at instant t, W; 0 while the sun is down.
double plant_power(const PlantInverterConfig& config, std::int64_t t);

// The log row the inverter writes at instant t.
LogRow plant_row(const PlantInverterConfig& config, std::int64_t t);

// The instants of the inverter's log rows in [from, to], ascending.
std::vector<std::int64_t> plant_row_times(const PlantInverterConfig& config, std::int64_t from,
                                          std::int64_t to);

// The log file as the inverter serves it at instant now, from local midnight `days` days ago.
LogFile plant_log(const PlantInverterConfig& config, std::int64_t now, int days);

// The online values at instant now.
OnlineValues plant_online_values(const PlantInverterConfig& config, std::int64_t now);

class Plant {
 public:
  explicit Plant(PlantOptions options);
  // Stops every server.
  ~Plant();
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  // Starts all servers on loopback and the clock thread; false when a server cannot listen.
  bool start();
  void stop();

  struct Endpoint {
    PlantInverterConfig config;
    std::uint16_t web_port = 0;
    std::uint16_t online_port = 0;
  };
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  const PlantOptions& options() const { return options_; }

  // An inventory file text for the plant ("127.0.0.1 web online address user serial source").
  std::string inventory(const std::string& password_source) const;

  // Switches inverter k (in endpoint order) off or on at its own ports: off, both of its servers
  // reset their connections and complete no connection. Its log goes on being written.
  void set_switched_off(std::size_t k, bool off);

  // Brings logs and online values to the present; the clock thread calls it every second.
  void refresh();

 private:
  struct Inverter;
  void run();
  std::int64_t now() const;
  void refresh(Inverter& inv, std::int64_t now);

  PlantOptions options_;
  std::vector<std::unique_ptr<Inverter>> inverters_;
  std::vector<Endpoint> endpoints_;
  std::vector<std::unique_ptr<UnreachablePort>> unreachable_;
  std::mutex refresh_mutex_;  // one refresh at a time
  std::mutex mutex_;          // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quor_sim

#endif  // QUOR_SIM_PLANT_H_
