// Routes that other services add to the web view's API, e.g. the Modbus
// server's `/api/modbus-map`: given in the server's settings by whoever
// holds both services' settings. Each answers GET with the read token
// required, as every API route does.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class host_core;

struct http_reply {
  std::string body;
  std::string content_type = "application/json";
  int status = 200;
};
using http_query = std::map<std::string, std::string>;
// A host_error thrown by the route answers 400 (a usage error) or 500 with
// its message.
using http_route = std::function<http_reply(host_core& core, const http_query& query)>;
// Each path begins with /api/.
using http_routes = std::vector<std::pair<std::string, http_route>>;
