#ifndef QUOR_TOOLS_SERVE_HTTP_H_
#define QUOR_TOOLS_SERVE_HTTP_H_

// The service's HTTP side: the dashboard, /metrics and the JSON API, answered from the shared
// snapshot and the store only (never from the library, which belongs to the polling thread).
// Requests are bounded in size, number and worker threads; bad ones get a 4xx with a short text.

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
  // Stops serving and joins the server thread.
  ~ServeHttp();
  ServeHttp(const ServeHttp&) = delete;
  ServeHttp& operator=(const ServeHttp&) = delete;

  // Binds the listening socket; the bound port, or nullopt with error set.
  std::optional<int> bind(const ListenAddress& address, std::string& error);
  // Serves on a thread of its own until stop().
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOLS_SERVE_HTTP_H_
