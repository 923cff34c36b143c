/*
 * Runs online polls and downloads into the store in turn on one thread and publishes what they
 * found as a snapshot in the shared state. run_schedule() decides which is due; poll() updates the
 * service's own inverter records and copies them whole into the snapshot, while download()
 * continues from the stored days, streams the rows and, unless storing failed, has check_health()
 * read the store again. Errors are taken out of the driver's list after each operation, so that
 * none shows up again in the next one.
 */
#include "tools/jobs/service.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "tools/core/civil_time.h"
#include "tools/core/number_text.h"
#include "tools/health/health.h"
#include "tools/store/stored_download.h"

namespace quor_tool {

Service::Service(qid::driver_core& driver, const std::vector<InventoryEntry>& entries,
                 const ServiceSettings& settings, const StoreColumns& columns, SharedState& state,
                 std::ostream& err, SignalWatch& signals)
    : driver_(driver),
      entries_(entries),
      settings_(settings),
      columns_(columns),
      state_(state),
      err_(err),
      job_(driver, entries, signals),
      poll_job_(driver, entries, {.total_energy = true, .names = true}) {
  for (const InventoryEntry& e : entries) {
    InverterState s;
    s.poll.serial = e.serial;
    s.entry = e;
    s.entry.password.clear();  // the snapshot is copied into every answer's thread
    inverters_.push_back(std::move(s));
  }
  const std::int64_t now = std::time(nullptr);
  state_.change([&](ServeSnapshot& snap) {
    snap.plant = settings.plant;
    snap.version = driver.getVersion();
    snap.started = now;
    snap.download_interval_s = settings.download_interval;
    snap.online_interval_s = settings.online_interval;
    snap.inverters = inverters_;
  });
}

// False only after a stop: a group that does not answer still lets the service start, and without
// a max_time the job cannot run out.
bool Service::connect() {
  const bool stopped = job_.connect() == DownloadJob::Connected::kStopped;
  take_errors();
  return !stopped;
}

void Service::take_errors() {
  std::vector<qid::DriverError> errors = driver_.GetErrors();
  driver_.ClearErrors();
  const std::int64_t now = std::time(nullptr);
  state_.change([&](ServeSnapshot& snap) { snap.add_errors(errors, now); });
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

}  // namespace

void Service::poll() {
  const auto began = std::chrono::steady_clock::now();
  const PollResult poll = poll_job_.poll();
  const double took = seconds_since(began);
  for (std::size_t i = 0; i < inverters_.size(); ++i) {
    InverterState& s = inverters_[i];
    // The lists match by index, since both were built in group order. Only the poll part is
    // replaced; events, last_update and poll_failures carry on from earlier polls.
    s.poll = poll.inverters[i];
    for (const StatusChange& c : poll.changes) {
      if (c.serial != s.poll.serial) continue;
      if (s.events.size() == InverterState::kMaxEvents) s.events.erase(s.events.begin());
      s.events.push_back({poll.time, c.status});
    }
    if (s.up()) {
      s.last_update = poll.time;
    } else {
      ++s.poll_failures;
    }
  }
  state_.change([&](ServeSnapshot& snap) {
    ++snap.polls;
    snap.poll_time = poll.time;
    snap.poll_duration_s = took;
    snap.inverters = inverters_;
    snap.group = poll.group;
    snap.add_errors(poll.errors, poll.time);
  });
}

// Ends a download that gave up before reading the inverters. It counts under its reason but not in
// count, and leaves last_success and last_from as the previous run set them.
void Service::failed(const char* reason, const std::string& error) {
  if (!error.empty()) err_ << "error: " << error << "\n";
  const std::int64_t now = std::time(nullptr);
  state_.change([&](ServeSnapshot& snap) {
    DownloadState& d = snap.download;
    d.running = false;
    ++d.failures[reason];
    d.last_time = now;
    d.last_result = "not stored";
    d.last_error = error;
  });
}

void Service::download() {
  const auto began = std::chrono::steady_clock::now();
  StoredDownload store;
  std::string error;
  std::string note;
  if (!store.open(settings_.db, settings_.plant, columns_, error, note)) {
    return failed("store", error);
  }
  if (!note.empty()) err_ << "note: " << note << "\n";
  const auto newest = store.newest_days(error);
  if (!newest) return failed("store", error);
  // Each inverter continues from its own newest stored day; the store keeps the days it holds
  // complete as they are.
  const DownloadPlan plan = continuing_plan(*newest, entries_);
  state_.change([](ServeSnapshot& snap) {
    snap.download.running = true;
    snap.clear_errors();
  });
  DownloadResult d = job_.download(plan);
  // download() has already copied these into d.errors; left in the list, they would be reported by
  // the next poll as its own.
  driver_.ClearErrors();
  job_.stream(plan, {nullptr, &store}, d, err_);
  // Without rows finish() is not called and nothing counts as failed to store; the no_rows failure
  // below marks an empty read that was also incomplete.
  const bool stored = d.rows() == 0 || store.finish(err_);
  // The order matters: a cut download is never complete either, so cut is tested first, and a
  // failed write outranks whatever the read gave.
  const char* result = !stored      ? "not stored"
                       : d.cut      ? "broken off"
                       : d.complete ? "complete"
                                    : "incomplete";
  const std::int64_t rows = stored ? store.written().rows_written : 0;
  err_ << "download "
       << (plan.read_from ? "from " + unix_to_local_text(*plan.read_from) : std::string("of all"))
       << ": " << rows << " rows stored, " << result << ", " << fixed_text(seconds_since(began), 2)
       << " s\n";
  const double took = seconds_since(began);
  const std::int64_t now = std::time(nullptr);
  state_.change([&](ServeSnapshot& snap) {
    DownloadState& s = snap.download;
    s.running = false;
    ++s.count;
    if (!stored) ++s.failures["store"];
    if (d.rows() == 0 && !d.complete) ++s.failures["no_rows"];
    s.rows_total += rows;
    s.last_time = now;
    s.last_from = plan.read_from;
    s.last_result = result;
    s.last_error = stored ? std::string() : store.failure();
    s.last_duration_s = took;
    if (stored && d.rows() > 0) s.last_success = now;  // rows read and the store took them
    snap.add_errors(d.errors, now);
  });
  if (stored) check_health();
}

void Service::check_health() {
  const auto began = std::chrono::steady_clock::now();
  // A store of its own: the download's may be gone with a failed write, and reading never
  // holds up the next download's writer for long (a month of a few inverters: milliseconds).
  OpenedStore opened = open_store(settings_.db, settings_.plant, columns_);
  std::string error = opened.error;
  std::optional<health::Report> report;
  health::CheckOptions options;
  options.now = std::time(nullptr);
  options.inventory = entries_;
  for (InventoryEntry& e : options.inventory) e.password.clear();
  if (opened.store) report = health::report(*opened.store, options, error);
  const double took = seconds_since(began);
  if (!report) {
    err_ << "error: health check: " << error << "\n";
  } else {
    err_ << "health check: " << report->findings.size() << " findings, " << fixed_text(took, 3)
         << " s\n";
  }
  state_.change([&](ServeSnapshot& snap) {
    if (!report) {
      ++snap.health_failures;
      // A failed check leaves the last good report in the snapshot.
      return;
    }
    snap.health = ServeSnapshot::HealthCheck{options.now, took, std::move(*report)};
  });
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Both start out due, so the first poll and the first download run at once, the poll first. They
// share this thread, so a long download delays the polls.
void run_schedule(Service& service, const ServiceSettings& s, SignalWatch& signals) {
  Clock::time_point next_poll = Clock::now();
  Clock::time_point next_download = next_poll;
  while (!signals.stop_requested()) {
    if (Clock::now() >= next_poll) {
      service.poll();
      // Counts from the due time, so a poll's own duration does not shift the schedule, but missed
      // polls are not made up. With an interval of 10 s, a poll due at 10 that ends at 38 gives
      // max(20, 38) = 38: one more poll at once, then the next at 48.
      next_poll = std::max(after(next_poll, s.online_interval), Clock::now());
    }
    if (signals.stop_requested()) break;
    if (Clock::now() >= next_download) {
      service.download();
      // Counts from the end of the download, so the pause before the next one is a full interval
      // however long this one took.
      next_download = after(Clock::now(), s.download_interval);
    }
    std::chrono::duration<double> wait = std::min(next_poll, next_download) - Clock::now();
    // A download may have outlasted next_poll, which makes the wait negative; it is raised to zero
    // and the overdue poll runs in the next round.
    if (signals.wait_for(std::max(0.0, wait.count()))) break;
  }
}

}  // namespace quor_tool
