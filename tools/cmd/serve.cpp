#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>

#include <quor_inverter_driver/driver_core.h>

#include "tools/core/civil_time.h"
#include "tools/cmd/cli_options.h"
#include "tools/cmd/commands.h"
#include "tools/core/inventory.h"
#include "tools/core/number_text.h"
#include "tools/core/result_rows.h"
#include "tools/serve/http.h"
#include "tools/serve/state.h"
#include "tools/jobs/download_job.h"
#include "tools/jobs/poll_job.h"
#include "tools/serve/history.h"
#include "tools/store/stored_download.h"
#include "tools/jobs/signal_watch.h"
#include "tools/cmd/tool_support.h"

namespace quor_tool {
namespace {

constexpr double kMinOnlineInterval = 0.1;
constexpr double kMinDownloadInterval = 1;
constexpr double kMaxInterval = 7 * 86400;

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
    "(/metrics) and a JSON API\n"
    "(/api/online, /api/days?from=YYYY-MM-DD&to=YYYY-MM-DD, /api/series?date=YYYY-MM-DD,\n"
    "/api/errors). Prints the server's address on standard output once it listens.\n"
    "\n"
    "The first download reads everything the inverters hold; each later one reads from local\n"
    "midnight of the day before the newest stored row, so that the newest day is processed\n"
    "whole, and stores that day's rows from each inverter's newest stored row on (the same rows\n"
    "as download --db); older rows stay as they are.\n"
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
  std::optional<std::string> token;
  double online_interval = 10;
  double download_interval = 900;
  std::optional<int> timeout;
};

std::optional<double> interval_option(const ParsedOptions& o, const char* name,
                                      const char* fallback, double min, std::ostream& err) {
  auto v = parse_number(o.get(name, fallback));
  if (!v || !(*v >= min && *v <= kMaxInterval)) {
    err << "error: --" << name << " must be seconds from " << min << " to " << kMaxInterval << "\n";
    return std::nullopt;
  }
  return v;
}

// The token through the inventory's reader of password sources, so both follow the same rules.
std::optional<std::string> read_token(const std::string& source, std::ostream& err) {
  bool env = source.rfind("env:", 0) == 0 && source.size() > 4;
  bool file = source.rfind("file:", 0) == 0 && source.size() > 5;
  if (!env && !file) {
    err << "error: --token-source must be env:NAME or file:PATH\n";
    return std::nullopt;
  }
  std::vector<InventoryEntry> holder(1);
  holder[0].password_source = source;
  if (auto e = resolve_passwords(holder, "", [](const char* n) { return std::getenv(n); })) {
    err << "error: --token-source: " << e->message << "\n";
    return std::nullopt;
  }
  if (holder[0].password.empty()) {
    err << "error: --token-source gives an empty token\n";
    return std::nullopt;
  }
  return holder[0].password;
}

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
    s.token = read_token(o.get("token-source"), err);
    if (!s.token) return std::nullopt;
  }
  return s;
}

// The library's side of the service: owns the driver and runs its operations one at a time.
class Service {
 public:
  Service(qid::driver_core& driver, const std::vector<InventoryEntry>& entries,
          const Settings& settings, const StoreColumns& columns, SharedState& state, ToolIo& io)
      : driver_(driver),
        entries_(entries),
        settings_(settings),
        columns_(columns),
        state_(state),
        io_(io),
        job_(driver, entries, io.signals),
        poll_job_(driver, entries, {.total_energy = true, .names = true}) {
    for (const InventoryEntry& e : entries) {
      InverterState s;
      s.poll.serial = e.serial;
      inverters_.push_back(std::move(s));
    }
    state_.change([this](ServeSnapshot& snap) { snap.inverters = inverters_; });
  }

  // The check pass; false when a stop came during it.
  bool connect() {
    const bool stopped = job_.connect() == DownloadJob::Connected::kStopped;
    take_errors();
    return !stopped;
  }
  void poll();
  void download();
  void take_errors() {
    std::vector<qid::DriverError> errors = driver_.GetErrors();
    driver_.ClearErrors();
    state_.change([&](ServeSnapshot& snap) { snap.add_errors(errors); });
  }

 private:
  void failed(const char* reason, const std::string& error);

  qid::driver_core& driver_;
  const std::vector<InventoryEntry>& entries_;
  const Settings& settings_;
  const StoreColumns& columns_;
  SharedState& state_;
  ToolIo& io_;
  DownloadJob job_;
  PollJob poll_job_;
  std::vector<InverterState> inverters_;
};

void Service::poll() {
  const PollResult poll = poll_job_.poll();
  for (std::size_t i = 0; i < inverters_.size(); ++i) {
    InverterState& s = inverters_[i];
    s.poll = poll.inverters[i];
    if (s.up()) {
      s.last_update = poll.time;
    } else {
      ++s.poll_failures;
    }
  }
  state_.change([&](ServeSnapshot& snap) {
    ++snap.polls;
    snap.poll_time = poll.time;
    snap.inverters = inverters_;
    snap.group = poll.group;
    snap.add_errors(poll.errors);
  });
}

void Service::failed(const char* reason, const std::string& error) {
  if (!error.empty()) io_.err << "error: " << error << "\n";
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

// Each download opens the store anew, so that a database that went away (a restarted server, a
// replaced file) is found again by the next one.
void Service::download() {
  StoredDownload store;
  std::ostringstream refused;
  if (!store.open(settings_.db, settings_.plant, columns_, refused)) {
    std::string why = refused.str();
    if (why.rfind("error: ", 0) == 0) why.erase(0, 7);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return failed("store", why);
  }
  std::string error;
  const auto newest = store.newest_days(error);
  if (!newest) return failed("store", error);
  // Each inverter continues from its own newest stored day; the store keeps the days it holds
  // complete as they are.
  const DownloadPlan plan = continuing_plan(*newest, entries_);
  state_.change([](ServeSnapshot& snap) {
    snap.download.running = true;
    snap.errors.clear();
    snap.errors_dropped = 0;
  });
  DownloadResult d = job_.download(plan);
  driver_.ClearErrors();
  job_.stream(plan, {nullptr, &store}, d, io_.err);
  const bool stored = d.rows() == 0 || store.finish(io_.err);
  const char* result = !stored      ? "not stored"
                       : d.cut      ? "broken off"
                       : d.complete ? "complete"
                                    : "incomplete";
  const std::int64_t rows = stored ? store.written().rows_written : 0;
  io_.err << "download "
          << (plan.read_from ? "from " + unix_to_local_text(*plan.read_from)
                             : std::string("of all"))
          << ": " << rows << " rows stored, " << result << "\n";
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
    snap.add_errors(d.errors);
  });
}

using Clock = std::chrono::steady_clock;

Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Polls on their rhythm and downloads on theirs, one operation at a time, until a stop.
void run_schedule(Service& service, const Settings& s, SignalWatch& signals) {
  Clock::time_point next_poll = Clock::now();
  Clock::time_point next_download = next_poll;
  while (!signals.stop_requested()) {
    if (Clock::now() >= next_poll) {
      service.poll();
      next_poll = std::max(after(next_poll, s.online_interval), Clock::now());
    }
    if (signals.stop_requested()) break;
    if (Clock::now() >= next_download) {
      service.download();
      next_download = after(Clock::now(), s.download_interval);
    }
    std::chrono::duration<double> wait = std::min(next_poll, next_download) - Clock::now();
    if (signals.wait_for(std::max(0.0, wait.count()))) break;
  }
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

  qid::driver_core driver(false);
  std::string error;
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

  SharedState state;
  Service service(driver, *entries, *settings, columns, state, io);
  ServeHttp http(state, *store, settings->token);
  auto port = http.bind(settings->listen, error);
  if (!port) {
    io.err << "error: " << error << "\n";
    return kExitNothing;
  }
  http.start();
  io.data << "listening on " << url_of(settings->listen, *port) << std::endl;

  if (service.connect()) {
    driver.ConnectOnline();
    run_schedule(service, *settings, io.signals);
  }

  driver.DisConnectOnline();
  driver.Disconnect();
  driver.ClearActualGroup();
  http.stop();
  io.err << "stopped\n";
  return 0;
}

}  // namespace quor_tool
