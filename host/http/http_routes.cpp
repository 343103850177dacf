/*
 * Keeps one process-wide list of paths and their routes behind a mutex. Readers get a copy, so a
 * later addition does not reach a list already taken.
 */
#include "http_routes.h"

#include <mutex>

namespace {

std::mutex routes_mu;
std::vector<std::pair<std::string, http_route>>& route_list() {
  static std::vector<std::pair<std::string, http_route>> routes;
  return routes;
}

}  // namespace

void add_http_route(const std::string& path, http_route route) {
  std::lock_guard lock(routes_mu);
  route_list().emplace_back(path, std::move(route));
}

std::vector<std::pair<std::string, http_route>> http_routes() {
  std::lock_guard lock(routes_mu);
  return route_list();
}
