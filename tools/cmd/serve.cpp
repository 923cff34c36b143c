/*
 * Runs the polling, downloading and web service in one process until a stop is asked for. Options
 * become a Settings, the inventory becomes the driver's group, and Service and ServeHttp then
 * share one SharedState, while ServeHttp also reads stored history through the ServeStore. Setup
 * runs options, inventory, database, driver group, socket; the first failure prints a line and
 * ends the command before any inverter is connected. The schedule runs on the calling thread, and
 * when it returns the driver is disconnected before the web server stops.
 */
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include <quor_inverter_driver/driver_core.h>

#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/cmd/tool_support.h"
#include "tools/core/civil_time.h"
#include "tools/core/inventory.h"
#include "tools/core/number_text.h"
#include "tools/core/result_rows.h"
#include "tools/jobs/service.h"
#include "tools/jobs/signal_watch.h"
#include "tools/serve/history.h"
#include "tools/serve/http.h"
#include "tools/serve/state.h"
#include "tools/store/stored_download.h"

namespace quor_tool {
namespace {

constexpr double kMinOnlineInterval = 0.1;
constexpr double kMinDownloadInterval = 1;
constexpr double kMaxInterval = 7 * 86400;
constexpr std::size_t kMinTokenBytes = 16;

const std::vector<OptionInfo> kOptions = {
    {"inventory", "FILE", "inverters, one a line (as for download); required"},
    {"db", "FILE|URI",
     "the stored history (as download --db: SQLite file or postgresql:// URI); required"},
    {"plant", "NAME", "the plant's name in the database (default: the inventory's file name)"},
    {"listen", "HOST:PORT", "address of the web server (default 127.0.0.1:8080; port 0: any)"},
    {"allow-remote", "", "allow an address other than loopback (needs --token-source)"},
    {"token-source", "env:NAME|file:PATH", "bearer token that every data request must carry"},
    {"online-interval", "S", "seconds between online polls (default 10)"},
    {"download-interval", "S", "seconds between log downloads (default 900)"},
    {"timeout", "S",
     "seconds for each connect and wait on an inverter (default: the library's 10)"},
    kVerboseOption,
};

constexpr const char* kDescription =
    "Runs as a service: polls the online values of the inventory's inverters, downloads their\n"
    "logs into the database on a schedule, and serves a dashboard (/), Prometheus metrics\n"
    "(/metrics) and a typed JSON API\n"
    "(/api/v1/online, /api/v1/days?from=YYYY-MM-DD&to=YYYY-MM-DD,\n"
    "/api/v1/series?date=YYYY-MM-DD[&serial=SERIAL], /api/v1/errors; the earlier /api/online,\n"
    "/api/days, /api/series and /api/errors stay as they were). Prints the server's address on\n"
    "standard output once it listens.\n"
    "\n"
    "Each download continues the stored history as download --db --incremental does: from\n"
    "local midnight of the day before the oldest of the inverters' newest stored days (an\n"
    "inverter with nothing stored: every log whole), so an inverter that missed downloads is\n"
    "filled from its own log; stored complete days stay as they are.\n"
    "\n"
    "With --token-source every request but the dashboard's own files needs the header\n"
    "\"Authorization: Bearer TOKEN\"; the dashboard takes the token from its address\n"
    "(http://HOST:PORT/#token=TOKEN). Ctrl-C or SIGTERM stops cleanly: a running download is\n"
    "broken off and what it read is stored.\n"
    "\n"
    "Exit code: 0 after a stop, 2 bad input or the server cannot listen.";

struct Settings {
  std::string inventory;
  std::string db;
  std::string plant;
  ListenAddress listen;
  // Unset without --token-source, which read_settings accepts only for a loopback address.
  std::optional<std::string> token;
  double online_interval = 10;
  double download_interval = 900;
  // Unset leaves the driver's own timeout in place, since run_serve calls setTimeout only when
  // there is a value.
  std::optional<int> timeout;
};

// Parses the given text or the fallback through the same check, so a default outside the range
// would be refused as well.
std::optional<double> interval_option(const ParsedOptions& o, const char* name,
                                      const char* fallback, double min, std::ostream& err) {
  auto v = parse_number(o.get(name, fallback));
  // Written as a negated "inside the range" test so that a NaN, for which both comparisons are
  // false, would be refused too.
  if (!v || !(*v >= min && *v <= kMaxInterval)) {
    err << "error: --" << name << " must be seconds from " << min << " to " << kMaxInterval << "\n";
    return std::nullopt;
  }
  return v;
}

// The token through the inventory's reader of password sources, so both follow the same rules.
std::optional<std::string> read_token(const std::string& source, std::ostream& err) {
  // rfind with position 0 is a prefix test, and the size test asks for something after the prefix:
  // "env:" is refused, "env:A" goes on.
  bool env = source.rfind("env:", 0) == 0 && source.size() > 4;
  bool file = source.rfind("file:", 0) == 0 && source.size() > 5;
  if (!env && !file) {
    err << "error: --token-source must be env:NAME or file:PATH\n";
    return std::nullopt;
  }
  // resolve_passwords works on a list of entries and fills them in place, so the source travels in
  // a single otherwise empty entry and the token comes back as its password.
  std::vector<InventoryEntry> holder(1);
  holder[0].password_source = source;
  if (auto e = resolve_passwords(holder, "", [](const char* n) { return std::getenv(n); })) {
    err << "error: --token-source: " << e->message << "\n";
    return std::nullopt;
  }
  // Tested before the length so that an empty value gets its own message instead of "a token of 0
  // bytes".
  if (holder[0].password.empty()) {
    err << "error: --token-source gives an empty token\n";
    return std::nullopt;
  }
  // A short token can be guessed over the network.
  if (holder[0].password.size() < kMinTokenBytes) {
    // Only the length is printed here, not the token.
    err << "error: --token-source gives a token of " << holder[0].password.size()
        << " bytes; it needs at least " << kMinTokenBytes << "\n";
    return std::nullopt;
  }
  return holder[0].password;
}

// Turns the parsed options into checked settings. It stops at the first problem, so one run
// reports one error.
std::optional<Settings> read_settings(const ParsedOptions& o, std::ostream& err) {
  Settings s;
  for (const char* name : {"inventory", "db"}) {
    if (o.get(name).empty()) {
      err << "error: --" << name << " FILE is required\n";
      return std::nullopt;
    }
  }
  s.inventory = o.get("inventory");
  s.db = o.get("db");
  // An explicitly empty --plant is not replaced by the default; it stays empty and the next check
  // refuses it.
  s.plant = o.has("plant") ? o.get("plant") : default_plant_name(s.inventory);
  if (s.plant.empty()) {
    err << "error: --plant needs a name\n";
    return std::nullopt;
  }
  auto listen = parse_listen(o.get("listen", "127.0.0.1:8080"));
  if (!listen) {
    err << "error: --listen must be HOST:PORT with an IP address (or localhost) and a port\n";
    return std::nullopt;
  }
  s.listen = *listen;
  // Serving beyond loopback takes two options, each with its own message. Past both checks a
  // remote address has a --token-source, and read_token below either yields a token or ends the
  // command.
  if (!s.listen.loopback && !o.has("allow-remote")) {
    err << "error: --listen " << o.get("listen")
        << " is not a loopback address; add --allow-remote and --token-source to serve it\n";
    return std::nullopt;
  }
  if (!s.listen.loopback && !o.has("token-source")) {
    err << "error: an address other than loopback needs --token-source\n";
    return std::nullopt;
  }
  auto online = interval_option(o, "online-interval", "10", kMinOnlineInterval, err);
  if (!online) return std::nullopt;
  auto download = interval_option(o, "download-interval", "900", kMinDownloadInterval, err);
  if (!download) return std::nullopt;
  s.online_interval = *online;
  s.download_interval = *download;
  if (!read_seconds(o, "timeout", kMaxTimeout, s.timeout, err)) return std::nullopt;
  if (o.has("token-source")) {
    // Read last, so the environment or file is consulted only once the other settings have passed.
    s.token = read_token(o.get("token-source"), err);
    if (!s.token) return std::nullopt;
  }
  return s;
}

std::string url_of(const ListenAddress& a, int port) {
  bool v6 = a.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(port) + "/";
}

}  // namespace

int run_serve(const std::vector<std::string>& args, ToolIo& io) {
  int exit_code = 0;
  const std::optional<ParsedOptions> parsed =
      parse_command(args, "quor-inverter serve --inventory FILE --db FILE [OPTIONS]", kDescription,
                    kOptions, io, exit_code);
  if (!parsed) return exit_code;
  auto settings = read_settings(*parsed, io.err);
  if (!settings) return kExitNothing;
  auto entries = load_inventory(settings->inventory, io.err);
  if (!entries) return kExitNothing;

  // Made before the store is opened, because its description tables supply the columns.
  qid::driver_core driver(false);
  std::string error;
  // Summary columns are limited to day_yield and power, the detail columns are not. The store and
  // the service get the same set, so what one writes matches what the other reads.
  const StoreColumns columns{
      value_columns(driver.getSummaryDataDescription(), {"day_yield", "power"}),
      value_columns(driver.getDetailsDataDescription())};
  std::unique_ptr<ServeStore> store =
      ServeStore::open(settings->db, settings->plant, columns, error);
  if (!store) {
    io.err << "error: " << error << "\n";
    return kExitNothing;
  }
  qid::driver_core::InitializeWinsock();
  if (settings->timeout) driver.setTimeout(*settings->timeout);
  if (!add_group(driver, *entries, io.err, io.verbose)) return kExitNothing;

  // Declared before service and http, which are built on it, and therefore destroyed after them.
  // Keep driver, store and state above these two.
  SharedState state;
  ServiceSettings service_settings{settings->db, settings->plant, settings->online_interval,
                                   settings->download_interval};
  Service service(driver, *entries, service_settings, columns, state, io.err, io.signals);
  ServeHttp http(state, *store, settings->token);
  // Binding comes before the inverters are connected, so an address that cannot be had ends the
  // command early. The result is the port to show to the user.
  auto port = http.bind(settings->listen, error);
  if (!port) {
    io.err << "error: " << error << "\n";
    return kExitNothing;
  }
  http.start();
  // The peak times of the stored complete days are found once and then kept: found now, the
  // dashboard's first requests need not wait for them.
  std::thread warm([&store] {
    // Nobody waits for this result, so an error here is dropped and the service goes on.
    std::string ignored;
    const LocalDay today = local_day_of(std::time(nullptr));
    // The range counts today as one of its days: were kMaxDaysPerRequest 31, the shift would be 1
    // - 31 = -30, giving 30 earlier days and today.
    store->days(shift_days(today, 1 - kMaxDaysPerRequest).begin, today.end, ignored);
  });
  // Printed after start() and flushed by endl, so a program reading the pipe gets the address at
  // once. From the thread's creation on, each path must reach warm.join(): destroying a joinable
  // std::thread ends the process.
  io.data << "listening on " << url_of(settings->listen, *port) << std::endl;

  // When connect() gives false the schedule is skipped, and the same closing steps run with exit
  // code 0.
  if (service.connect()) {
    driver.ConnectOnline();
    run_schedule(service, service_settings, io.signals);
  }

  driver.DisConnectOnline();
  driver.Disconnect();
  driver.ClearActualGroup();
  // The thread holds store by reference, so it must end before store goes out of scope.
  warm.join();
  http.stop();
  io.err << "stopped\n";
  return 0;
}

}  // namespace quor_tool
