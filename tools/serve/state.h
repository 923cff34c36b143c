#ifndef QUOR_TOOLS_SERVE_STATE_H_
#define QUOR_TOOLS_SERVE_STATE_H_

// The service's view of the plant, shared between the thread that drives the library and the
// HTTP threads, and its renderings: the JSON API and the Prometheus text exposition. Also the pure
// checks of the service's inputs (listen address, dates, bearer token).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/civil_time.h"
#include "tools/core/inventory.h"
#include "tools/core/online_state.h"
#include "tools/health/health.h"

#include "tools/serve/history.h"

namespace quor_tool {

// An inverter as the service knows it: the last poll's reading and what the polls add up to.
struct InverterState {
  InverterPoll poll;     // serial number, values, event, link state, name of the last poll
  InventoryEntry entry;  // its inventory line, password cleared: address, name, inputs, phases
  std::optional<std::int64_t> last_update;  // unix time of the last poll that read it
  std::int64_t poll_failures = 0;
  // Its latest status changes ("INFO status 28", "FAIL status 28 error code 17", "OFFLINE") with
  // the time of the poll that saw them, oldest first, at most kMaxEvents.
  struct StatusEvent {
    std::int64_t time = 0;
    std::string status;
  };
  std::vector<StatusEvent> events;
  static constexpr std::size_t kMaxEvents = 20;
  bool up() const { return poll.available; }
  // The inventory's name, else the one the inverter told; empty while neither is known.
  const std::string& shown_name() const { return entry.name.empty() ? poll.name : entry.name; }
};

struct DownloadState {
  std::int64_t count = 0;       // downloads finished
  std::int64_t rows_total = 0;  // rows stored by them
  bool running = false;
  std::optional<std::int64_t> last_time;     // unix time the last one finished
  std::optional<std::int64_t> last_from;     // its start instant; none for a full download
  std::string last_result;                   // "complete", "incomplete", "broken off", "not stored"
  std::string last_error;                    // why the last one was not stored
  std::optional<double> last_duration_s;     // how long the last one took
  std::optional<std::int64_t> last_success;  // unix time the last one that stored rows finished
  // Downloads that stored nothing, by reason: "store" (the database could not be opened, read
  // or written), "no_rows" (no inverter delivered rows).
  std::map<std::string, std::int64_t> failures;
};

struct ServeSnapshot {
  std::string plant;         // the plant's name (--plant)
  std::string version;       // the library's version
  std::int64_t started = 0;  // unix time the service started
  std::int64_t polls = 0;
  std::optional<std::int64_t> poll_time;
  std::optional<double> poll_duration_s;  // how long the last poll took
  double download_interval_s = 0;         // --download-interval
  double online_interval_s = 0;           // --online-interval
  std::vector<InverterState> inverters;
  std::optional<qid::OnlineSummaryRow> group;  // the group's online sums of the last poll
  DownloadState download;
  // The driver's errors since the last download began, at most kMaxErrors of them.
  std::vector<qid::DriverError> errors;
  std::vector<std::int64_t> error_times;  // unix time each of `errors` was taken from the driver
  std::int64_t errors_dropped = 0;
  // The last health check of the stored history, run after each stored download; none before
  // the first. A check that could not read the store keeps the one before.
  struct HealthCheck {
    std::int64_t time = 0;  // unix time of the check
    double duration_s = 0;  // how long it took, the store's opening included
    health::Report report;
  };
  std::optional<HealthCheck> health;
  std::int64_t health_failures = 0;
  // Reads of the stored history (the JSON API's days and series) that failed.
  std::int64_t store_read_failures = 0;
  static constexpr std::size_t kMaxErrors = 1000;

  void add_errors(const std::vector<qid::DriverError>& more, std::int64_t time);
  void clear_errors();
};

// The snapshot behind a mutex; readers get copies.
class SharedState {
 public:
  ServeSnapshot get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
  }
  template <typename F>
  void change(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f(snapshot_);
  }

 private:
  mutable std::mutex mutex_;
  ServeSnapshot snapshot_;
};

// The JSON documents of the API. `now` is the time of the answer.
std::string online_json(const ServeSnapshot& s, std::int64_t now);
std::string errors_json(const ServeSnapshot& s);
std::string days_json(const std::string& from, const std::string& to,
                      const std::vector<SerialDay>& days);
std::string series_json(const LocalDay& day, const std::vector<ChartPoint>& points);

// The Prometheus text exposition (version 0.0.4) of the snapshot.
std::string metrics_text(const ServeSnapshot& s);

// Where the HTTP server listens: "HOST:PORT" with an IPv4 address, "localhost" or "[IPv6]";
// port 0 takes a free one.
struct ListenAddress {
  std::string host;
  int port = 0;
  bool loopback = false;
};
std::optional<ListenAddress> parse_listen(std::string_view s);

// Compares a presented token with the expected one; the time taken depends only on the expected
// token's length, not on where the two differ.
bool tokens_equal(std::string_view given, std::string_view expected);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_STATE_H_
