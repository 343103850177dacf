#include "modbus_server.h"

#include <fmt/format.h>
#include <modbus/modbus.h>

#include <cerrno>

#include "host_error.h"
#include "modbus_session.h"
#include "socket_ops.h"

namespace {

constexpr auto first_trace_limit = std::chrono::seconds(3);
constexpr auto accept_retry = std::chrono::milliseconds(10);

std::vector<bool> writable_rows(const modbus_map& map, const std::vector<std::string>& names) {
  const variable_table& table = map.variables();
  std::vector<bool> rows(table.rows().size(), false);
  for (const std::string& name : names) {
    std::vector<const plc_variable*> matched = is_glob(name) ? table.match(name) : std::vector{&table.resolve(name)};
    bool any = false;
    for (const plc_variable* row : matched)
      if (map.is_mapped(row->index)) rows[row->index] = any = true;
    if (!any)
      throw setting_error("modbus.writable", name,
                          matched.empty() ? "matches no variable" : "names no variable in the Modbus map");
  }
  return rows;
}

bool holds_rows(const trace_ptr& trace, const std::vector<uint32_t>& rows) {
  if (!trace) return false;
  for (uint32_t row : rows)
    if (!trace->value(row)) return false;
  return true;
}

}  // namespace

void force_owners::claim(uint32_t row, uint64_t client, uint64_t force_number) {
  std::lock_guard lock(mu_);
  owner_[row] = {client, force_number};
}

std::vector<force_owners::owned> force_owners::give_up(uint64_t client) {
  std::lock_guard lock(mu_);
  std::vector<owned> forces;
  for (uint32_t row = 0; row < owner_.size(); ++row)
    if (owner_[row].client == client) {
      forces.push_back({row, owner_[row].force_number});
      owner_[row] = {};
    }
  return forces;
}

modbus_server::modbus_server(host_core& core, const modbus_settings& settings)
    : settings_(settings),
      context_{core,
               modbus_map(core.variables(), settings.order),
               {},
               !settings.writable.empty(),
               settings.release_on_disconnect,
               force_owners(core.variables().rows().size()),
               {}} {
  context_.writable = writable_rows(context_.map, settings.writable);
}

modbus_server::~modbus_server() { stop(); }

void modbus_server::listen() {
  if (listener_ >= 0) return;
  context_.core.select(context_.map.mapped_rows());
  modbus_t* bound = modbus_new_tcp(settings_.address.c_str(), settings_.port);
  if (bound) {
    listener_ = modbus_tcp_listen(bound, static_cast<int>(max_clients));
    modbus_free(bound);  // the listening socket is ours from here
  }
  if (listener_ < 0)
    throw host_error(fmt::format("cannot serve Modbus TCP on {}:{}: {}", settings_.address, settings_.port,
                                 modbus_strerror(errno)));
  port_ = socket_ops::local_port(listener_);
}

void modbus_server::start() {
  listen();
  wait_for_mapped_trace();
  acceptor_ = std::thread(&modbus_server::accept_clients, this);
}

void modbus_server::wait_for_mapped_trace() {
  host_core& core = context_.core;
  auto deadline = std::chrono::steady_clock::now() + first_trace_limit;
  core.wait_applied(first_trace_limit);
  while (!holds_rows(core.latest_trace(), context_.map.mapped_rows())) {
    if (std::chrono::steady_clock::now() > deadline)
      throw host_error("the PLC sent no trace of the Modbus variables within 3 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void modbus_server::stop() {
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) socket_ops::shut(listener_);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(slots_mu_);
    for (client_slot& slot : slots_)
      if (slot.socket >= 0) socket_ops::shut(slot.socket);
  }
  for (client_slot& slot : slots_)  // the acceptor has ended: nobody else touches the threads
    if (slot.thread.joinable()) slot.thread.join();
  if (listener_ >= 0) socket_ops::close_socket(listener_);
  listener_ = -1;
}

void modbus_server::accept_clients() {
  while (!stopping_.load()) {
    int socket = socket_ops::accept_client(listener_);
    if (socket < 0) {
      if (!stopping_.load()) std::this_thread::sleep_for(accept_retry);  // out of descriptors, say
      continue;
    }
    if (!admit(socket)) {
      context_.counters.refused.fetch_add(1, std::memory_order_relaxed);
      socket_ops::close_socket(socket);
    }
  }
}

bool modbus_server::admit(int socket) {
  std::lock_guard lock(slots_mu_);
  if (stopping_.load()) return false;
  for (client_slot& slot : slots_) {
    if (!slot.done) continue;
    if (slot.thread.joinable()) slot.thread.join();  // done is its last step: it is ending
    slot.socket = socket;
    slot.done = false;
    slot.thread = std::thread(&modbus_server::serve, this, std::ref(slot), socket, ++clients_seen_);
    return true;
  }
  return false;
}

void modbus_server::serve(client_slot& slot, int socket, uint64_t client) {
  if (serve_modbus_client(context_, socket, client)) context_.counters.dropped.fetch_add(1);
  std::lock_guard lock(slots_mu_);  // closed under the lock, so stop never shuts a reused descriptor
  socket_ops::close_socket(socket);
  slot.socket = -1;
  slot.done = true;
}
