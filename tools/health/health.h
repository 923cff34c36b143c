#ifndef QUOR_TOOLS_HEALTH_HEALTH_H_
#define QUOR_TOOLS_HEALTH_HEALTH_H_

// The plant's health from its stored history: which inverter, which DC input and which days are
// wrong, with the numbers that show it.
//
//   health::CheckOptions o;
//   o.now = time(nullptr);
//   auto findings = health::check(store, o, error);   // nullopt: the store could not be read
//   out << health::findings_json(*findings);
//
// check() reads the plant's detail rows once, in key order, into a few numbers per inverter and
// day (energy, current per DC input, stops, the longest run of unchanged values); the rules then
// compare each inverter with the rest of the group and with its own earlier days. Nothing of the
// rows is kept, so a year of a large plant costs some kilobytes per inverter.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/core/inventory.h"
#include "tools/store/store.h"

namespace quor_tool::health {

enum class Kind { kDown, kDeadInput, kUnderperforming, kTripping, kFrozen, kGap };

// "down", "dead_input", "underperforming", "tripping", "frozen", "gap".
const char* kind_name(Kind kind);

struct Finding {
  std::string serial;  // the inverter, or kGroupSerial for the plant's own days
  Kind kind = Kind::kDown;
  std::optional<int> input;  // the DC input (1..3) of a dead input
  std::string first_day;     // YYYY-MM-DD, local
  std::string last_day;
  std::string evidence;     // the numbers that show it, in a sentence
  double confidence = 0.0;  // 0..1
};

struct CheckOptions {
  int days = 30;         // the days looked at, today included
  std::int64_t now = 0;  // today is the local day of this instant
  // Optional: inverters that may have stored nothing at all, their DC inputs, and their rated
  // power (kwp=), which compares specific yields with the group's median instead of each
  // inverter's share with its usual one.
  std::vector<InventoryEntry> inventory;
};

// The findings of the plant's stored history over the last `days` days (and the days before
// that the usual shares are learned from), by serial number, then kind and first day. nullopt
// with error set when the store cannot be read.
std::optional<std::vector<Finding>> check(Store& store, const CheckOptions& options,
                                          std::string& error);

// A check's findings and each inverter's share of its usual yield per day looked at: the day
// yield over what its usual ratio to the group's median (or, with kwp= for every inverter, the
// group's median specific yield) promises that day; 1 is a usual day.
struct Report {
  std::vector<Finding> findings;
  std::vector<std::string> days;  // YYYY-MM-DD, local, oldest first, today last
  // Per serial number, one entry per day: nullopt on a day the group produced nothing to
  // compare with; 0 on one it produced and the inverter stored nothing.
  std::map<std::string, std::vector<std::optional<double>>> relative_yield;
};

// check() with the relative yields beside the findings.
std::optional<Report> report(Store& store, const CheckOptions& options, std::string& error);

// The rows check() reads: [first, second) in unix_time, the days looked at and the days before
// them that the usual shares are learned from.
std::pair<std::int64_t, std::int64_t> rows_read(const CheckOptions& options);

// One JSON array of the findings: serial, kind, input (or null), first_day, last_day, evidence,
// confidence.
std::string findings_json(const std::vector<Finding>& findings);

// A table for a terminal, or a line saying that nothing was found.
std::string findings_text(const std::vector<Finding>& findings);

}  // namespace quor_tool::health

#endif  // QUOR_TOOLS_HEALTH_HEALTH_H_
