/*
 * Runs the health command: checks the stored days of one plant and prints the findings as a table
 * or as JSON. No inverter is contacted; the driver object serves only for its data descriptions,
 * from which the store's columns are built. Options, inventory, plant name and database are
 * settled first, then one options object selects the days both for the test that something is
 * stored and for the check itself.
 */
#include <ctime>
#include <filesystem>

#include <quor_inverter_driver/driver_core.h>

#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/cmd/tool_support.h"
#include "tools/core/result_rows.h"
#include "tools/health/health.h"
#include "tools/store/stored_download.h"

namespace quor_tool {
namespace {

// The help text of --days and the error message in run_health spell out the same 3660, so all
// three have to change together.
constexpr long kMaxDays = 3660;

const std::vector<OptionInfo> kOptions = {
    {"db", "FILE|URI", "the stored history: an SQLite file or a PostgreSQL URI"},
    {"plant", "NAME", "the plant in the store (default: the inventory's file name)"},
    {"inventory", "FILE",
     "the plant's inventory (optional; no password is read): its inverters, their DC inputs\n"
     "(dc_inputs=) and rated power (kwp=, then specific yields are compared)"},
    {"days", "N", "the days looked at, today included, 1..3660 (default 30)"},
    {"format", "text|json", "a table (default) or one JSON array of the findings"},
};

constexpr const char* kDescription =
    "Looks for faults in the stored history of a plant: inverters down, dead DC inputs,\n"
    "underperforming, tripping or frozen inverters, and days missing or stored incomplete.\n"
    "Exit code 0: nothing found; 1: findings; 2: the store could not be read or bad options.";

}  // namespace

int run_health(const std::vector<std::string>& args, ToolIo& io) {
  int exit_code = 0;
  const std::optional<ParsedOptions> parsed =
      parse_command(args, "quor-inverter health --db FILE|URI [--plant NAME] [OPTIONS]",
                    kDescription, kOptions, io, exit_code);
  if (!parsed) return exit_code;
  const ParsedOptions& o = *parsed;
  const std::string format = o.get("format", "text");
  // Parsed here but judged only after the --db check, so a missing --db is reported first.
  const auto days = parse_count(o.get("days", "30"), 1, kMaxDays);
  if (!o.has("db") || o.get("db").empty()) {
    io.err << "error: --db is required\n";
    return kExitNothing;
  }
  if (!days || (format != "text" && format != "json")) {
    io.err << "error: " << (!days ? "--days must be 1..3660" : "--format must be text or json")
           << "\n";
    return kExitNothing;
  }
  health::CheckOptions options;
  options.days = static_cast<int>(*days);
  // The clock is read once and kept in options, so rows_read and check work from the same moment
  // even if midnight passes in between.
  options.now = static_cast<std::int64_t>(std::time(nullptr));
  if (o.has("inventory")) {
    Inventory inv = read_inventory(o.get("inventory"));
    if (inv.error) {
      io.err << "error: inventory " << inv.error->text() << "\n";
      return kExitNothing;
    }
    options.inventory = std::move(inv.entries);
  }
  // --plant wins over the name made from the inventory. An empty --plant is refused below and not
  // replaced by that default.
  const std::string plant = o.has("plant")       ? o.get("plant")
                            : o.has("inventory") ? default_plant_name(o.get("inventory"))
                                                 : std::string();
  if (plant.empty()) {
    io.err << "error: --plant (or --inventory) names the plant\n";
    return kExitNothing;
  }
  const std::string db = o.get("db");
  // A check never creates a store: a missing file is a mistyped name.
  std::error_code ec;
  // With ec passed in, a path that cannot be looked up gives false and no exception, so it ends in
  // the same message as a missing file.
  if (!is_postgres_target(db) && !std::filesystem::is_regular_file(db, ec)) {
    io.err << "error: no database file " << db << "\n";
    return kExitNothing;
  }
  qid::driver_core driver(false);
  const StoreColumns columns{
      value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"}),
      value_columns(driver.getDetailsDataDescription())};
  OpenedStore opened = open_store(db, plant, columns);
  if (!opened.store) {
    io.err << "error: " << opened.error << "\n";
    return kExitNothing;
  }
  std::string error;
  // A plant without any stored day is a mistyped name or a store never written: no findings
  // would wrongly read as healthy.
  const auto [from, to] = health::rows_read(options);
  // Two failures meet here: no result means that the query failed and error says why, while an
  // empty result means that the range holds no day for this plant.
  const auto stored = opened.store->stored_days(from, to, error);
  if (!stored || stored->empty()) {
    io.err << "error: " << (stored ? "nothing stored for plant " + plant + " in these days" : error)
           << "\n";
    return kExitNothing;
  }
  // Reached only with at least one stored day in the range, so an empty list of findings rests on
  // data that was there to look at.
  const auto findings = health::check(*opened.store, options, error);
  if (!findings) {
    io.err << "error: " << error << "\n";
    return kExitNothing;
  }
  io.data << (format == "json" ? health::findings_json(*findings)
                               : health::findings_text(*findings))
          << std::flush;
  // kExitIncomplete here means that the check ran and found something; a check that could not run
  // has already returned kExitNothing.
  return findings->empty() ? kExitComplete : kExitIncomplete;
}

}  // namespace quor_tool
