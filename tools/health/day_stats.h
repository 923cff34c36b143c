#ifndef QUOR_TOOLS_HEALTH_DAY_STATS_H_
#define QUOR_TOOLS_HEALTH_DAY_STATS_H_

// What the health rules need of an inverter's day, read from its stored rows in one pass.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/civil_time.h"
#include "tools/store/store.h"

namespace quor_tool::health {

// An input above this voltage sees its array (V).
inline constexpr double kArrayVoltage = 50;
// At most this is no production (W); at least kProducingPower is production.
inline constexpr double kStoppedPower = 1;
inline constexpr double kProducingPower = 20;

struct DayStat {
  bool rows = false;
  double kwh = 0;                     // the day's highest day yield
  std::array<double, 3> current{};    // sum of each DC input's current over the rows, A
  std::array<int, 3> voltage_rows{};  // rows with the input above kArrayVoltage
  // Stops: production fell to kStoppedPower or less with a DC voltage present, and came back
  // the same day. The last one's first and last stopped row.
  int stops = 0;
  std::int64_t last_stop_begin = 0;
  std::int64_t last_stop_end = 0;
  // The longest run of rows with power whose values (power, DC voltages and currents, AC
  // voltages) all repeat the row before: from its first row to its last, seconds.
  std::int64_t frozen_s = 0;
};

// One inverter's days, by the index of the day in the calendar it was read for.
using DayStats = std::vector<DayStat>;

// Reads the plant's detail rows of the days (consecutive local days, oldest first) once, in key
// order, into each inverter's DayStats. nullopt with error set when the store cannot be read.
std::optional<std::map<std::string, DayStats>> read_day_stats(Store& store,
                                                              const std::vector<LocalDay>& days,
                                                              std::string& error);

// "HH:MM" of an instant, local time.
std::string clock_text(std::int64_t t);

}  // namespace quor_tool::health

#endif  // QUOR_TOOLS_HEALTH_DAY_STATS_H_
