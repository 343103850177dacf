// What the server's handlers share: the core, the kept traces and logs, the
// guard, the names asked for when a request names none, and the count of
// open streams.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "client_guard.h"
#include "host_core.h"
#include "log_history.h"
#include "trace_csv.h"
#include "trace_history.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

// The program's own variables by their short names, as a request without
// `names=` asks for them (the listing never changes while the server runs).
std::vector<named_variable> program_variable_names(const variable_table& table);

struct web_context {
  web_context(host_core& c, token_set tokens, int free_failures)
      : core(c),
        history(c),
        logs(c),
        guard(std::move(tokens), free_failures),
        program_names(program_variable_names(c.variables())) {}

  host_core& core;
  trace_history history;
  log_history logs;
  client_guard guard;
  const std::vector<named_variable> program_names;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<bool> stopping{false};
  std::atomic<int> streams{0};
};

// The variables of a `names=A,B` parameter, resolved (or the program's own
// variables when the parameter is absent). Throws a usage error.
std::vector<named_variable> requested_names(const web_context& web, const httplib::Request& request);
// Makes sure the variables are traced. Throws a usage error.
void trace_them(web_context& web, const std::vector<named_variable>& names);

void add_api_routes(httplib::Server& server, web_context& web);
void add_stream_route(httplib::Server& server, web_context& web);
void add_page_routes(httplib::Server& server);

namespace httplib {
struct Response;
}
// A route pattern (httplib matches them as regular expressions) that
// matches `path` alone.
std::string exact_path(const std::string& path);
// A JSON body {"error": message} with the status.
void send_error(httplib::Response& response, int status, const std::string& message);
