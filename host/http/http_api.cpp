// The JSON API: listing, values, forcing, logs, statistics, status and the
// kept traces as CSV. The guard has admitted every request that gets here.
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>

#include "host_error.h"
#include "json_views.h"
#include "name_list.h"
#include "web_context.h"

namespace {

using namespace std::chrono_literals;

// Counts rows after globs are expanded, not the entries the client typed: a single glob matching
// 257 rows is refused. The program's own variables, given when no names are asked for, are not
// held to it.
constexpr size_t max_names = 256;
// A force or release is answered once a trace shows it, so that a read right
// after sees it; a PLC that makes no traces delays the answer this long.
constexpr auto change_shown_limit = 2s;

constexpr const char* malformed_body = R"(expected a JSON object such as {"name": "OUT_GAP", "value": "16#FFFF"})";

// The rows of a name or a glob; a glob that matches nothing is an error too.
std::vector<const plc_variable*> matching(const variable_table& table, const std::string& name) {
  std::vector<const plc_variable*> rows = table.match(name);
  if (rows.empty()) throw usage_error(fmt::format("{} matches no variable", name));
  return rows;
}

using handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The core's errors carry messages ready to show: a usage error is the
// client's fault (400), anything else the host's (500).
handler answering_errors(handler h) {
  // A json::exception here can come from a field of the wrong type: {"all": "yes"} makes
  // body.value() in post_release throw, and the client gets 400.
  return [h = std::move(h)](const httplib::Request& request, httplib::Response& response) {
    try {
      h(request, response);
    } catch (const host_error& e) {
      send_error(response, e.exit_code == 2 ? 400 : 500, e.what());
    } catch (const json::exception&) {
      send_error(response, 400, malformed_body);
    }
  };
}

void send_json(httplib::Response& response, const json& body) { response.set_content(body.dump(), "application/json"); }

json request_body(const httplib::Request& request) {
  // With exceptions off, bad syntax yields a discarded value, which is no object, so the check
  // that refuses an array or a number refuses it too.
  json body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) throw usage_error(malformed_body);
  return body;
}

std::string text_field(const json& body, const char* key) {
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) throw usage_error(fmt::format("expected \"{}\" as a string", key));
  return found->get<std::string>();
}

uint32_t number_parameter(const httplib::Request& request, const char* key, uint32_t fallback) {
  if (!request.has_param(key)) return fallback;
  std::string text = request.get_param_value(key);
  // Digits alone pass, so a sign or a space is refused. Nine of them reach at most 999999999,
  // below the 4294967295 a uint32_t holds, so neither stoul nor the cast can overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error(fmt::format("{}={}: expected a whole number", key, text));
  return static_cast<uint32_t>(std::stoul(text));
}

void get_values(web_context& web, const httplib::Request& request, httplib::Response& response) {
  std::vector<named_variable> names = requested_names(web, request);
  trace_them(web, names);
  trace_ptr latest = web.core.current_trace();
  response.set_content(values_body(latest.get(), names, web.core.forced()), "application/json");
}

void post_force(web_context& web, const httplib::Request& request, httplib::Response& response) {
  json body = request_body(request);
  std::string name = text_field(body, "name"), text = text_field(body, "value");
  const plc_variable& row = web.core.variables().resolve(name);
  // The literal is read by the row's type, so the name must resolve first. The parsed bytes are
  // formatted back for the answer, which shows the value as forced rather than as the client
  // spelled it.
  std::string value = parse_literal(row.type, text, name);
  web.core.force(row.index, value);  // reads answer it from the force list until a trace shows it
  send_json(response, {{"forced", name},
                       {"path", row.path},
                       {"value", format_literal(row.type, reinterpret_cast<const uint8_t*>(value.data()))}});
}

void post_release(web_context& web, const httplib::Request& request, httplib::Response& response) {
  json body = request_body(request);
  // A true "all" wins over a "name" sent with it; absent or false, it leaves the choice to the
  // name.
  if (body.value("all", false)) {
    web.core.release_all();
    web.core.wait_shown(change_shown_limit);
    send_json(response, {{"released", "all"}});
    return;
  }
  if (!body.contains("name")) throw usage_error(R"(expected {"name": NAME} or {"all": true})");
  std::string name = text_field(body, "name");
  json paths = json::array();
  // matching() throws when nothing matches, before any row is released, so paths has at least one
  // element and paths[0] below exists.
  for (const plc_variable* row : matching(web.core.variables(), name)) {
    web.core.release(row->index);
    paths.push_back(row->path);
  }
  // One wait after the loop, not one per row: releasing ten rows holds the answer for one 2 s
  // limit, not ten.
  web.core.wait_shown(change_shown_limit);
  send_json(response, {{"released", name}, {"path", paths[0]}, {"paths", paths}});
}

void get_logs(web_context& web, const httplib::Request& request, httplib::Response& response) {
  std::optional<uint8_t> level;
  if (request.has_param("level")) {
    // An absent level leaves the optional empty, which is distinct from level=0. The range check
    // must come before the narrowing, or 256 would turn into 0.
    uint32_t l = number_parameter(request, "level", 0);
    if (l > 3) throw usage_error(fmt::format("level={}: expected 0 to 3", l));
    level = static_cast<uint8_t>(l);
  }
  json out = json::array();
  for (const log_event& e : web.logs.find(level, number_parameter(request, "since", 0))) out.push_back(log_json(e));
  send_json(response, out);
}

void get_status(web_context& web, httplib::Response& response) {
  double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - web.started).count();
  send_json(response,
            {{"running", web.core.running()},
             {"library_version", web.core.library().api().get_version()},
             {"plc_id", web.core.options().plc_id.empty() ? host_core::default_plc_id : web.core.options().plc_id},
             {"uptime_s", uptime},
             {"forced", forced_json(web.core)},
             {"retain", web.core.retain_status()}});
}

void get_trace_csv(web_context& web, const httplib::Request& request, httplib::Response& response) {
  std::vector<named_variable> names = requested_names(web, request);
  trace_them(web, names);
  uint32_t seconds = number_parameter(request, "seconds", 10);
  response.set_content(trace_csv(names, web.history.last(seconds)), "text/csv");
}

}  // namespace

// The entries point at the table's rows without owning them, so they are usable only as long as
// those rows exist.
std::vector<named_variable> program_variable_names(const variable_table& table) {
  std::vector<named_variable> names;
  for (const plc_variable* row : table.program_variables()) names.push_back({table.short_name(*row), row});
  return names;
}

std::vector<named_variable> requested_names(const web_context& web, const httplib::Request& request) {
  if (!request.has_param("names")) return web.program_names;
  const variable_table& table = web.core.variables();
  std::vector<named_variable> names;
  for (const std::string& name : split_list(request.get_param_value("names"))) {
    for (const plc_variable* row : matching(table, name)) {
      if (names.size() == max_names) throw usage_error(fmt::format("names: at most {} at once", max_names));
      // An exact name stays as the client wrote it; a glob is no label for a row, so each of its
      // rows gets its short name. Entries are not merged here: a row both named and matched by a
      // glob is listed twice and counts twice towards the limit.
      names.push_back({is_glob(name) ? table.short_name(*row) : name, row});
    }
  }
  if (names.empty()) throw usage_error("names: expected NAME,NAME,...");
  return names;
}

// Selects the rows that have no value in the latest trace; with no trace yet, that is all of them.
// When none is missing the core is left alone, so repeated polling costs no new selection.
// select() can throw host_error, so a caller needs a handler for it: answering_errors here, its
// own catch in the stream route.
void trace_them(web_context& web, const std::vector<named_variable>& names) {
  trace_ptr latest = web.core.latest_trace();
  std::vector<uint32_t> missing;
  for (const named_variable& v : names)
    if (!latest || !latest->value(v.row->index)) missing.push_back(v.row->index);
  if (!missing.empty()) web.core.select(missing);
}

void add_api_routes(httplib::Server& server, web_context& web) {
  // Binds web by reference, so the context must outlive the server; http_server declares its
  // context before the server, which destroys them in the right order. h is copied, as the
  // parameter is gone once route returns.
  auto route = [&web](void (*h)(web_context&, const httplib::Request&, httplib::Response&)) {
    return answering_errors([&web, h](const httplib::Request& q, httplib::Response& r) { h(web, q, r); });
  };
  server.Get(exact_path("/api/variables"), route([](web_context& w, const httplib::Request&, httplib::Response& r) {
               send_json(r, variables_json(w.core.variables()));
             }));
  server.Get(exact_path("/api/values"), route(get_values));
  server.Post(exact_path("/api/force"), route(post_force));
  server.Post(exact_path("/api/release"), route(post_release));
  server.Get(exact_path("/api/logs"), route(get_logs));
  server.Get(exact_path("/api/stats"), route([](web_context& w, const httplib::Request&, httplib::Response& r) {
               json stats = stats_json(w.core.cycle_stats());
               stats["traces_received"] = w.core.traces_received();
               stats["messages_logged"] = w.core.messages_logged();
               send_json(r, stats);
             }));
  server.Get(exact_path("/api/status"),
             route([](web_context& w, const httplib::Request&, httplib::Response& r) { get_status(w, r); }));
  // exact_path escapes the dot, which would otherwise match any character in the route's pattern.
  server.Get(exact_path("/api/trace.csv"), route(get_trace_csv));
}
