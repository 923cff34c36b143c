#ifndef QUOR_TOOLS_JOBS_POLL_JOB_H_
#define QUOR_TOOLS_JOBS_POLL_JOB_H_

// One online poll of the group over the library's typed rows: values, status events, the link
// state, the availability rule, the inverters' own names, and the status changes since the last
// poll. Used by `online` (its lines and MQTT) and by `serve` (its dashboard, JSON and metrics).

#include <map>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/inventory.h"
#include "tools/core/online_state.h"

namespace quor_tool {

class PollJob {
 public:
  struct Options {
    // Also read each available inverter's lifetime counter (one more exchange per inverter).
    bool total_energy = false;
    // Ask each available inverter its own name until it tells one (at most three times).
    bool names = false;
  };

  // The group is in the driver, its online connections opened by the caller.
  PollJob(quor_inverter_driver::driver_core& driver, const std::vector<InventoryEntry>& entries,
          Options options);

  // Polls once. The library's error entries of the poll go into the result and are cleared
  // from its list.
  PollResult poll();

 private:
  // An inverter that never tells its name is not asked forever.
  static constexpr int kNameAttempts = 3;

  quor_inverter_driver::driver_core& driver_;
  const std::vector<InventoryEntry>& entries_;
  Options options_;
  long polls_ = 0;
  std::vector<std::string> names_;
  std::vector<int> name_attempts_;
  std::map<std::string, std::string> last_status_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_JOBS_POLL_JOB_H_
