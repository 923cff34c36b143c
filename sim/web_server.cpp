/*
 * Serves prepared answers over HTTP from one thread, whose poll loop in run owns the connections.
 * Each connection carries one request: run collects it, on_request chooses the answer and how it
 * is to be delivered, and pump sends it in timed pieces and then holds, resets or closes. Other
 * threads change the answers, the behaviour and the wanted power state under mutex_; stopping and
 * switching also wake the loop, while new answers and behaviour simply count from the next request
 * on.
 */
#include "sim/web_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace quor_sim {
namespace {

using Clock = std::chrono::steady_clock;

// A request that grows past this without a blank line is handed on as it is and answered with 400.
constexpr std::size_t kMaxRequest = 64 * 1024;
// A reset right behind the data could overtake them on the way to the client's buffer.
constexpr std::chrono::milliseconds kMinResetDelay{20};

constexpr const char* kUnauthorized =
    "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Inverter\"\r\n\r\n";
constexpr const char* kNotFound = "HTTP/1.0 404 Not Found\r\n\r\n";
constexpr const char* kBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Three bytes become four characters, and missing bytes count as zero and show as '='. For "pv" v
// is 0x707600, which gives "cHY=".
std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The value of a header line, or nothing; the name is compared without regard to case.
std::optional<std::string> header_value(const std::string& request, const std::string& name) {
  // Starting at the first line end skips the request line.
  std::size_t pos = request.find("\r\n");
  while (pos != std::string::npos && pos + 2 < request.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = request.find("\r\n", start);
    // An empty line ends the headers.
    if (end == std::string::npos || end == start) break;
    const std::string line = request.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

// Only the server thread touches a client, so its fields need no lock. While sending, piece_left
// of 0 means that the next step waits for due.
struct WebServer::Client {
  enum class State { reading, sending, holding, done };
  UniqueFd fd;
  State state = State::reading;
  std::string in;
  // Shared with answers_, so replacing the answers does not take the text away from a client still
  // being served.
  std::shared_ptr<const std::string> out;
  std::size_t limit = 0;  // bytes of `out` to send
  std::size_t sent = 0;
  std::size_t piece_left = 0;
  std::size_t piece_index = 0;
  Behaviour behaviour;
  Clock::time_point due;  // when the next piece (or the reset) may go
};

WebServer::WebServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  answers_.push_back(std::make_shared<const std::string>(LogFile{}.text()));
}

WebServer::~WebServer() {
  stop();
}

bool WebServer::start() {
  if (thread_.joinable()) return true;
  listen_ = listen_loopback(0);
  if (!listen_.valid() || waker_.read_fd() < 0) return false;
  // run accepts until nothing is pending; on a blocking listener the last accept would stall every
  // client.
  set_nonblocking(listen_.get());
  port_ = local_port(listen_.get());
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread(&WebServer::run, this);
  return true;
}

void WebServer::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set before the wake: a loop woken earlier could still read false and go back to sleep.
    stopping_ = true;
  }
  waker_.wake();
  thread_.join();
  listen_.reset();
}

void WebServer::set_log(const LogFile& log) {
  set_answer(log.text());
}

void WebServer::set_answer(std::string raw) {
  set_answers({std::move(raw)});
}

void WebServer::set_answers(std::vector<std::string> answers) {
  std::lock_guard lock(mutex_);
  // The list must never be empty, because on_request takes the last index as size() - 1.
  if (answers.empty()) answers.emplace_back();
  answers_.clear();
  for (std::string& a : answers)
    answers_.push_back(std::make_shared<const std::string>(std::move(a)));
  // Answers are counted from here. With 5 requests already seen and two new answers, the sixth
  // request gets the first one, the seventh and later ones the second.
  answer_base_ = requests_.size();
}

void WebServer::set_behaviour(Behaviour b) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(b);
}

void WebServer::set_switched_off(bool off) {
  std::unique_lock lock(mutex_);
  want_off_ = off;
  waker_.wake();
  // Waits until the loop has really switched; the wait releases mutex_, which the loop needs to
  // report back. Without a running thread it ends at once.
  request_cv_.wait(lock, [&] { return is_off_ == off || !thread_.joinable() || stopping_; });
}

std::vector<std::string> WebServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t WebServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool WebServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return request_cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The request is recorded and its answer chosen before it is checked, so a refused request uses up
// an answer too. Refusals drop the set behaviour and go out whole and without delay. The login is
// checked before the path, so a wrong path without it gets 401, not 404.
void WebServer::on_request(Client& c) {
  const std::size_t end = c.in.find("\r\n\r\n");
  const std::string request = end == std::string::npos ? c.in : c.in.substr(0, end + 4);
  std::shared_ptr<const std::string> answer;
  {
    std::lock_guard lock(mutex_);
    const std::size_t k = requests_.size() - answer_base_;
    answer = answers_[std::min(k, answers_.size() - 1)];
    c.behaviour = behaviour_;
    requests_.push_back(request);
  }
  request_cv_.notify_all();

  const std::size_t sp1 = request.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  const auto auth = header_value(request, "Authorization");
  if (end == std::string::npos || sp2 == std::string::npos || request.compare(0, 4, "GET ") != 0) {
    answer = std::make_shared<const std::string>(kBadRequest);
    c.behaviour = Behaviour{};
  } else if (!auth || *auth != "Basic " + base64(user_ + ":" + password_)) {
    answer = std::make_shared<const std::string>(kUnauthorized);
    c.behaviour = Behaviour{};
  } else if (request.substr(sp1 + 1, sp2 - sp1 - 1) != kLogPath) {
    answer = std::make_shared<const std::string>(kNotFound);
    c.behaviour = Behaviour{};
  }
  c.out = std::move(answer);
  c.limit = std::min(c.out->size(), c.behaviour.cut_after.value_or(c.out->size()));
  c.state = Client::State::sending;
  c.due = Clock::now() + c.behaviour.delay;
}

// Sends until the answer is out, the next piece is not yet due or the socket is full; run calls it
// again after each poll.
void WebServer::pump(Client& c, Clock::time_point now) {
  while (c.state == Client::State::sending) {
    if (c.sent == c.limit && c.piece_left == 0) {
      switch (c.behaviour.end) {
        case Behaviour::End::hold:
          c.state = Client::State::holding;
          return;
        case Behaviour::End::reset:
          if (now < c.due) return;
          set_linger_reset(c.fd.get());
          c.state = Client::State::done;
          return;
        case Behaviour::End::close:
          // An empty answer still waits out its delay before the close.
          if (now < c.due) return;
          c.state = Client::State::done;
          return;
      }
    }
    if (c.piece_left == 0) {
      if (now < c.due) return;
      const auto& chunks = c.behaviour.chunks;
      std::size_t size = c.limit - c.sent;
      // The last size repeats: sizes 10 and 20 cut 100 bytes into 10, 20, 20, 20, 20 and 10.
      if (!chunks.empty()) size = chunks[std::min(c.piece_index, chunks.size() - 1)];
      // A size of 0 stands for all the rest; an empty piece would make no progress.
      if (size == 0) size = c.limit - c.sent;
      ++c.piece_index;
      c.piece_left = std::min(size, c.limit - c.sent);
    }
    const ssize_t n =
        ::send(c.fd.get(), c.out->data() + c.sent, c.piece_left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // When the socket is full, piece_left stays above 0, which makes run poll for POLLOUT.
      if (errno != EAGAIN && errno != EWOULDBLOCK) c.state = Client::State::done;
      return;
    }
    c.sent += static_cast<std::size_t>(n);
    c.piece_left -= static_cast<std::size_t>(n);
    if (c.piece_left == 0) {
      auto delay = c.behaviour.pause;
      if (c.sent == c.limit && c.behaviour.end == Behaviour::End::reset) {
        delay = std::max(delay, kMinResetDelay);
      }
      // now is fixed for the whole call, so without a pause the next piece follows in the same
      // loop.
      c.due = now + delay;
    }
  }
}

void WebServer::run() {
  std::vector<Client> clients;
  std::vector<pollfd> pfds;
  for (;;) {
    bool off = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      off = want_off_;
    }
    if (off != power_.off()) {
      if (off) {
        // Clearing the list closes the sockets, so the linger option has to be set first.
        for (Client& c : clients) set_linger_reset(c.fd.get());
        clients.clear();
      }
      power_.apply(listen_.get(), off);
      {
        std::lock_guard lock(mutex_);
        is_off_ = off;
      }
      request_cv_.notify_all();
    }
    const auto now = Clock::now();
    int timeout_ms = -1;
    // poll() skips a negative descriptor: while off, nothing is accepted.
    pfds.assign({pollfd{waker_.read_fd(), POLLIN, 0}, pollfd{off ? -1 : listen_.get(), POLLIN, 0}});
    for (const Client& c : clients) {
      // Input is watched in every state, since that is how a client that went away is noticed,
      // even while its connection is held.
      short events = POLLIN;
      if (c.state == Client::State::sending) {
        if (c.piece_left > 0) {
          events |= POLLOUT;
        } else {
          // Rounded up: 0.4 ms left becomes 1 ms, where 0 would make the loop spin until the piece
          // is due.
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
              std::max(c.due - now, Clock::duration{}));
          const int ms = static_cast<int>(wait.count());
          timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
        }
      }
      pfds.push_back(pollfd{c.fd.get(), events, 0});
    }
    if (::poll(pfds.data(), pfds.size(), timeout_ms) < 0 && errno != EINTR) break;

    if (pfds[0].revents & POLLIN) waker_.drain();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      // Entries 0 and 1 are the waker and the listener, so client i sits at i + 2. Clients may be
      // added or removed only after this loop.
      const short rev = pfds[i + 2].revents;
      if (rev & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.state = Client::State::done;  // the client went away
          continue;
        }
        if (n > 0 && c.state == Client::State::reading) {
          c.in.append(buf, static_cast<std::size_t>(n));
          if (c.in.find("\r\n\r\n") != std::string::npos || c.in.size() > kMaxRequest) {
            on_request(c);
          }
        }
      }
    }
    if (pfds[1].revents & POLLIN) {
      for (;;) {
        UniqueFd fd = accept_client(listen_.get());
        if (!fd.valid()) break;
        set_nonblocking(fd.get());
        Client c;
        c.fd = std::move(fd);
        clients.push_back(std::move(c));
      }
    }
    // Read again because poll may have slept; with the older time, a piece that is now due would
    // look early.
    const auto after = Clock::now();
    for (Client& c : clients) pump(c, after);
    // Erasing a client closes its descriptor, which is the moment the close or the reset goes out.
    std::erase_if(clients, [](const Client& c) { return c.state == Client::State::done; });
  }
}

}  // namespace quor_sim
