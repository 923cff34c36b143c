/*
 * Asks the driver for one round of online data and turns it into one record per inverter, in the
 * order of the entries. The reported errors are gathered first, because an inverter's availability
 * depends on whether its endpoint is among them; the lifetime counter and the name are read only
 * from inverters found available. Names, attempts and last statuses are kept between polls, so one
 * PollJob must serve the whole run.
 */
#include "tools/jobs/poll_job.h"

#include <ctime>
#include <set>

namespace quor_tool {
namespace {

// "host - port", the host text of the library's reports about an inverter's online connection.
std::string online_endpoint(const InventoryEntry& e) {
  return e.host + " - " + std::to_string(e.online_port);
}

// The inverter's name as it answers it, without the padding of its fixed-size field.
std::string trimmed_name(std::string name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  return name;
}

}  // namespace

PollJob::PollJob(qid::driver_core& driver, const std::vector<InventoryEntry>& entries,
                 Options options)
    : driver_(driver),
      entries_(entries),
      options_(options),
      names_(entries.size()),
      name_attempts_(entries.size(), 0) {}

PollResult PollJob::poll() {
  PollResult out;
  out.number = ++polls_;
  const bool read = driver_.downloadOnlineData();
  out.time = static_cast<std::int64_t>(std::time(nullptr));
  out.errors = driver_.GetErrors();
  driver_.ClearErrors();
  std::set<std::string> failed;
  for (const qid::DriverError& e : out.errors) failed.insert(e.host);
  out.all_read = read;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const InventoryEntry& e = entries_[i];
    InverterPoll p;
    p.serial = e.serial;
    p.values = driver_.OnlineRow(e.serial);
    p.event = driver_.getOnlineStatus(e.serial);
    p.link = driver_.OnlineLinkState(e.serial);
    p.failure_reported = failed.count(online_endpoint(e)) > 0;
    p.available = inverter_available(p.values.has_value(), p.event.has_value(), p.failure_reported,
                                     p.link && p.link->held_off);
    out.all_read = out.all_read && p.available;
    if (p.available && options_.total_energy) {
      // A negative answer leaves total_energy unset, so it is not taken for a reading.
      if (std::int32_t t = driver_.getGesamtenergie(e.serial); t >= 0) p.total_energy = t;
    }
    if (p.available && options_.names && names_[i].empty() && name_attempts_[i] < kNameAttempts) {
      ++name_attempts_[i];
      if (auto name = driver_.getWRName(e.serial)) names_[i] = trimmed_name(*name);
    }
    p.name = names_[i];
    std::string status = status_text(p);
    // The first poll enters every inverter as a change, later ones only when the text differs: A,
    // A, B gives changes at polls 1 and 3.
    auto [it, first] = last_status_.try_emplace(e.serial, status);
    if (first || it->second != status) out.changes.push_back({e.serial, status});
    it->second = std::move(status);
    out.inverters.push_back(std::move(p));
  }
  out.group = driver_.OnlineSummary();
  // Errors of the reads made since the first collection; they come too late to count in this
  // poll's availability.
  const std::vector<qid::DriverError> later = driver_.GetErrors();
  driver_.ClearErrors();
  out.errors.insert(out.errors.end(), later.begin(), later.end());
  return out;
}

}  // namespace quor_tool
