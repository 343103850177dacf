// Routes that other services add to the web view's API, e.g. the Modbus
// server's `/api/modbus-map`. Add them before the server starts (from the
// service's option setup); each answers GET with the read token required,
// as every API route does.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

class host_core;

struct http_reply {
  std::string body;
  std::string content_type = "application/json";
  int status = 200;
};
using http_query = std::map<std::string, std::string>;
using http_route = std::function<http_reply(host_core& core, const http_query& query)>;

// `path` begins with /api/. A host_error thrown by the route answers 400
// (a usage error) or 500 with its message.
void add_http_route(const std::string& path, http_route route);
std::vector<std::pair<std::string, http_route>> http_routes();
