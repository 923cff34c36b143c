#ifndef QUOR_TOOLS_CORE_ONLINE_STATE_H_
#define QUOR_TOOLS_CORE_ONLINE_STATE_H_

// What one online poll of the group read, as the library's typed rows, with the one rule that
// says whether an inverter is available. The poll job makes it; `online`, `serve`, its metrics
// and MQTT read it, so that they never disagree about the same inverter in the same poll.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/rows.h"

namespace quor_tool {

namespace qid = quor_inverter_driver;

// An inverter is available when the library has its values and its status event, reported no
// failure of its online connection in this poll (a failed exchange still leaves the last values
// in place), and does not hold its reconnect off.
bool inverter_available(bool has_values, bool has_event, bool failure_reported, bool held_off);

// One inverter after a poll.
struct InverterPoll {
  std::string serial;
  std::optional<qid::OnlineDetailRow> values;  // the library's typed row of the poll
  std::optional<qid::Event> event;             // and its status event
  std::optional<qid::OnlineLink> link;         // connection, hold-off, failures in a row
  bool failure_reported = false;               // an entry of this poll names its online address
  bool available = false;                      // inverter_available() of the above
  // Read only while available, and only when the poll asks for it: one more exchange.
  std::optional<std::int32_t> total_energy;
  std::string name;  // its own name, once it told it (without the padding of its field)
};

// A change of an inverter's status ("INFO status 8", "FAIL status 8 error code 17", "OFFLINE").
struct StatusChange {
  std::string serial;
  std::string status;
};

struct PollResult {
  long number = 0;                      // 1 for the first poll
  std::int64_t time = 0;                // unix time of the poll
  bool all_read = false;                // every inverter available
  std::vector<InverterPoll> inverters;  // in group order
  std::optional<qid::OnlineSummaryRow> group;
  std::vector<qid::DriverError> errors;  // the library's entries of this poll
  std::vector<StatusChange> changes;     // since the last poll (all of them at the first)
};

// The status text of an inverter after a poll (see StatusChange).
std::string status_text(const InverterPoll& p);

// The online detail values as the library's table writes them, under its keys (the typed row
// written through the library's column view; no serial number or time).
Row online_value_texts(const qid::OnlineDetailRow& row);

// The group's sums in words: "2500 W, day yield 30.75 kWh, every inverter answered: yes".
std::string online_group_text(const qid::OnlineSummaryRow& sum);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_ONLINE_STATE_H_
