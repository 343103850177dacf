/*
 * Ties the host's service life cycle to the MQTT client. Construction fills in default names,
 * prepare turns the configured names into table rows and has the core trace them, start builds the
 * payload format and the client, and stop ends the client. The order matters, because start reads
 * the plan that prepare leaves in plan_. A glob that matches nothing fails in prepare, before a
 * client exists.
 */
#include "mqtt_service.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "host_error.h"
#include "json_format.h"
#include "mqtt_client.h"
#include "mqtt_values.h"
#include "sparkplug_format.h"

namespace {

std::vector<const plc_variable*> matching(const variable_table& table, const std::string& option,
                                          const std::string& name) {
  std::vector<const plc_variable*> rows = is_glob(name) ? table.match(name) : std::vector{&table.resolve(name)};
  // Only a glob can get here empty, since a plain name yields exactly one row.
  if (rows.empty()) throw usage_error(fmt::format("{} {}: matches no variable", option, name));
  return rows;
}

std::vector<uint32_t> published_rows(const variable_table& table, const std::vector<std::string>& names) {
  // The set drops duplicates from overlapping globs and sorts: names that give rows 7, 3, 7 return
  // {3, 7}.
  std::set<uint32_t> rows;
  if (names.empty())
    for (const plc_variable* row : table.program_variables()) rows.insert(row->index);
  for (const std::string& name : names)
    for (const plc_variable* row : matching(table, "--mqtt-publish", name)) rows.insert(row->index);
  return {rows.begin(), rows.end()};
}

std::vector<bool> writable_rows(const variable_table& table, const std::vector<std::string>& names) {
  // One flag for each table row, indexed by row; an empty name list leaves them all false, so
  // nothing is writable.
  std::vector<bool> rows(table.rows().size(), false);
  for (const std::string& name : names)
    for (const plc_variable* row : matching(table, "--mqtt-writable", name)) rows[row->index] = true;
  return rows;
}

std::string broker_url(const mqtt_broker& b) {
  return fmt::format("{}://{}{}:{}", b.tls ? "mqtts" : "mqtt", b.user.empty() ? "" : b.user + "@", b.host, b.port);
}

class mqtt_service : public host_service {
 public:
  mqtt_service(const mqtt_settings& settings, host_core& core)
      : settings_(settings),
        plc_id_(core.options().plc_id.empty() ? host_core::default_plc_id : core.options().plc_id) {
    // Filled in the member copy, which prepare later puts into the plan: for a PLC id of line1 the
    // prefix becomes plc/line1.
    if (settings_.prefix.empty()) settings_.prefix = "plc/" + plc_id_;
    if (settings_.edge_id.empty()) settings_.edge_id = plc_id_;
  }

  // Names resolved and traced; nothing connects before the PLC runs.
  void prepare(host_core& core) override {
    plan_ = {settings_, published_rows(core.variables(), settings_.publish),
             writable_rows(core.variables(), settings_.writable), "plc-" + plc_id_, broker_url(settings_.broker)};
    core.select(plan_.published);
  }

  void start(host_core& core) override {
    std::unique_ptr<mqtt_format> format =
        settings_.format == mqtt_format_kind::json
            ? make_json_format(core.variables(), settings_.prefix, {core.library().path(), plc_id_, wall_ms()})
            : make_sparkplug_format(core.variables(), plan_.published, settings_.group_id, settings_.edge_id);
    client_ = std::make_unique<mqtt_client>(core, plan_, std::move(format));
    client_->start();
    fmt::print("MQTT: publishing {} variables to {} {}, writes {}\n", plan_.published.size(), plan_.url,
               settings_.format == mqtt_format_kind::json
                   ? "under " + settings_.prefix + "/"
                   : fmt::format("as Sparkplug B node {}/{}", settings_.group_id, settings_.edge_id),
               writes_text(settings_.writable));
    std::fflush(stdout);
  }

  void stop() override {
    // Null until start has run, so a stop without a start does nothing.
    if (client_) client_->stop();
  }

 private:
  mqtt_settings settings_;
  std::string plc_id_;
  mqtt_plan plan_;
  std::unique_ptr<mqtt_client> client_;
};

}  // namespace

std::unique_ptr<host_service> make_mqtt_service(const mqtt_settings& settings, host_core& core) {
  return std::make_unique<mqtt_service>(settings, core);
}
