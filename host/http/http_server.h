// The web view's HTTP server inside the host process: the page (no token
// needed: it holds no data) and the API (bearer token on every call), on
// cpp-httplib behind a connection gate (a thread per admitted connection,
// bounded overall and per address, see connection_gate.h). Live values go
// out as Server-Sent Events; each stream reads its own trace queue, so a slow
// client only loses events of its own.
#pragma once

#include <memory>
#include <string>

#include "http_settings.h"

namespace httplib {
class Server;
}
class connection_gate;
class host_core;
struct web_context;

class http_server {
 public:
  // Most streams at once; each holds a connection thread.
  static constexpr int max_streams = 100;
  static constexpr size_t max_body_bytes = 4096;

  // Binds and starts serving; the core may start later (until then the
  // answers show it stopped). Throws host_error.
  http_server(host_core& core, http_settings settings);
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  int port() const { return port_; }
  std::string url() const;
  // Ends the streams and the connections; harmless twice.
  void stop();

 private:
  void add_routes();

  http_settings settings_;
  std::unique_ptr<web_context> context_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::unique_ptr<connection_gate> gate_;
};
