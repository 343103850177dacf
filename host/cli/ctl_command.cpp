// plc-host ctl: the web view's API from the command line (status, force,
// release, logs, values), with the token from the same places as the server.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api_client.h"
#include "commands.h"
#include "host_core.h"
#include "host_error.h"
#include "http_tokens.h"

namespace {

using json = nlohmann::json;

struct ctl_settings {
  std::string url, token_file, state_dir;
  tls_trust trust;
  std::string assignment, release_name, level, since;
  bool release_all = false;
  std::vector<std::string> names;
};

std::string client_token(const ctl_settings& s) {
  if (!s.token_file.empty()) return read_token_file(s.token_file).best();
  if (const char* env = std::getenv("PLC_HOST_TOKEN"); env && *env) return env;
  std::string dir = s.state_dir.empty() ? default_state_dir() : s.state_dir;
  std::string path = (std::filesystem::path(dir) / token_file_name).string();
  if (!std::filesystem::exists(path))
    throw usage_error(fmt::format("no token: set PLC_HOST_TOKEN, give --token-file, or use the server's state folder "
                                  "({} is missing)", path));
  return read_token_file(path).best();
}

// The client, its token looked up once the URL is known good.
std::unique_ptr<api_client> connect(const ctl_settings& s) {
  std::unique_ptr<api_client> api = connect_api(s.url, s.trust);
  api->set_token(client_token(s));
  return api;
}

std::string forced_list(const json& forced) {
  std::string out;
  for (const json& f : forced)
    out += fmt::format("{}{}={}", out.empty() ? "" : ", ", f["name"].get<std::string>(), f["value"].get<std::string>());
  return out.empty() ? "nothing" : out;
}

void print_status(api_client& api) {
  json s = api.get("/api/status");
  fmt::print("{}, library {}, PLC_ID {}, up {:.1f} s, forced: {}\n", s["running"].get<bool>() ? "running" : "stopped",
             s["library_version"].get<std::string>(), s["plc_id"].get<std::string>(), s["uptime_s"].get<double>(),
             forced_list(s["forced"]));
}

void print_values(api_client& api, const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
  json answer = api.get("/api/values", {{"names", list}});
  for (const json& v : answer["values"])
    fmt::print("{}={}{}\n", v["name"].get<std::string>(), v["value"].is_null() ? "?" : v["value"].get<std::string>(),
               v["forced"].get<bool>() ? " (forced)" : "");
}

void print_logs(api_client& api, const ctl_settings& s) {
  std::map<std::string, std::string> params;
  if (!s.level.empty()) params.emplace("level", s.level);
  if (!s.since.empty()) params.emplace("since", s.since);
  for (const json& e : api.get("/api/logs", params))
    fmt::print("log {} #{} tick={} {}\n", e["level"].get<int>(), e["index"].get<uint32_t>(), e["tick"].get<uint32_t>(),
               e["text"].get<std::string>());
}

void force(api_client& api, const std::string& assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == assignment.size())
    throw usage_error(fmt::format("{}: expected NAME=VALUE", assignment));
  json answer = api.post("/api/force", {{"name", assignment.substr(0, eq)}, {"value", assignment.substr(eq + 1)}});
  fmt::print("forced {}={}\n", answer["forced"].get<std::string>(), answer["value"].get<std::string>());
}

void release(api_client& api, const ctl_settings& s) {
  if (s.release_all == !s.release_name.empty()) throw usage_error("release: give NAME or --all");
  if (s.release_all) {
    api.post("/api/release", {{"all", true}});
    fmt::print("released every variable\n");
    return;
  }
  api.post("/api/release", {{"name", s.release_name}});
  fmt::print("released {}\n", s.release_name);
}

}  // namespace

void add_ctl_command(CLI::App& app, int& status) {
  auto s = std::make_shared<ctl_settings>();
  CLI::App* ctl = app.add_subcommand("ctl", "talk to a running web view: status, force, release, logs, values");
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
  ctl->callback([ctl] {
    if (!ctl->get_subcommands().empty()) return;
    std::vector<std::string> names;
    for (const CLI::App* command : ctl->get_subcommands({})) names.push_back(command->get_name());
    throw usage_error(fmt::format("ctl: a command is needed ({})", fmt::join(names, ", ")));
  });
  auto run = [s, &status](auto action) {
    return [s, &status, action] {
      std::unique_ptr<api_client> api = connect(*s);
      action(*api, *s);
      status = 0;
    };
  };
  ctl->add_subcommand("status", "running or not, PLC_ID, uptime, what is forced")
      ->callback(run([](api_client& api, ctl_settings&) { print_status(api); }));
  CLI::App* f = ctl->add_subcommand("force", "force NAME=VALUE");
  f->add_option("assignment", s->assignment, "NAME=VALUE")->required();
  f->callback(run([](api_client& api, ctl_settings& s) { force(api, s.assignment); }));
  CLI::App* r = ctl->add_subcommand("release", "release NAME, or every variable with --all");
  r->add_option("name", s->release_name, "the variable");
  r->add_flag("--all", s->release_all, "release every variable");
  r->callback(run([](api_client& api, ctl_settings& s) { release(api, s); }));
  CLI::App* l = ctl->add_subcommand("logs", "the kept log messages");
  l->add_option("--level", s->level, "only this level (0 to 3)");
  l->add_option("--since", s->since, "only from this index on");
  l->callback(run([](api_client& api, ctl_settings& s) { print_logs(api, s); }));
  CLI::App* v = ctl->add_subcommand("values", "current values of NAMES");
  v->add_option("names", s->names, "variables")->required();
  v->callback(run([](api_client& api, ctl_settings& s) { print_values(api, s.names); }));
}
