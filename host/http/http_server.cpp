#include "http_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <limits>
#include <thread>

#include "connection_gate.h"
#include "host_error.h"
#include "json_views.h"
#include "socket_ops.h"
#include "tls_certificate.h"
#include "web_context.h"

namespace {

// The library serves one accepted socket through a private member and runs
// its keep-alive loop while a protected one holds the listening socket. An
// explicit instantiation may name them (access is not checked there), so
// the gate's threads can hand their sockets to the library, plain or TLS.
template <class Tag, typename Tag::type member>
struct library_member {
  friend typename Tag::type of(Tag) { return member; }
};
struct serve_socket {
  using type = bool (httplib::Server::*)(socket_t);
  friend type of(serve_socket);
};
struct listening_socket {
  using type = std::atomic<socket_t> httplib::Server::*;
  friend type of(listening_socket);
};
template struct library_member<serve_socket, &httplib::Server::process_and_close_socket>;
template struct library_member<listening_socket, &httplib::Server::svr_sock_>;

std::unique_ptr<httplib::Server> library_server(const tls_files& tls) {
  if (tls.empty()) return std::make_unique<httplib::Server>();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  auto server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
  if (!server->is_valid())
    throw host_error(fmt::format("{}, {}: cannot use this certificate and key", tls.cert, tls.key));
  return server;
#else
  throw host_error(no_https);
#endif
}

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

// A failure's answer waits, but never past a stop.
void hold_back(const web_context& web, std::chrono::steady_clock::duration delay) {
  auto until = std::chrono::steady_clock::now() + delay;
  while (!web.stopping && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                              std::chrono::milliseconds(50)));
}

httplib::Server::HandlerResponse guard_api(web_context& web, const httplib::Request& request,
                                           httplib::Response& response) {
  if (!request.path.starts_with("/api/")) return httplib::Server::HandlerResponse::Unhandled;
  if (token_in_query(request)) {
    send_error(response, 400, "send the token in the Authorization header, never in the URL");
    return httplib::Server::HandlerResponse::Handled;
  }
  access_level needed = request.method == "GET" ? access_level::read : access_level::write;
  client_guard::admission admission =
      web.guard.admit(request.remote_addr, request.get_header_value("Authorization"), needed);
  switch (admission.verdict) {
    case guard_verdict::allowed: return httplib::Server::HandlerResponse::Unhandled;
    case guard_verdict::unauthorized:
      hold_back(web, admission.delay);
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer");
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
      context_(std::make_unique<web_context>(core, settings_.tokens, settings_.free_failures)),
      server_(library_server(settings_.tls)) {
  trace_everything(core);
  // Not the library's default SO_REUSEPORT: a second server on the same
  // port must fail, not share the connections.
  server_->set_socket_options([](socket_t sock) { socket_ops::set_exclusive_port(static_cast<int>(sock)); });
  server_->set_payload_max_length(max_body_bytes);
  // As many requests on a connection as the client wants; the gate bounds
  // how long it may sit idle or trickle a request in.
  server_->set_keep_alive_max_count(std::numeric_limits<int>::max());
  server_->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(settings_.limits.keep_alive).count());
  server_->set_default_headers(security_headers);
  server_->set_pre_routing_handler(
      [web = context_.get()](const httplib::Request& request, httplib::Response& response) {
        return guard_api(*web, request, response);
      });
  server_->set_post_routing_handler([](const httplib::Request&, httplib::Response&) { connection_gate::answering(); });
  server_->set_logger([](const httplib::Request&, const httplib::Response&) { connection_gate::answered(); });
  add_routes();
  port_ = settings_.port == 0 ? server_->bind_to_any_port(settings_.address)
                              : (server_->bind_to_port(settings_.address, settings_.port) ? settings_.port : -1);
  if (port_ <= 0)
    throw host_error(fmt::format("cannot listen on {}:{} (in use, or not an address of this machine)",
                                 settings_.address, settings_.port));
  gate_ = std::make_unique<connection_gate>(
      static_cast<int>(((*server_).*of(listening_socket{})).load()), settings_.limits,
      [server = server_.get()](int socket) { (server->*of(serve_socket{}))(static_cast<socket_t>(socket)); });
}

http_server::~http_server() { stop(); }

// The library tries the routes in this order, one regular expression each:
// the API, which clients poll, before the page's files, fetched once a visit.
void http_server::add_routes() {
  add_api_routes(*server_, *context_);
  add_stream_route(*server_, *context_);
  add_extra_routes(*server_, *context_, settings_.routes);
  add_page_routes(*server_);
}

std::string http_server::url() const {
  bool v6 = settings_.address.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}/", settings_.tls.empty() ? "http" : "https", v6 ? "[" : "", settings_.address,
                     v6 ? "]" : "", port_);
}

void http_server::stop() {
  if (!gate_) return;
  context_->stopping = true;
  (*server_).*of(listening_socket{}) = INVALID_SOCKET;
  gate_->stop();
  gate_.reset();
}
