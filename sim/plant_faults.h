#ifndef QUOR_SIM_PLANT_FAULTS_H_
#define QUOR_SIM_PLANT_FAULTS_H_

// Faults a simulated inverter can be given, so that a check of the stored history can be measured
// on known truth. Written "N:KIND[=VALUE][@-D]": inverter N of the plant (from 1), from local
// midnight D days before today on (without @-D: the whole log).
//
//   dead-input=K       DC input K (1..3) delivers 0 A and 0 W; its voltage stays
//   derate=F           power, currents and yields times F (0..1)
//   off                no rows and no online answer
//   trip=HH:MM-HH:MM   no production in that local window each day, a FAIL event at its start
//                      and the fault code in every row of the window
//   frozen             every row repeats the values of the last row before the fault
//   clock=+S           the inverter's clock jumps S seconds (also negative) at the start

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quor_sim {

enum class FaultKind { kDeadInput, kDerate, kOff, kTrip, kFrozen, kClock };

struct PlantFault {
  int inverter = 1;  // from 1
  FaultKind kind = FaultKind::kOff;
  int input = 1;        // dead-input
  double factor = 1.0;  // derate
  int trip_begin = 0;   // trip: minutes after local midnight, the window [begin, end)
  int trip_end = 0;
  std::int64_t clock_s = 0;     // clock
  std::optional<int> days_ago;  // absent: the whole log
};

// The fault code and status of a tripped inverter.
inline constexpr std::int32_t kTripFaultCode = 33;
inline constexpr std::int32_t kStatusFault = 2;

// Parses "N:KIND[=VALUE][@-D]"; nullopt with error set when the text is no fault.
std::optional<PlantFault> parse_fault(std::string_view text, std::string& error);

}  // namespace quor_sim

#endif  // QUOR_SIM_PLANT_FAULTS_H_
