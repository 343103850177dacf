#include "http_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <thread>

#include "host_error.h"
#include "json_views.h"
#include "web_context.h"

struct http_server::listener {
  std::thread thread;
};

namespace {

// Enough for every stream plus the API calls and page loads beside them.
constexpr int connection_threads = http_server::max_streams + 20;

const httplib::Headers security_headers = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
     "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
};

// A token in the URL would end up in logs and histories: refused whatever it is.
bool token_in_query(const httplib::Request& request) {
  for (const auto& [key, value] : request.params) {
    std::string lower;
    for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("token") != std::string::npos || lower == "auth" || lower == "authorization") return true;
  }
  return false;
}

httplib::Server::HandlerResponse guard_api(web_context& web, const httplib::Request& request,
                                           httplib::Response& response) {
  if (!request.path.starts_with("/api/")) return httplib::Server::HandlerResponse::Unhandled;
  if (token_in_query(request)) {
    send_error(response, 400, "send the token in the Authorization header, never in the URL");
    return httplib::Server::HandlerResponse::Handled;
  }
  access_level needed = request.method == "GET" ? access_level::read : access_level::write;
  switch (web.guard.admit(request.remote_addr, request.get_header_value("Authorization"), needed)) {
    case guard_verdict::allowed: return httplib::Server::HandlerResponse::Unhandled;
    case guard_verdict::unauthorized:
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer");
      break;
    case guard_verdict::throttled:
      response.status = 429;
      response.set_header("Retry-After", std::to_string(client_guard::window.count()));
      break;
    case guard_verdict::forbidden: send_error(response, 403, "this token may only read"); break;
  }
  return httplib::Server::HandlerResponse::Handled;
}

void add_extra_routes(httplib::Server& server, web_context& web, const http_routes& routes) {
  for (auto& [path, route] : routes) {
    server.Get(exact_path(path), [&web, route = route](const httplib::Request& request, httplib::Response& response) {
      http_query query(request.params.begin(), request.params.end());
      try {
        http_reply reply = route(web.core, query);
        response.status = reply.status;
        response.set_content(reply.body, reply.content_type.c_str());
      } catch (const host_error& e) {
        send_error(response, e.exit_code == 2 ? 400 : 500, e.what());
      }
    });
  }
}

// Every row traced, so any value or kept trace can be asked for at once;
// a listing too big for the trace buffer gets the program's own variables
// now and the rest on demand.
void trace_everything(host_core& core) {
  std::vector<uint32_t> rows;
  for (const plc_variable& v : core.variables().rows()) rows.push_back(v.index);
  try {
    core.select(rows);
  } catch (const host_error&) {
    rows.clear();
    for (const plc_variable* v : core.variables().program_variables()) rows.push_back(v->index);
    core.select(rows);
  }
}

}  // namespace

std::string exact_path(const std::string& path) {
  std::string pattern;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void send_error(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(json{{"error", utf8_escaped(message)}}.dump(), "application/json");
}

http_server::http_server(host_core& core, http_settings settings)
    : settings_(std::move(settings)),
      context_(std::make_unique<web_context>(core, settings_.tokens, settings_.failures_per_window)),
      server_(std::make_unique<httplib::Server>()) {
  trace_everything(core);
  server_->new_task_queue = [] { return new httplib::ThreadPool(connection_threads); };
  // Not the library's default SO_REUSEPORT: a second server on the same
  // port must fail, not share the connections.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(max_body_bytes);
  server_->set_default_headers(security_headers);
  server_->set_pre_routing_handler(
      [web = context_.get()](const httplib::Request& request, httplib::Response& response) {
        return guard_api(*web, request, response);
      });
  add_routes();
  port_ = settings_.port == 0 ? server_->bind_to_any_port(settings_.address)
                              : (server_->bind_to_port(settings_.address, settings_.port) ? settings_.port : -1);
  if (port_ <= 0)
    throw host_error(fmt::format("cannot listen on {}:{} (in use, or not an address of this machine)",
                                 settings_.address, settings_.port));
  listener_ = std::make_unique<listener>();
  listener_->thread = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that has entered its loop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

http_server::~http_server() { stop(); }

void http_server::add_routes() {
  add_page_routes(*server_);
  add_api_routes(*server_, *context_);
  add_stream_route(*server_, *context_);
  add_extra_routes(*server_, *context_, settings_.routes);
}

std::string http_server::url() const {
  bool v6 = settings_.address.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", settings_.address, v6 ? "]" : "", port_);
}

void http_server::stop() {
  if (!listener_) return;
  context_->stopping = true;
  server_->stop();
  listener_->thread.join();
  listener_.reset();
}
