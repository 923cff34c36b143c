#include "tools/serve/http.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/serve/api.h"
#include "tools/core/json_text.h"
#include "tools/serve/page.h"

namespace quor_tool {
namespace {

// The server runs from an event loop, so a slow or idle client costs a connection slot and a
// little memory, never a thread. Everything a client can make it hold is bounded here, before
// a request is routed or authorized.
constexpr unsigned kLoopThreads = 4;  // a slow history read stalls only one of them
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kMaxConnectionsPerAddress = 32;
constexpr std::size_t kConnectionMemory = 32 * 1024;  // request line and headers of one request
constexpr unsigned kIdleTimeoutS = 5;                 // a request head or a kept-alive connection
constexpr int kListenBacklog = 128;
constexpr std::size_t kMaxUriBytes = 8192;
constexpr std::size_t kMaxHeaderLineBytes = 8192;
constexpr std::size_t kMaxBodyBytes = 4096;  // no route takes a body
// The idle timeout alone lets a client that sends a byte now and then keep a request open for
// ever: a request's head and body must be in within this time of the connection's accept or of
// the end of its previous request.
constexpr std::chrono::seconds kRequestDeadline{10};
constexpr std::chrono::milliseconds kDeadlineCheck{250};
constexpr unsigned kMaxRequestsPerConnection = 100;  // then the answer says Connection: close
constexpr int kDefaultDays = 7;

constexpr const char* kJson = "application/json";
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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

bool same_name(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// What a handler sees of a request: its method, decoded path, headers and query parameters in
// the order sent, repeated ones included.
struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;

  std::size_t header_count(const char* name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += same_name(h.first, name) ? 1 : 0;
    return n;
  }
  std::string header(const char* name) const {
    for (const auto& h : headers) {
      if (same_name(h.first, name)) return h.second;
    }
    return "";
  }
  bool has_param(const std::string& name) const { return param_count(name) > 0; }
  std::size_t param_count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& p : params) n += p.first == name ? 1 : 0;
    return n;
  }
  std::string param(const std::string& name) const {
    for (const auto& p : params) {
      if (p.first == name) return p.second;
    }
    return "";
  }
};

struct Answer {
  int status = 200;
  std::string body;
  const char* static_body = nullptr;  // a built-in file, sent without a copy
  std::string type = kJson;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Every refusal of the front itself: a short JSON object that says why.
void error_answer(Answer& res, int status, const std::string& text) {
  res.status = status;
  res.body = "{\"error\":" + json_string(text) + "}\n";
  res.type = kJson;
}

void status_answer(Answer& res, int status) {
  error_answer(res, status, std::to_string(status) + " " + reason(status));
}

void set_content(Answer& res, std::string body, const char* type) {
  res.body = std::move(body);
  res.type = type;
}

// A Host header that names a loopback address ("127.0.0.1:8080", "localhost", "[::1]:80").
bool loopback_host(const std::string& host) {
  auto a = parse_listen(host);
  if (!a) a = parse_listen(host + ":0");
  return a && a->loopback;
}

bool is_public_file(const std::string& path) {
  return path == "/" || path == "/dashboard.js" || path == "/dashboard.css" ||
         path == "/favicon.svg";
}

// The only parameters a route knows, each at most once; an error text otherwise.
std::optional<std::string> check_params(const Request& req,
                                        std::initializer_list<const char*> known) {
  for (const auto& [name, value] : req.params) {
    bool ok = false;
    for (const char* k : known) ok = ok || name == k;
    if (!ok) return "unknown parameter '" + name.substr(0, 40) + "'";
    if (req.param_count(name) > 1) return "parameter '" + name + "' given twice";
  }
  return std::nullopt;
}

// A day parameter, or `fallback` when absent; an error text when malformed.
std::optional<std::string> day_param(const Request& req, const char* name, const LocalDay& fallback,
                                     LocalDay& out) {
  if (!req.has_param(name)) {
    out = fallback;
    return std::nullopt;
  }
  auto d = parse_local_day(req.param(name));
  if (!d) return std::string(name) + " must be a date YYYY-MM-DD (years 1970..2037)";
  out = *d;
  return std::nullopt;
}

enum MHD_Result collect(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* into = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  into->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

struct DaemonStop {
  void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
struct ResponseFree {
  void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using DaemonPtr = std::unique_ptr<MHD_Daemon, DaemonStop>;
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseFree>;

// A socket until the daemon takes it over.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// What the front keeps of each open connection, beyond what libmicrohttpd bounds itself.
struct Tracked {
  int fd = -1;
  Clock::time_point since;  // the accept, or the end of the previous request
  bool answered = false;    // the current request's answer is queued
  bool cut = false;
  unsigned requests = 0;
};

// The open connections and a thread that cuts off those whose request is not in by its deadline.
// The cut is a shutdown() of the socket, which the daemon then sees as the client's end and
// closes; the daemon reports a connection closed before it closes its socket, so a cut never hits
// a descriptor that was reused.
class Deadlines {
 public:
  ~Deadlines() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  static void notify(void* cls, MHD_Connection* connection, void**,
                     enum MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Deadlines*>(cls);
    std::lock_guard lock(self->mutex_);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->open_.erase(connection);
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) self->open_[connection] = Tracked{info->connect_fd, Clock::now()};
  }

  static void completed(void* cls, MHD_Connection* connection, void**,
                        enum MHD_RequestTerminationCode) {
    auto* self = static_cast<Deadlines*>(cls);
    std::lock_guard lock(self->mutex_);
    auto it = self->open_.find(connection);
    if (it == self->open_.end()) return;
    it->second.since = Clock::now();
    it->second.answered = false;
  }

  // A request's head is in: counted, and whether its answer is to be the connection's last.
  bool last_request(MHD_Connection* connection) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(connection);
    return it != open_.end() && ++it->second.requests >= kMaxRequestsPerConnection;
  }
  void answered(MHD_Connection* connection) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(connection);
    if (it != open_.end()) it->second.answered = true;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kDeadlineCheck, [this] { return stopping_; })) {
      const auto late = Clock::now() - kRequestDeadline;
      for (auto& [connection, t] : open_) {
        if (t.answered || t.cut || t.since > late) continue;
        ::shutdown(t.fd, SHUT_RDWR);
        t.cut = true;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<MHD_Connection*, Tracked> open_;
  std::thread thread_;
};

}  // namespace

struct ServeHttp::Impl {
  SharedState& state;
  ServeStore& store;
  std::optional<std::string> token;
  Deadlines deadlines;  // stopped after the daemon: its callbacks use it
  DaemonPtr daemon;

  Impl(SharedState& s, ServeStore& st, std::optional<std::string> t)
      : state(s), store(st), token(std::move(t)) {}

  // The two states of a request that has its head: on a connection that goes on, or on one
  // whose answer is its last.
  static inline char kGoesOn = 0;
  static inline char kLast = 0;

  static enum MHD_Result handle(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char*,
                                std::size_t* upload_size, void** request_state) {
    auto* self = static_cast<Impl*>(cls);
    Answer res;
    try {
      Request req;
      req.method = method;
      req.path = url;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, collect, &req.headers);
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect, &req.params);
      if (*request_state == nullptr) {
        // The first call comes once the head is read, before any body. A refusal is queued at
        // once: the body that may follow is never read and the connection closes after it.
        *request_state = self->deadlines.last_request(connection) ? &kLast : &kGoesOn;
        if (well_formed(req, res) && self->authorize(req, res)) return MHD_YES;
        return self->queue(connection, res, *request_state == &kLast);
      }
      if (*upload_size != 0) {
        *upload_size = 0;  // a few bytes of body that no route reads
        return MHD_YES;
      }
      self->route(req, res);
    } catch (...) {
      res = Answer{};
      error_answer(res, 500, "internal error");
    }
    return self->queue(connection, res, *request_state == &kLast);
  }

  enum MHD_Result queue(MHD_Connection* connection, Answer& res, bool last) {
    deadlines.answered(connection);
    const bool closes = std::any_of(res.headers.begin(), res.headers.end(),
                                    [](const auto& h) { return h.first == "Connection"; });
    if (last && !closes) res.headers.emplace_back("Connection", "close");
    ResponsePtr r(res.static_body ? MHD_create_response_from_buffer(
                                        std::strlen(res.static_body),
                                        const_cast<char*>(res.static_body), MHD_RESPMEM_PERSISTENT)
                                  : MHD_create_response_from_buffer(
                                        res.body.size(), const_cast<char*>(res.body.data()),
                                        MHD_RESPMEM_MUST_COPY));
    if (!r) return MHD_NO;
    MHD_add_response_header(r.get(), "Content-Type", res.type.c_str());
    MHD_add_response_header(r.get(), "Cache-Control", "no-store");
    MHD_add_response_header(r.get(), "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r.get(), "Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : res.headers) {
      MHD_add_response_header(r.get(), name.c_str(), value.c_str());
    }
    return MHD_queue_response(connection, static_cast<unsigned>(res.status), r.get());
  }

  // What every request must be before it is authorized or routed: a read (GET or HEAD), one
  // Host that is not empty, no body beyond a few bytes, a URI and header lines of a few KiB.
  // Ranges are not served: every answer is whole, and small.
  static bool well_formed(const Request& req, Answer& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.headers.emplace_back("Allow", "GET, HEAD");
      res.headers.emplace_back("Connection", "close");  // a body may follow, which is never read
      error_answer(res, 405, "only GET and HEAD");
      return false;
    }
    std::size_t uri = req.path.size();
    for (const auto& [name, value] : req.params) uri += name.size() + value.size() + 2;
    if (uri > kMaxUriBytes) {
      status_answer(res, 414);
      return false;
    }
    for (const auto& [name, value] : req.headers) {
      if (name.size() + value.size() + 2 > kMaxHeaderLineBytes) {
        error_answer(res, 400, "a header line is too long");
        return false;
      }
    }
    if (req.header_count("Host") != 1 || req.header("Host").empty()) {
      error_answer(res, 400, "a request needs one Host header");
      return false;
    }
    // No route takes a body; one is refused before it is read, chunked ones included.
    const std::string length = req.header("Content-Length");
    if (req.header_count("Transfer-Encoding") > 0 ||
        (!length.empty() && (length.size() > 9 || std::stoul("0" + length) > kMaxBodyBytes))) {
      res.headers.emplace_back("Connection", "close");
      error_answer(res, 413, "no request takes a body of that size");
      return false;
    }
    return true;
  }

  bool authorize(const Request& req, Answer& res) const {
    if (!token) {
      // Without a token the server is on loopback; a page elsewhere that rebinds its own name to
      // 127.0.0.1 still sends that name as Host, and is refused here.
      if (loopback_host(req.header("Host"))) return true;
      error_answer(res, 403, "Host must name a loopback address");
      return false;
    }
    if (is_public_file(req.path)) return true;
    const std::string header = req.header("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) == 0 &&
        tokens_equal(std::string_view(header).substr(prefix.size()), *token)) {
      return true;
    }
    res.headers.emplace_back("WWW-Authenticate", "Bearer");
    error_answer(res, 401, "a bearer token is required");
    return false;
  }

  static void page(Answer& res, const char* body, const char* type) {
    res.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    res.static_body = body;
    res.type = type;
  }

  // The state with the history reads' own failures.
  ServeSnapshot snapshot() const {
    ServeSnapshot s = state.get();
    s.store_read_failures = store.failures();
    return s;
  }

  void route(const Request& req, Answer& res) {
    const std::string& path = req.path;
    if (path == "/") return page(res, kDashboardHtml, "text/html; charset=utf-8");
    if (path == "/dashboard.js") return page(res, kDashboardJs, "text/javascript; charset=utf-8");
    if (path == "/dashboard.css") return page(res, kDashboardCss, "text/css; charset=utf-8");
    if (path == "/favicon.svg") return page(res, kDashboardIcon, "image/svg+xml");
    if (path == "/metrics") {
      if (auto why = check_params(req, {})) return error_answer(res, 400, *why);
      return set_content(res, metrics_text(snapshot()), "text/plain; version=0.0.4; charset=utf-8");
    }
    if (path == "/api/online") {
      if (auto why = check_params(req, {})) return error_answer(res, 400, *why);
      return set_content(res, online_json(snapshot(), std::time(nullptr)), kJson);
    }
    if (path == "/api/errors") {
      if (auto why = check_params(req, {})) return error_answer(res, 400, *why);
      return set_content(res, errors_json(state.get()), kJson);
    }
    if (path.rfind(kApiPrefix, 0) == 0) {
      ApiAnswer a = api_answer(path, req.params, state, store, std::time(nullptr));
      res.status = a.status;
      return set_content(res, std::move(a.body), kJson);
    }
    if (path == "/api/days") return days(req, res);
    if (path == "/api/series") return series(req, res);
    status_answer(res, 404);
  }

  void days(const Request& req, Answer& res) {
    if (auto why = check_params(req, {"from", "to"})) return error_answer(res, 400, *why);
    LocalDay to;
    LocalDay from;
    if (auto why = day_param(req, "to", local_day_of(std::time(nullptr)), to)) {
      return error_answer(res, 400, *why);
    }
    if (auto why = day_param(req, "from", shift_days(to, 1 - kDefaultDays), from)) {
      return error_answer(res, 400, *why);
    }
    if (from.begin > to.begin) return error_answer(res, 400, "from must not be after to");
    if (shift_days(from, kMaxDaysPerRequest).begin <= to.begin) {
      return error_answer(res, 400,
                          "at most " + std::to_string(kMaxDaysPerRequest) + " days at a time");
    }
    std::string error;
    auto d = store.days(from.begin, to.end, error);
    if (!d) return error_answer(res, 503, error);
    set_content(res, days_json(from.date, to.date, *d), kJson);
  }

  void series(const Request& req, Answer& res) {
    if (auto why = check_params(req, {"date"})) return error_answer(res, 400, *why);
    LocalDay day;
    if (auto why = day_param(req, "date", local_day_of(std::time(nullptr)), day)) {
      return error_answer(res, 400, *why);
    }
    std::string error;
    auto points = store.group_series(day.begin, day.end, error);
    if (!points) return error_answer(res, 503, error);
    set_content(res, series_json(day, *points), kJson);
  }
};

ServeHttp::ServeHttp(SharedState& state, ServeStore& store, std::optional<std::string> token)
    : impl_(std::make_unique<Impl>(state, store, std::move(token))) {}

ServeHttp::~ServeHttp() {
  stop();
}

std::optional<int> ServeHttp::bind(const ListenAddress& address, std::string& error) {
  const std::string where =
      "cannot listen on " + address.host + " port " + std::to_string(address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(address.port);
  if (getaddrinfo(address.host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
    error = where;
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  const int family = found->ai_family;
  Socket listener(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) {
    error = where;
    return std::nullopt;
  }
  // SO_REUSEADDR lets a restarted service bind while old connections linger; on Linux it never
  // lets a second listener onto the same address (SO_REUSEPORT would), so a second service on
  // the same port fails instead of taking every other connection.
  int yes = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(listener.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      listen(listener.get(), kListenBacklog) != 0) {
    error = where + (errno == EADDRINUSE ? ": address in use" : "");
    return std::nullopt;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const int port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  // The daemon starts serving here: starting is the last step that can fail, and bind() is
  // where failures are reported. It takes over the socket and closes it when stopped.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  impl_->daemon.reset(MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::handle, impl_.get(), MHD_OPTION_LISTEN_SOCKET,
      static_cast<MHD_socket>(listener.get()), MHD_OPTION_THREAD_POOL_SIZE, kLoopThreads,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      kMaxConnectionsPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS, MHD_OPTION_LISTEN_BACKLOG_SIZE,
      static_cast<unsigned>(kListenBacklog), MHD_OPTION_NOTIFY_CONNECTION, &Deadlines::notify,
      &impl_->deadlines, MHD_OPTION_NOTIFY_COMPLETED, &Deadlines::completed, &impl_->deadlines,
      MHD_OPTION_END));
  if (!impl_->daemon) {
    error = where + ": the HTTP server did not start";
    return std::nullopt;
  }
  listener.release();
  impl_->deadlines.start();
  return port;
}

void ServeHttp::start() {
  // The daemon's threads already serve since bind().
}

void ServeHttp::stop() {
  impl_->deadlines.stop();
  impl_->daemon.reset();
}

}  // namespace quor_tool
