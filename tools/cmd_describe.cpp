/*
 * Prints the driver's column descriptions for summary and detail rows as two text tables. A driver
 * object is created only to supply them; no inverter is added to it.
 */
#include <charconv>

#include <quor_inverter_driver/driver_core.h>

#include "tools/cli_options.h"
#include "tools/commands.h"
#include "tools/results.h"

namespace quor_tool {
namespace {

std::string shortest(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void print_description(std::ostream& out, const char* title, const qid::DescriptionTable& table) {
  std::vector<std::pair<std::int32_t, std::string>> order;
  for (const auto& [key, d] : table) order.push_back({d.m_nPosition, key});
  // Pairs compare by position and then by key, so columns that share a position still come out in
  // a fixed order.
  std::sort(order.begin(), order.end());
  TextTable t({"position", "key", "type", "unit", "size", "precision"});
  for (const auto& [position, key] : order) {
    const qid::DataDescription& d = table.at(key);
    t.add({std::to_string(position), key, std::string(1, d.m_cDataType), d.m_szUnit,
           std::to_string(d.m_nDataSize), shortest(d.m_dDataPrecision)});
  }
  out << title << " (" << table.size() << " columns)\n";
  t.print(out);
}

}  // namespace

int run_describe(const std::vector<std::string>& args, ToolIo& io) {
  // The empty option list means that the command has no options of its own.
  ParsedOptions o = parse_options(args, {});
  if (o.help) {
    print_usage(io.data, "quor-inverter describe",
                "Prints the two column description tables: type code (T time, C text, R real,\n"
                "I and J integer), unit, size in bytes, resolution and position of every column\n"
                "of the summary and the detail rows.",
                {});
    return 0;
  }
  if (o.error) {
    io.err << "error: " << *o.error << "\n";
    return kExitNothing;
  }
  qid::driver_core driver(false);
  print_description(io.data, "Summary rows", driver.getSummaryDataDescription());
  io.data << "\n";
  print_description(io.data, "Detail rows", driver.getDetailsDataDescription());
  return 0;
}

}  // namespace quor_tool
