#include "tools/serve/http.h"

#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/serve/page.h"

namespace quor_tool {
namespace {

constexpr std::size_t kWorkerThreads = 8;
constexpr std::size_t kMaxQueuedConnections = 32;
constexpr std::size_t kMaxRequestsPerConnection = 50;
constexpr std::size_t kMaxBodyBytes = 4096;  // no route takes a body
constexpr time_t kReadTimeoutS = 3;          // also what an idle connection costs a worker
constexpr time_t kWriteTimeoutS = 5;
constexpr time_t kKeepAliveTimeoutS = 5;
constexpr int kDefaultDays = 7;

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A fixed set of workers and a bounded queue of accepted connections: when the queue is full,
// the accepting thread waits, and further clients wait in the listen backlog.
class BoundedTaskQueue : public httplib::TaskQueue {
 public:
  BoundedTaskQueue() {
    for (std::size_t i = 0; i < kWorkerThreads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~BoundedTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < kMaxQueuedConnections || shut_down_; });
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shut_down_) return;
      shut_down_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty() || shut_down_; });
        if (jobs_.empty()) return;  // shut down and nothing left to finish
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  bool shut_down_ = false;
  std::vector<std::thread> workers_;
};

const char* reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 503:
      return "Service Unavailable";
    default:
      return status < 500 ? "Client Error" : "Server Error";
  }
}

// A Host header that names a loopback address ("127.0.0.1:8080", "localhost", "[::1]:80").
bool loopback_host(const std::string& host) {
  auto a = parse_listen(host);
  if (!a) a = parse_listen(host + ":0");
  return a && a->loopback;
}

bool is_public_file(const std::string& path) {
  return path == "/" || path == "/dashboard.js" || path == "/dashboard.css";
}

void text_answer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", kText);
}

// The only parameters a route knows, each at most once; an error text otherwise.
std::optional<std::string> check_params(const httplib::Request& req,
                                        std::initializer_list<const char*> known) {
  for (const auto& [name, value] : req.params) {
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) return "unknown parameter '" + name.substr(0, 40) + "'";
    if (req.get_param_value_count(name.c_str()) > 1) return "parameter '" + name + "' given twice";
  }
  return std::nullopt;
}

// A day parameter, or `fallback` when absent; an error text when malformed.
std::optional<std::string> day_param(const httplib::Request& req, const char* name,
                                     const LocalDay& fallback, LocalDay& out) {
  if (!req.has_param(name)) {
    out = fallback;
    return std::nullopt;
  }
  auto d = parse_local_day(req.get_param_value(name));
  if (!d) return std::string(name) + " must be a date YYYY-MM-DD (years 1970..2037)";
  out = *d;
  return std::nullopt;
}

}  // namespace

struct ServeHttp::Impl {
  SharedState& state;
  ServeStore& store;
  std::optional<std::string> token;
  httplib::Server server;
  std::thread thread;

  Impl(SharedState& s, ServeStore& st, std::optional<std::string> t)
      : state(s), store(st), token(std::move(t)) {
    // httplib owns and deletes the queue it gets.
    server.new_task_queue = [] { return std::make_unique<BoundedTaskQueue>().release(); };
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(kReadTimeoutS, 0);
    server.set_write_timeout(kWriteTimeoutS, 0);
    server.set_keep_alive_timeout(kKeepAliveTimeoutS);
    server.set_keep_alive_max_count(kMaxRequestsPerConnection);
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}});
    // One listener per address: a second service on the same port fails instead of taking
    // every other connection.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return well_formed(req, res) && authorize(req, res)
                 ? httplib::Server::HandlerResponse::Unhandled
                 : httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty() && res.status != 416) {
        res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n", kText);
      }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          text_answer(res, 500, "internal error");
        });
    routes();
  }

  // What every request must be before it is authorized or routed: a read (GET or HEAD, before
  // any body is read), one Host that is not empty, no body beyond a few bytes, at most one range.
  static bool well_formed(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      res.set_header("Connection", "close");  // a body may follow, which is never read
      text_answer(res, 405, "only GET and HEAD");
      return false;
    }
    if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host").empty()) {
      text_answer(res, 400, "a request needs one Host header");
      return false;
    }
    // No route takes a body; one is refused before it is read, chunked ones included.
    const std::string length = req.get_header_value("Content-Length");
    if (req.has_header("Transfer-Encoding") ||
        (!length.empty() && (length.size() > 9 || std::stoul("0" + length) > kMaxBodyBytes))) {
      res.set_header("Connection", "close");
      text_answer(res, 413, "no request takes a body of that size");
      return false;
    }
    if (req.get_header_value("Range").find(',') != std::string::npos) {
      // Without a body: the server would cut any body into the ranges asked for.
      res.status = 416;
      return false;
    }
    return true;
  }

  bool authorize(const httplib::Request& req, httplib::Response& res) const {
    if (!token) {
      // Without a token the server is on loopback; a page elsewhere that rebinds its own name to
      // 127.0.0.1 still sends that name as Host, and is refused here.
      if (loopback_host(req.get_header_value("Host"))) return true;
      text_answer(res, 403, "Host must name a loopback address");
      return false;
    }
    if (is_public_file(req.path)) return true;
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) == 0 &&
        tokens_equal(std::string_view(header).substr(prefix.size()), *token)) {
      return true;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    text_answer(res, 401, "a bearer token is required");
    return false;
  }

  void page(const char* path, const char* body, const char* type) {
    server.Get(path, [body, type](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", kPagePolicy);
      res.set_content(body, type);
    });
  }

  // The state with the history reads' own failures.
  ServeSnapshot snapshot() const {
    ServeSnapshot s = state.get();
    s.store_read_failures = store.failures();
    return s;
  }

  void routes() {
    page("/", kDashboardHtml, "text/html; charset=utf-8");
    page("/dashboard.js", kDashboardJs, "text/javascript; charset=utf-8");
    page("/dashboard.css", kDashboardCss, "text/css; charset=utf-8");
    server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = check_params(req, {})) return text_answer(res, 400, *why);
      res.set_content(metrics_text(snapshot()), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/api/online", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = check_params(req, {})) return text_answer(res, 400, *why);
      res.set_content(online_json(snapshot(), std::time(nullptr)), kJson);
    });
    server.Get("/api/errors", [this](const httplib::Request& req, httplib::Response& res) {
      if (auto why = check_params(req, {})) return text_answer(res, 400, *why);
      res.set_content(errors_json(state.get()), kJson);
    });
    server.Get("/api/days",
               [this](const httplib::Request& req, httplib::Response& res) { days(req, res); });
    server.Get("/api/series",
               [this](const httplib::Request& req, httplib::Response& res) { series(req, res); });
  }

  void days(const httplib::Request& req, httplib::Response& res) {
    if (auto why = check_params(req, {"from", "to"})) return text_answer(res, 400, *why);
    LocalDay to;
    LocalDay from;
    if (auto why = day_param(req, "to", local_day_of(std::time(nullptr)), to)) {
      return text_answer(res, 400, *why);
    }
    if (auto why = day_param(req, "from", shift_days(to, 1 - kDefaultDays), from)) {
      return text_answer(res, 400, *why);
    }
    if (from.begin > to.begin) return text_answer(res, 400, "from must not be after to");
    if (shift_days(from, kMaxDaysPerRequest).begin <= to.begin) {
      return text_answer(res, 400,
                         "at most " + std::to_string(kMaxDaysPerRequest) + " days at a time");
    }
    std::string error;
    auto d = store.days(from.begin, to.end, error);
    if (!d) return text_answer(res, 503, error);
    res.set_content(days_json(from.date, to.date, *d), kJson);
  }

  void series(const httplib::Request& req, httplib::Response& res) {
    if (auto why = check_params(req, {"date"})) return text_answer(res, 400, *why);
    LocalDay day;
    if (auto why = day_param(req, "date", local_day_of(std::time(nullptr)), day)) {
      return text_answer(res, 400, *why);
    }
    std::string error;
    auto points = store.group_series(day.begin, day.end, error);
    if (!points) return text_answer(res, 503, error);
    res.set_content(series_json(day, *points), kJson);
  }
};

ServeHttp::ServeHttp(SharedState& state, ServeStore& store, std::optional<std::string> token)
    : impl_(std::make_unique<Impl>(state, store, std::move(token))) {}

ServeHttp::~ServeHttp() {
  stop();
}

std::optional<int> ServeHttp::bind(const ListenAddress& address, std::string& error) {
  if (address.host.find(':') != std::string::npos) impl_->server.set_address_family(AF_INET6);
  int port = address.port;
  bool ok = port == 0 ? (port = impl_->server.bind_to_any_port(address.host)) > 0
                      : impl_->server.bind_to_port(address.host, port);
  if (!ok) {
    const bool in_use = errno == EADDRINUSE;
    error = "cannot listen on " + address.host + " port " + std::to_string(address.port) +
            (in_use ? ": address in use" : "");
    return std::nullopt;
  }
  return port;
}

void ServeHttp::start() {
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void ServeHttp::stop() {
  if (!impl_->thread.joinable()) return;
  // A stop before the server thread began listening would be lost.
  for (int i = 0; i < 1000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quor_tool
