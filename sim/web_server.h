#ifndef QUOR_SIM_WEB_SERVER_H_
#define QUOR_SIM_WEB_SERVER_H_

// The built-in web server of one simulated inverter: serves "/LogDaten.dat" over HTTP/1.0 on its
// own loopback port, on a background thread with a poll loop.
//
//   quor_sim::WebServer server("user", "secret");
//   server.set_log(log);                  // a quor_sim::LogFile, or set_answer(raw bytes)
//   ASSERT_TRUE(server.start());          // binds 127.0.0.1 on an ephemeral port
//   ... connect to 127.0.0.1:server.port() ...
//   server.requests();                    // every request received, byte for byte
//
// Until a set_* call it serves a log file without rows. Every request is read up to its empty
// line and recorded. Wrong Basic credentials get "HTTP/1.0 401 Unauthorized", another path
// "HTTP/1.0 404 Not Found"; otherwise the answer is sent as the Behaviour says (pieces, pauses,
// cut, reset, silence), then the connection is closed.
// Each connection is served on its own, so several clients can be answered at the same time.
// The set_* and request methods may be called from any thread; set_* calls take effect for
// requests that complete afterwards. start() and stop() belong to the owning thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/log_file.h"
#include "sim/sim_socket.h"
#include "sim/unreachable_port.h"

namespace quor_sim {

inline constexpr const char* kLogPath = "/LogDaten.dat";

// How the answer to each request is sent.
struct Behaviour {
  enum class End {
    close,  // orderly close (FIN) once the answer, or its cut part, is sent
    reset,  // SO_LINGER 0 and close: the client sees a connection reset
    hold,   // keep the connection open and send nothing more, until the client closes or stop()
  };
  // Sizes of the pieces the answer is sent in; the last size repeats. Empty: all at once.
  std::vector<std::size_t> chunks;
  // Pause before every piece after the first (and before a reset, so the data arrive first).
  std::chrono::milliseconds pause{0};
  // Send only this many bytes of the answer (for example to stop in the middle of a line).
  std::optional<std::size_t> cut_after;
  End end = End::close;
  // Wait before the first piece.
  std::chrono::milliseconds delay{0};

  // Reads the request and never answers.
  static Behaviour silent() { return Behaviour{{}, {}, 0, End::hold}; }
  // Sends `bytes` of the answer, then resets the connection.
  static Behaviour reset_after(std::size_t bytes) { return Behaviour{{}, {}, bytes, End::reset}; }
  // Sends `bytes` of the answer, then closes the connection normally.
  static Behaviour close_after(std::size_t bytes) { return Behaviour{{}, {}, bytes, End::close}; }
  // Sends the answer in pieces of `size` bytes with `pause` between them.
  static Behaviour slow(std::size_t size, std::chrono::milliseconds p) {
    return Behaviour{{size}, p, std::nullopt, End::close};
  }
};

class WebServer {
 public:
  // The Basic credentials the server accepts.
  explicit WebServer(std::string user = "", std::string password = "");
  // Stops the server.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts the thread. False when that fails.
  bool start();
  // Closes every connection and joins the thread; idempotent.
  void stop();
  // The bound port (0 before start()).
  std::uint16_t port() const { return port_; }

  // The answer for every request from now on: the whole text of the log file (status line
  // included), or raw bytes.
  void set_log(const LogFile& log);
  void set_answer(std::string raw);
  // Request k (counted from 0 since this call) gets answers[min(k, size - 1)].
  void set_answers(std::vector<std::string> answers);
  void set_behaviour(Behaviour b);
  // Switched off, the server resets its connections and its port completes no connection until
  // it is switched on again; returns once the server's loop has done so.
  void set_switched_off(bool off);

  // The requests received so far, each up to and including its empty line.
  std::vector<std::string> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests were received; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Client;
  void run();
  void on_request(Client& c);
  void pump(Client& c, std::chrono::steady_clock::time_point now);

  std::string user_;
  std::string password_;
  UniqueFd listen_;
  std::uint16_t port_ = 0;
  Waker waker_;
  std::thread thread_;
  bool stopping_ = false;  // guarded by mutex_
  bool want_off_ = false;  // guarded by mutex_
  bool is_off_ = false;    // guarded by mutex_
  PowerSwitch power_;      // the loop's own

  mutable std::mutex mutex_;
  mutable std::condition_variable request_cv_;
  // Shared with the connections that send them: a large log is not copied for every request.
  std::vector<std::shared_ptr<const std::string>> answers_;
  std::size_t answer_base_ = 0;  // request count when answers_ was set
  Behaviour behaviour_;
  std::vector<std::string> requests_;
};

}  // namespace quor_sim

#endif  // QUOR_SIM_WEB_SERVER_H_
