// plc-host ctl: the web view's API from the command line (status, stats,
// force, release, logs, values), with the token from the same places as the
// server. Names and commands read as at run's command line: names or globs,
// several at once, `release all`.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_client.h"
#include "command_options.h"
#include "commands.h"
#include "host_core.h"
#include "host_error.h"
#include "http_tokens.h"
#include "log_line.h"

namespace {

using json = nlohmann::json;

// Each subcommand sends one or more HTTP requests to a running web view and prints the JSON
// answers as text. Parsing fills one shared ctl_settings; the chosen subcommand's callback then
// connects, runs its print, force or release function on that client and sets the exit status to
// 0. Failures leave as exceptions, so the status is written only once the whole action is done.
// The field names serves both release and values, which cannot collide because the parser accepts
// at most one subcommand.
struct ctl_settings {
  std::string url, token_file, state_dir;
  tls_trust trust;
  std::string level, since;
  bool release_all = false;
  std::vector<std::string> assignments, names;
};

// The first source present wins: --token-file, then PLC_HOST_TOKEN, then the token file in the
// state folder. An empty PLC_HOST_TOKEN counts as not set.
std::string client_token(const ctl_settings& s) {
  if (!s.token_file.empty()) return read_token_file(s.token_file).best();
  if (const char* env = std::getenv("PLC_HOST_TOKEN"); env && *env) return env;
  std::string dir = s.state_dir.empty() ? default_state_dir() : s.state_dir;
  std::string path = (std::filesystem::path(dir) / token_file_name).string();
  // Tested before reading, so that a user who named no file is told the three ways to give a
  // token.
  if (!std::filesystem::exists(path))
    throw usage_error(
        fmt::format("no token: set PLC_HOST_TOKEN, give --token-file, or use the server's state folder "
                    "({} is missing)",
                    path));
  return read_token_file(path).best();
}

// The client, its token looked up once the URL is known good.
std::unique_ptr<api_client> connect(const ctl_settings& s) {
  std::unique_ptr<api_client> api = connect_api(s.url, s.trust);
  api->set_token(client_token(s));
  return api;
}

// Joins the forces as A=1, B=2; an empty array reads as nothing. Both members must be JSON
// strings, since get<std::string> throws on any other type.
std::string forced_list(const json& forced) {
  std::string out;
  for (const json& f : forced)
    out += fmt::format("{}{}={}", out.empty() ? "" : ", ", f["name"].get<std::string>(), f["value"].get<std::string>());
  return out.empty() ? "nothing" : out;
}

void print_status(api_client& api) {
  // A key the answer lacks becomes null in this non-const json, and the typed get then throws, so
  // an answer of another shape ends the command instead of printing made-up values.
  json s = api.get("/api/status");
  fmt::print("{}, library {}, PLC_ID {}, up {:.1f} s, forced: {}, retain: {}\n",
             s["running"].get<bool>() ? "running" : "stopped", s["library_version"].get<std::string>(),
             s["plc_id"].get<std::string>(), s["uptime_s"].get<double>(), forced_list(s["forced"]),
             s["retain"].get<std::string>());
}

void print_stats(api_client& api) {
  json s = api.get("/api/stats");
  // The keys hold nanoseconds: 2500000 prints as 2.500 ms.
  auto ms = [&](const char* key) { return s[key].get<double>() / 1e6; };
  fmt::print(
      "cycles {}, lateness mean {:.3f} ms max {:.3f} ms, execution mean {:.3f} ms max {:.3f} ms, overruns {}, "
      "traces received {}, messages logged {}\n",
      s["cycles"].get<uint64_t>(), ms("latency_mean_ns"), ms("latency_max_ns"), ms("exec_mean_ns"), ms("exec_max_ns"),
      s["overruns"].get<uint64_t>(), s["traces_received"].get<uint64_t>(), s["messages_logged"].get<uint64_t>());
}

// No names: the server's default, the program's own variables.
void print_values(api_client& api, const std::vector<std::string>& names) {
  std::map<std::string, std::string> params;
  // The names travel as one query parameter, OUT_A and OUT_B as OUT_A,OUT_B; without names the
  // parameter is left out altogether.
  if (!names.empty()) params.emplace("names", fmt::format("{}", fmt::join(names, ",")));
  json answer = api.get("/api/values", params);
  // A null value prints as ?, and is tested first because converting null to a string would throw.
  for (const json& v : answer["values"])
    fmt::print("{}={}{}\n", v["name"].get<std::string>(), v["value"].is_null() ? "?" : v["value"].get<std::string>(),
               v["forced"].get<bool>() ? " (forced)" : "");
}

void print_logs(api_client& api, const ctl_settings& s) {
  std::map<std::string, std::string> params;
  if (!s.level.empty()) {
    // The level's name becomes its number here, so a misspelt one is refused before the logs are
    // requested. --since is passed on as typed.
    std::optional<uint8_t> level = log_level_from_name(s.level);
    if (!level) throw usage_error(fmt::format("--level {}: expected error, warning, info or debug", s.level));
    params.emplace("level", std::to_string(*level));
  }
  if (!s.since.empty()) params.emplace("since", s.since);
  for (const json& e : api.get("/api/logs", params)) {
    // Rounded, since the product can land just below the whole millisecond and a plain cast would
    // then lose one.
    int64_t ms = std::llround(e["time"].get<double>() * 1000);  // seconds since the epoch
    // The milliseconds are split into seconds and nanoseconds: 12345 gives 12 and 345000000. The
    // remainder is below 1000, so its product stays below 1000000000 and fits the int32_t.
    fmt::print("{}\n", format_log_line(e["level"].get<uint8_t>(), e["tick"].get<uint32_t>(), ms / 1000,
                                       static_cast<int32_t>(ms % 1000) * 1000000, e["text"].get<std::string>()));
  }
}

void force(api_client& api, const std::string& assignment) {
  // Cut at the first equals sign, so TOF1.PT=T#2s gives TOF1.PT and T#2s, and any later equals
  // sign belongs to the value. An empty name or an empty value is refused before the request.
  size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == assignment.size())
    throw usage_error(fmt::format("{}: expected NAME=VALUE", assignment));
  json answer = api.post("/api/force", {{"name", assignment.substr(0, eq)}, {"value", assignment.substr(eq + 1)}});
  // Prints the name and value from the answer, not the text typed.
  fmt::print("forced {}={}\n", answer["forced"].get<std::string>(), answer["value"].get<std::string>());
}

void release(api_client& api, const ctl_settings& s) {
  // With --all no names may follow, and without it at least one must: both `release --all OUT_GAP`
  // and a bare `release` are refused.
  if (s.release_all ? !s.names.empty() : s.names.empty()) throw usage_error("release: give NAMES or all");
  // The word all has this meaning only when it stands alone; among other names it is sent as a
  // name.
  if (s.release_all || s.names == std::vector<std::string>{"all"}) {
    api.post("/api/release", {{"all", true}});
    fmt::print("released every variable\n");
    return;
  }
  // One request for each name, in the order given. When one throws, the earlier names are already
  // released and the later ones are not tried.
  for (const std::string& name : s.names) {
    api.post("/api/release", {{"name", name}});
    fmt::print("released {}\n", name);
  }
}

}  // namespace

void add_ctl_command(CLI::App& app, int& status) {
  // The options write into this object and the callbacks read it after this function has returned,
  // so each callback holds a share of it.
  auto s = std::make_shared<ctl_settings>();
  CLI::App* ctl = app.add_subcommand("ctl", "talk to a running web view: status, stats, force, release, logs, values");
  ctl->add_option("--url", s->url, "the web view, e.g. http://127.0.0.1:8080/ or https://127.0.0.1:8443/")->required();
  ctl->add_option("--token-file", s->token_file, "the token file (read:/write: lines or one token)")
      ->check(CLI::ExistingFile);
  ctl->add_option("--state-dir", s->state_dir, "the server's state folder, holding http-token");
  ctl->add_option("--fingerprint", s->trust.fingerprint,
                  "an https:// server's certificate must have this SHA-256 fingerprint (as the server prints it)");
  ctl->add_option("--ca-file", s->trust.ca_file, "an https:// server's certificate must be signed by a CA in this file")
      ->check(CLI::ExistingFile);
  // At most one (a word that names none is refused by the parser, by name);
  // none is refused with the list.
  ctl->require_subcommand(0, 1);
  ctl->footer(
      "example: plc-host ctl --url http://127.0.0.1:8080 values 'OUT_*'   (plc-host ctl COMMAND --help for "
      "a command's options)");
  ctl->callback([ctl] {
    // Without an argument get_subcommands gives the commands that were parsed; with an empty
    // filter, as below, it gives every one defined.
    if (!ctl->get_subcommands().empty()) return;
    std::vector<std::string> names;
    for (const CLI::App* command : ctl->get_subcommands({})) names.push_back(command->get_name());
    throw usage_error(fmt::format("ctl: a command is needed ({})", fmt::join(names, ", ")));
  });
  // Wraps an action so that the connection is made only when the subcommand's callback runs;
  // --help and parse errors never reach the server. `status` is held by reference and must outlive
  // the parsing.
  auto run = [s, &status](auto action) {
    return [s, &status, action] {
      std::unique_ptr<api_client> api = connect(*s);
      action(*api, *s);
      status = 0;
    };
  };
  CLI::App* st = ctl->add_subcommand("status", "running or not, PLC_ID, uptime, what is forced");
  st->footer("example: plc-host ctl --url http://127.0.0.1:8080 status");
  st->callback(run([](api_client& api, ctl_settings&) { print_status(api); }));
  CLI::App* stats = ctl->add_subcommand("stats", "the cycle statistics");
  stats->footer("example: plc-host ctl --url http://127.0.0.1:8080 stats");
  stats->callback(run([](api_client& api, ctl_settings&) { print_stats(api); }));
  CLI::App* f = ctl->add_subcommand("force", "force NAME=VALUE, one or more");
  add_list_option(*f, "assignments", s->assignments, "NAME=VALUE ...")->required();
  f->footer("example: plc-host ctl --url http://127.0.0.1:8080 force OUT_GAP=16#FFFF TOF1.PT=T#2s");
  f->callback(run([](api_client& api, ctl_settings& s) {
    // Each assignment is checked just before its own request: `force A=1 B` forces A and then
    // fails on B.
    for (const std::string& a : s.assignments) force(api, a);
  }));
  CLI::App* r = ctl->add_subcommand("release", "release NAMES (names or globs), or every variable: all");
  // Not marked required, unlike the assignments of force, because --all can stand in for the
  // names; release() checks the combination.
  add_list_option(*r, "names", s->names, "names or globs, or all");
  r->add_flag("--all", s->release_all, "release every variable (as `all`)");
  r->footer("example: plc-host ctl --url http://127.0.0.1:8080 release 'OUT_*'   (or: release all)");
  r->callback(run([](api_client& api, ctl_settings& s) { release(api, s); }));
  CLI::App* l = ctl->add_subcommand("logs", "the kept log messages");
  l->add_option("--level", s->level, "only this level: error, warning, info or debug");
  l->add_option("--since", s->since, "only from this message index on");
  l->footer("example: plc-host ctl --url http://127.0.0.1:8080 logs --level warning");
  l->callback(run([](api_client& api, ctl_settings& s) { print_logs(api, s); }));
  CLI::App* v = ctl->add_subcommand("values", "current values of NAMES (default: the program's own variables)");
  add_list_option(*v, "names", s->names, "names or globs");
  v->footer("example: plc-host ctl --url http://127.0.0.1:8080 values OUT_GAP 'TOF1.*'");
  v->callback(run([](api_client& api, ctl_settings& s) { print_values(api, s.names); }));
}
