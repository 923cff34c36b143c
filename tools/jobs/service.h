#ifndef QUOR_TOOLS_JOBS_SERVICE_H_
#define QUOR_TOOLS_JOBS_SERVICE_H_

// `serve`'s side of the library: polls the group on one rhythm and downloads its logs into the
// store on another, one library operation at a time, and keeps the shared state the HTTP threads
// answer from. Each download opens the store anew, so that a database that went away (a restarted
// server, a replaced file) is found again by the next one; a download that stores nothing is
// counted by its reason.

#include <ostream>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/inventory.h"
#include "tools/jobs/download_job.h"
#include "tools/jobs/poll_job.h"
#include "tools/jobs/signal_watch.h"
#include "tools/serve/state.h"
#include "tools/store/store.h"

namespace quor_tool {

struct ServiceSettings {
  std::string db;                  // an SQLite file or a postgresql:// URI
  std::string plant;               // the plant's name in the store
  double online_interval = 10;     // seconds between polls
  double download_interval = 900;  // seconds between downloads
};

class Service {
 public:
  // The group is in the driver. The settings, columns and state outlive the service.
  Service(qid::driver_core& driver, const std::vector<InventoryEntry>& entries,
          const ServiceSettings& settings, const StoreColumns& columns, SharedState& state,
          std::ostream& err, SignalWatch& signals);

  // The check pass; false when a stop came during it.
  bool connect();
  // One online poll into the shared state.
  void poll();
  // One log download into the store, each inverter from its own newest stored day; then the
  // health check of the stored history, when the download stored.
  void download();
  // The health check of the stored history into the shared state.
  void check_health();

 private:
  void failed(const char* reason, const std::string& error);
  void take_errors();

  qid::driver_core& driver_;
  const std::vector<InventoryEntry>& entries_;
  const ServiceSettings& settings_;
  const StoreColumns& columns_;
  SharedState& state_;
  std::ostream& err_;
  DownloadJob job_;
  PollJob poll_job_;
  std::vector<InverterState> inverters_;
};

// Polls and downloads on their rhythms, the first of each at once, until a stop.
void run_schedule(Service& service, const ServiceSettings& s, SignalWatch& signals);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_JOBS_SERVICE_H_
