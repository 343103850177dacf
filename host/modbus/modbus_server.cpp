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
// A burst of connections waits here for the acceptor, which makes room for
// them, instead of being dropped at connect (the kernel caps it at its own most).
constexpr int listen_backlog = 1024;
// How often silent connections are looked at, at the latest.
constexpr auto watch_interval = std::chrono::milliseconds(100);
// A silent connection ends as soon as its socket is shut; should one not,
// the connection that wanted its place is refused.
constexpr auto eviction_limit = std::chrono::seconds(1);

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

// With no rows to hold, the first trace of any content is enough.
bool holds_rows(const trace_ptr& trace, const std::vector<uint32_t>& rows) {
  if (!trace) return false;
  for (uint32_t row : rows)
    if (!trace->value(row)) return false;
  return true;
}

}  // namespace

// Overwrites the earlier owner, so a row forced by client 1 and then by client 2 is no longer
// released when client 1 leaves.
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
  // Filled in the body because the lookup needs the map already built inside context_.
  context_.writable = writable_rows(context_.map, settings.writable);
}

modbus_server::~modbus_server() { stop(); }

void modbus_server::listen() {
  if (listener_ >= 0) return;
  context_.core.select(context_.map.mapped_rows());
  modbus_t* bound = modbus_new_tcp(settings_.address.c_str(), settings_.port);
  if (bound) {
    listener_ = modbus_tcp_listen(bound, listen_backlog);
    modbus_free(bound);  // the listening socket is ours from here
  }
  if (listener_ < 0)
    throw host_error(
        fmt::format("cannot serve Modbus TCP on {}:{}: {}", settings_.address, settings_.port, modbus_strerror(errno)));
  port_ = socket_ops::local_port(listener_);
}

void modbus_server::start() {
  listen();
  // Accepting before this trace arrives would answer the first reads with a server failure.
  wait_for_mapped_trace();
  acceptor_ = std::thread(&modbus_server::accept_clients, this);
}

void modbus_server::wait_for_mapped_trace() {
  host_core& core = context_.core;
  // Taken before wait_applied, so that call and the polling below share one limit.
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
      if (slot.socket >= 0) shut_client(slot);
  }
  for (client_slot& slot : slots_)  // the acceptor has ended: nobody else touches the threads
    if (slot.thread.joinable()) slot.thread.join();
  if (listener_ >= 0) socket_ops::close_socket(listener_);
  listener_ = -1;
}

void modbus_server::accept_clients() {
  while (!stopping_.load()) {
    close_silent_clients();
    if (!socket_ops::wait_readable(listener_, watch_interval)) continue;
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

// A shut socket ends its thread, which then frees the slot.
void modbus_server::close_silent_clients() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(slots_mu_);
  for (client_slot& slot : slots_)
    if (!slot.done && !slot.requested.load() && now - slot.accepted > first_request_limit) shut_client(slot);
}

void modbus_server::shut_client(client_slot& slot) {
  slot.shut.store(true);
  socket_ops::shut(slot.socket);
}

bool modbus_server::admit(int socket) {
  std::string address = socket_ops::peer_address(socket);
  std::unique_lock lock(slots_mu_);
  for (;;) {
    if (stopping_.load()) return false;
    client_slot* slot = place_for(address);
    if (!slot) return false;
    if (slot->done) {
      if (slot->thread.joinable()) slot->thread.join();  // done is its last change: it is ending
      slot->socket = socket;
      slot->done = false;
      slot->address = std::move(address);
      slot->accepted = std::chrono::steady_clock::now();
      slot->requested.store(false);
      slot->shut.store(false);
      slot->thread = std::thread(&modbus_server::serve, this, std::ref(*slot), socket, ++clients_seen_);
      return true;
    }
    shut_client(*slot);  // silent: it makes room
    if (!slot_freed_.wait_for(lock, eviction_limit, [&] { return slot->done; })) return false;
  }
}

// A free slot, else the slot of the oldest silent connection: from
// `address` when that address is at its bound, of any when all are taken.
// Null when there is none to take.
modbus_server::client_slot* modbus_server::place_for(const std::string& address) {
  client_slot *free = nullptr, *silent = nullptr, *silent_here = nullptr;
  size_t here = 0;
  auto older = [](const client_slot& slot, const client_slot* than) { return !than || slot.accepted < than->accepted; };
  for (client_slot& slot : slots_) {
    if (slot.done) {
      if (!free) free = &slot;
      continue;
    }
    bool same = slot.address == address;
    here += same;
    if (slot.requested.load()) continue;
    if (older(slot, silent)) silent = &slot;
    if (same && older(slot, silent_here)) silent_here = &slot;
  }
  if (here >= max_clients_per_address) return silent_here;
  return free ? free : silent;
}

void modbus_server::serve(client_slot& slot, int socket, uint64_t client) {
  if (serve_modbus_client(context_, socket, client, slot.requested, slot.shut)) context_.counters.dropped.fetch_add(1);
  {
    std::lock_guard lock(slots_mu_);  // closed under the lock, so nobody shuts a reused descriptor
    socket_ops::close_socket(socket);
    slot.socket = -1;
    slot.done = true;
  }
  slot_freed_.notify_all();
}
