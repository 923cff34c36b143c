/*
 * Prints the driver's two column description tables with a plain meaning for each column. Type,
 * unit, size and precision come from a driver_core that is never connected, so no inverter is
 * needed; the meanings are worked out here from the column key. run_describe settles help and
 * errors first, then calls print_description once per table. That asks meaning() for each key,
 * which hands keys without a fixed text on to numbered_meaning.
 */
#include <charconv>

#include <quor_inverter_driver/driver_core.h>

#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/core/result_rows.h"
#include "tools/core/text_table.h"

namespace quor_tool {
namespace {

std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// "dc2_current" -> "DC input 2 (string): current", and so on for the numbered columns.
std::string numbered_meaning(const std::string& key) {
  struct Group {
    const char* prefix;
    const char* what;
  } groups[] = {{"dc", "DC input %c (string)"}, {"ac", "grid phase %c"}};
  for (const Group& g : groups) {
    std::string p = g.prefix;
    // The key needs room for the prefix, one digit and a separator. For "dc2_current" the prefix
    // is 2 long, key[2] is '2' and substr(4) is "current". Only the prefix is compared, so a new
    // column starting with "dc" or "ac" would be split the same way.
    if (key.size() < p.size() + 2 || key.compare(0, p.size(), p) != 0) continue;
    char n = key[p.size()];
    std::string what = g.what;
    what.replace(what.find("%c"), 2, std::string(1, n));
    return what + ": " + key.substr(p.size() + 2);
  }
  // "analog" is 6 characters long, so "analog3" gives "analog input 3: raw value, no unit".
  if (key.rfind("analog", 0) == 0) return "analog input " + key.substr(6) + ": raw value, no unit";
  return "";
}

// What a column holds, from the description tables and the way the library computes it.
std::string meaning(bool summary, const std::string& key) {
  if (key == "timestamp") return "local time at the end of the row's interval";
  if (key == "serialnumber") return summary ? "not delivered (the tool writes \"group\")" : "";
  if (key == "power") {
    return summary ? "group power: sum of every inverter's three phase powers (note below)"
                   : "inverter AC power: the log's total, averaged on its own";
  }
  if (key == "day_yield") {
    return std::string(summary ? "group energy" : "energy") +
           " since local midnight (or since the download's start time on its first day)";
  }
  if (key.rfind("plus_", 0) == 0) return "described, but delivered by no result table";
  return numbered_meaning(key);
}

void print_description(std::ostream& out, const char* title, bool summary,
                       const qid::DescriptionTable& table) {
  // Pairs sort by position first and by key where positions are equal, so the output order doesn't
  // depend on the table's own order.
  std::vector<std::pair<std::int32_t, std::string>> order;
  for (const auto& [key, d] : table) order.push_back({d.m_nPosition, key});
  std::sort(order.begin(), order.end());
  TextTable t({"position", "key", "type", "unit", "size", "precision", "meaning"});
  for (const auto& [position, key] : order) {
    const qid::DataDescription& d = table.at(key);
    t.add({std::to_string(position), key, std::string(1, d.m_cDataType), d.m_szUnit,
           std::to_string(d.m_nDataSize), shortest(d.m_dDataPrecision), meaning(summary, key)});
  }
  out << title << " (" << table.size() << " columns)\n";
  t.print(out);
}

constexpr const char* kPowerNote =
    "Every value except day_yield is the time-weighted mean of the log rows over the interval\n"
    "(the logging interval, 600 s by default) that ends at the row's timestamp.\n"
    "The group's power is the sum over the inverters of their phase powers (ac1_power +\n"
    "ac2_power + ac3_power), each phase averaged on its own; a detail row's power is the log's\n"
    "total, averaged separately. So the group's power can differ from the sum of the detail\n"
    "rows' power column. The day yields add up the phase powers over the day.\n";

}  // namespace

int run_describe(const std::vector<std::string>& args, ToolIo& io) {
  // With an empty option list, everything but --help and -h is an error.
  ParsedOptions o = parse_options(args, {});
  // Help is tested before the error, so "--help extra" prints the help; "extra --help" is an
  // error, because parsing stops at the first bad word.
  if (o.help) {
    print_usage(io.data, "quor-inverter describe",
                "Prints the two column description tables: type code (T time, C text, R real,\n"
                "I and J integer), unit, size in bytes, resolution, position and meaning of\n"
                "every column of the summary and the detail rows.",
                {});
    return 0;
  }
  if (o.error) {
    io.err << "error: " << *o.error << "\n";
    return kExitNothing;
  }
  qid::driver_core driver(false);
  print_description(io.data, "Summary rows", true, driver.getSummaryDataDescription());
  io.data << "\n";
  print_description(io.data, "Detail rows", false, driver.getDetailsDataDescription());
  io.data << "\n" << kPowerNote;
  return 0;
}

}  // namespace quor_tool
