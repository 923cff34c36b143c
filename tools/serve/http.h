#ifndef QUOR_TOOLS_SERVE_HTTP_H_
#define QUOR_TOOLS_SERVE_HTTP_H_

// The service's HTTP side: the dashboard, /metrics and the JSON API, answered from the shared
// snapshot and the store only (never from the library, which belongs to the polling thread).
// It serves from an event loop (libmicrohttpd): request heads, bodies, connections per client
// address and overall, idle time, the time a request may take to come in and the requests per
// connection are bounded before a request is routed or authorized; bad requests get a 4xx with a
// short JSON object that says why.

#include <memory>
#include <optional>
#include <string>

#include "tools/serve/state.h"
#include "tools/serve/history.h"

namespace quor_tool {

class ServeHttp {
 public:
  // With a token, every route but the dashboard's own files needs "Authorization: Bearer TOKEN".
  ServeHttp(SharedState& state, ServeStore& store, std::optional<std::string> token);
  // Stops serving and joins the server's threads.
  ~ServeHttp();
  ServeHttp(const ServeHttp&) = delete;
  ServeHttp& operator=(const ServeHttp&) = delete;

  // Binds the listening socket and starts the server's threads, which serve until stop(); the
  // bound port, or nullopt with error set.
  std::optional<int> bind(const ListenAddress& address, std::string& error);
  // Nothing left to do once bind() succeeded; kept so that callers say when serving begins.
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_HTTP_H_
