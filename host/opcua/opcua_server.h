// The OPC UA server: the PLC's variables under Objects/PLC, one folder per
// level of their paths, with their forced state; the cycle's diagnostics;
// writes as forces of the names the settings make writable.
//
// Threads: the library is built without locks, so one thread at a time uses
// the server: the caller's until start, then the server's own thread, in
// which every callback (reads, writes, methods, logins) runs, until stop has
// joined it and shuts the server down in the caller's. A read takes the
// core's latest trace, whose lock only the trace reader and front ends take,
// never the cycle; a write forces through the core and waits until a trace
// shows it, delaying only this server's other clients.
#pragma once

#include <open62541.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_core.h"
#include "opcua_security.h"
#include "opcua_settings.h"

class opcua_server {
 public:
  opcua_server(host_core& core, const opcua_settings& settings);
  ~opcua_server();
  opcua_server(const opcua_server&) = delete;
  opcua_server& operator=(const opcua_server&) = delete;

  // Makes the address space and binds the port; the PLC need not run.
  // Throws host_error.
  void listen();
  // Serves in the server's thread.
  void start();
  void stop();
  uint16_t port() const { return port_; }
  std::string endpoint_url() const;
  const std::string& fingerprint() const { return fingerprint_; }

  // What each node of the server's own carries as its context.
  struct node_context {
    opcua_server* server;
  };
  // A variable the server serves: the context of its nodes.
  struct variable : node_context {
    variable(opcua_server* s, uint32_t r, bool w) : node_context{s}, row(r), writable(w) {}
    uint32_t row;
    bool writable;
    bool selection_asked = false;  // by a read that found it missing from the trace
  };
  // A diagnostic value: the context of its node.
  struct diagnostic : node_context {
    diagnostic(opcua_server* s, int i) : node_context{s}, item(i) {}
    int item;
  };

 private:
  void configure();
  void configure_access_callbacks();
  void add_address_space();
  void add_folder_tree();
  UA_NodeId folder_for(const std::string& path);
  void add_variable(variable& v);
  void add_properties(variable& v, const UA_NodeId& node);
  void add_diagnostics();
  void add_methods();
  void serve();
  void take_logs();

  friend struct opcua_callbacks;
  UA_StatusCode read_value(variable& v, UA_DataValue* out);
  UA_StatusCode read_forced(const variable& v, bool value_wanted, UA_DataValue* out) const;
  UA_StatusCode write_value(const variable& v, const void* session, const UA_DataValue* in);
  UA_StatusCode read_diagnostic(int item, UA_DataValue* out) const;
  UA_StatusCode release(const void* session, const UA_Variant* name);
  UA_StatusCode release_all(const void* session);
  bool may_write(const void* session) const;
  bool owns(const void* context) const;
  void select_later(variable& v);

  host_core& core_;
  opcua_settings settings_;
  uint16_t port_ = 0;
  std::string fingerprint_;
  UA_Server* server_ = nullptr;
  bool started_up_ = false;
  bool adding_nodes_ = false;
  opcua_access access_;
  std::vector<variable> variables_;  // by row; their addresses are node contexts
  std::vector<diagnostic> diagnostics_;
  node_context methods_{this};
  std::set<std::string> folders_;  // paths with a folder node
  double cycle_ms_ = 20;

  std::shared_ptr<log_queue> logs_;
  std::array<log_event, log_follower::levels> newest_log_{};  // the server thread's alone
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
