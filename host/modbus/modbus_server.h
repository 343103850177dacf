// The Modbus TCP server: one thread accepts, one thread per client answers
// from the latest trace the host core received, never from the PLC's
// memory, so the cycle never waits for a client. Writes go through the
// core's force list.
//
// Connections that say nothing must never keep a client out: one that has
// sent no well-formed request within first_request_limit is closed, and a
// new one beyond max_clients, or beyond max_clients_per_address from its
// address, takes the place of the oldest such silent connection (from that
// address when that address is at its bound); with none, it is closed at once.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_core.h"
#include "modbus_map.h"
#include "modbus_settings.h"

struct modbus_counters {
  std::atomic<uint64_t> requests{0};  // answered, exceptions included
  std::atomic<uint64_t> exceptions{0};
  std::atomic<uint64_t> dropped{0};  // connections closed for a bad or stalled frame
  std::atomic<uint64_t> refused{0};  // connections beyond the limits, with no silent one to replace
};

// Which client made each row's force, with the core's number for it, so
// that a client that goes away releases only the forces nobody has made
// again since: no later client, and no other front end (release_if).
class force_owners {
 public:
  struct owned {
    uint32_t row;
    uint64_t force_number;
  };
  explicit force_owners(size_t rows) : owner_(rows) {}
  void claim(uint32_t row, uint64_t client, uint64_t force_number);
  // The forces `client` made last on their rows; nobody's afterwards.
  std::vector<owned> give_up(uint64_t client);

 private:
  struct owner {
    uint64_t client = 0;  // 0: no client
    uint64_t force_number = 0;
  };
  std::mutex mu_;
  std::vector<owner> owner_;
};

// What every client's thread shares.
struct modbus_context {
  host_core& core;
  modbus_map map;
  std::vector<bool> writable;  // per row
  bool any_writable;
  bool release_on_disconnect;
  force_owners owners;
  modbus_counters counters;
};

class modbus_server {
 public:
  static constexpr size_t max_clients = 64;
  static constexpr size_t max_clients_per_address = 16;
  static constexpr std::chrono::seconds first_request_limit{3};

  // Resolves the writable names; throws a usage error for one that names no
  // mapped variable.
  modbus_server(host_core& core, const modbus_settings& settings);
  ~modbus_server();
  modbus_server(const modbus_server&) = delete;
  modbus_server& operator=(const modbus_server&) = delete;

  // Traces the mapped variables and binds the listening socket; the core
  // need not run yet. Harmless twice. Throws host_error.
  void listen();
  // The core is running: listens when not yet done, waits for the first
  // trace that holds the mapped variables and accepts. Throws host_error.
  void start();
  // Closes every connection and the listener and joins the threads.
  void stop();

  uint16_t port() const { return port_; }
  const modbus_map& map() const { return context_.map; }
  const modbus_counters& counters() const { return context_.counters; }

 private:
  struct client_slot {
    std::thread thread;
    int socket = -1;
    bool done = true;
    std::string address;  // the peer's
    std::chrono::steady_clock::time_point accepted;
    std::atomic<bool> requested{false};  // set by its thread at the first well-formed request
    std::atomic<bool> shut{false};       // set before the server shuts its socket
  };
  void accept_clients();
  void close_silent_clients();
  static void shut_client(client_slot& slot);
  bool admit(int socket);
  client_slot* place_for(const std::string& address);
  void serve(client_slot& slot, int socket, uint64_t client);
  void wait_for_mapped_trace();

  modbus_settings settings_;
  modbus_context context_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex slots_mu_;
  std::condition_variable slot_freed_;
  std::array<client_slot, max_clients> slots_;
  uint64_t clients_seen_ = 0;
};
