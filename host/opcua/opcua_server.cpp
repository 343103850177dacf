#include "opcua_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host_error.h"
#include "host_os.h"
#include "opcua_os.h"
#include "opcua_values.h"
#include "private_file.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* application_uri = "urn:plc-host:PLC_Quelvarinto";
// How long a release waits for a trace to show the program's value again.
constexpr auto shown_limit = 2000ms;

// Warnings of the library that do not hold for this server: a port of 0 is
// asked for, and the access control is set after the library's own.
const char* const unheeded[] = {"Dynamic port assignment", "AccessControl: Unconfigured"};

// The library's warnings and errors, one line each on standard error.
void log_line(void*, UA_LogLevel level, UA_LogCategory, const char* message, va_list args) {
  if (level < UA_LOGLEVEL_WARNING) return;
  for (const char* prefix : unheeded)
    if (std::strncmp(message, prefix, std::strlen(prefix)) == 0) return;
  char text[512];
  std::vsnprintf(text, sizeof text, message, args);
  std::fprintf(stderr, "opcua: %s\n", text);
}
UA_Logger logger{log_line, nullptr, nullptr};

void check(UA_StatusCode status, const char* what) {
  if (status != UA_STATUSCODE_GOOD) throw host_error(fmt::format("opcua: {}: {}", what, UA_StatusCode_name(status)));
}

std::string_view view(const UA_String& s) { return {reinterpret_cast<const char*>(s.data), s.length}; }

// The port in a URL such as opc.tcp://127.0.0.1:4840; 0 when there is none.
uint16_t port_of(std::string_view url) {
  size_t colon = url.rfind(':');
  unsigned port = 0;
  for (char c : url.substr(colon + 1)) port = c >= '0' && c <= '9' && port < 65536 ? port * 10 + (c - '0') : 65536;
  return colon == std::string_view::npos || port > 65535 ? 0 : static_cast<uint16_t>(port);
}

}  // namespace

opcua_server::opcua_server(host_core& core, const opcua_settings& settings) : core_(core), settings_(settings) {
  if (const uint64_t* period = core.library().api().tick_period_ns; period && *period)
    cycle_ms_ = static_cast<double>(*period) / 1e6;
}

opcua_server::~opcua_server() {
  stop();
  if (server_) UA_Server_delete(server_);
}

void opcua_server::listen() {
  if (!settings_.users_file.empty()) {
    check_private_file(settings_.users_file, "OPC UA users file");
    access_.users = opcua_users::load(settings_.users_file);
    access_.has_users_file = true;
  }
  configure();
  // The library reads each variable as it is added, to check it against its type.
  adding_nodes_ = true;
  add_address_space();
  adding_nodes_ = false;
  // The trace carries every variable when they fit; else each is selected when first read.
  std::vector<uint32_t> rows;
  for (const variable& v : variables_) rows.push_back(v.row);
  try {
    core_.select(rows);
  } catch (const host_error&) {
  }
  started_up_ = can_listen(settings_.address, settings_.port) && UA_Server_run_startup(server_) == UA_STATUSCODE_GOOD;
  // Each socket it listens on adds its URL: none means the port was not had.
  const UA_ApplicationDescription& description = UA_Server_getConfig(server_)->applicationDescription;
  if (!started_up_ || description.discoveryUrlsSize == 0)
    throw host_error(fmt::format("--opcua {}:{}: cannot serve there (in use, or not an address of this host)",
                                 settings_.address, settings_.port));
  port_ = port_of(view(description.discoveryUrls[0]));
}

void opcua_server::configure() {
  UA_ServerConfig config{};
  config.logging = &logger;
  check(UA_ServerConfig_setBasics_withPort(&config, settings_.port), "configuration");
  UA_String url = UA_STRING_ALLOC(fmt::format("opc.tcp://{}:{}", settings_.address, settings_.port).c_str());
  UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
  config.serverUrls = static_cast<UA_String*>(UA_Array_new(1, &UA_TYPES[UA_TYPES_STRING]));
  config.serverUrls[0] = url;
  config.serverUrlsSize = 1;
  UA_String_clear(&config.applicationDescription.applicationUri);
  config.applicationDescription.applicationUri = UA_STRING_ALLOC(application_uri);
  UA_LocalizedText_clear(&config.applicationDescription.applicationName);
  config.applicationDescription.applicationName = UA_LOCALIZEDTEXT_ALLOC("en", "plc-host PLC_Quelvarinto");

  const opcua_limits& l = settings_.limits;
  config.maxSessions = l.sessions;
  config.maxSecureChannels = l.secure_channels;
  config.maxSessionTimeout = 60000;
  config.allowEmptyVariables = UA_RULEHANDLING_ACCEPT;
  config.maxSubscriptions = l.subscriptions;
  config.maxSubscriptionsPerSession = l.subscriptions_per_session;
  config.maxMonitoredItems = l.monitored_items;
  config.maxMonitoredItemsPerSubscription = l.monitored_items_per_subscription;
  config.maxPublishReqPerSession = l.publish_requests_per_session;
  config.maxRetransmissionQueueSize = 64;
  config.tcpBufSize = l.chunk_bytes;
  config.tcpMaxMsgSize = l.message_bytes;
  config.tcpMaxChunks = l.chunks_per_message;
  config.maxNodesPerRead = config.maxNodesPerWrite = config.maxNodesPerBrowse = l.nodes_per_request;
  config.maxNodesPerMethodCall = config.maxNodesPerTranslateBrowsePathsToNodeIds = l.nodes_per_request;
  config.maxMonitoredItemsPerCall = l.nodes_per_request;
  // Sampling no faster than the cycle makes new values.
  double fastest = std::max(cycle_ms_, 5.0);
  config.samplingIntervalLimits.min = fastest;
  config.publishingIntervalLimits.min = std::max(cycle_ms_, 10.0);

  opcua_paths paths(core_.state_dir());
  opcua_identity identity = opcua_identity::load_or_make(paths, application_uri);
  fingerprint_ = identity.fingerprint();
  try {
    configure_security(&config, settings_, paths, identity, access_);
  } catch (...) {
    UA_ServerConfig_clean(&config);
    throw;
  }
  server_ = UA_Server_newWithConfig(&config);
  if (!server_) throw host_error("opcua: cannot make the server");
  configure_access_callbacks();
}

// Clients cannot add or delete nodes at all (the library is built without
// those services); attributes other than values are never written.
void opcua_server::configure_access_callbacks() {
  UA_AccessControl& ac = UA_Server_getConfig(server_)->accessControl;
  ac.getUserRightsMask = [](UA_Server*, UA_AccessControl*, const UA_NodeId*, void*, const UA_NodeId*,
                            void*) -> UA_UInt32 { return 0; };
  ac.getUserAccessLevel = [](UA_Server*, UA_AccessControl*, const UA_NodeId*, void* session, const UA_NodeId* node,
                             void* context) -> UA_Byte {
    if (!context || node->namespaceIndex != 1 || node->identifierType != UA_NODEIDTYPE_STRING)
      return UA_ACCESSLEVELMASK_READ;
    // Only a variable's own node has writes; its properties and the diagnostics have none.
    opcua_server* server = static_cast<node_context*>(context)->server;
    if (!server->owns(context) || view(node->identifier.string).find('#') != std::string_view::npos)
      return UA_ACCESSLEVELMASK_READ;
    const auto* v = static_cast<variable*>(context);
    return UA_ACCESSLEVELMASK_READ | (v->writable && server->may_write(session) ? UA_ACCESSLEVELMASK_WRITE : 0);
  };
  ac.getUserExecutable = [](UA_Server*, UA_AccessControl*, const UA_NodeId*, void* session, const UA_NodeId*,
                            void* context) -> UA_Boolean {
    return context && static_cast<node_context*>(context)->server->may_write(session);
  };
  ac.getUserExecutableOnObject = [](UA_Server*, UA_AccessControl*, const UA_NodeId*, void* session, const UA_NodeId*,
                                    void* context, const UA_NodeId*, void*) -> UA_Boolean {
    return context && static_cast<node_context*>(context)->server->may_write(session);
  };
}

// Whether a node context is one of the variables'.
bool opcua_server::owns(const void* context) const {
  const auto* v = static_cast<const variable*>(static_cast<const node_context*>(context));
  return !variables_.empty() && v >= variables_.data() && v < variables_.data() + variables_.size();
}

void opcua_server::start() {
  logs_ = core_.subscribe_logs(1024, true);
  thread_ = std::thread([this] { serve(); });
}

// The library polls its sockets with a timeout in whole milliseconds, cut
// down: with a timer (a sampling, a publish) due in less than one, it polls
// without waiting until the timer is due, spinning the thread away from the
// cycle's CPUs. That last part is slept here instead; a request arriving
// meanwhile waits at most that long.
//
// Below the normal class, so that serving clients yields to the cycle and
// the trace reader when they compete for a CPU. Not the idle class: while
// other work kept the CPUs busy, the server then missed its samplings.
void opcua_server::serve() {
  host_os::set_thread_below_normal();
  UA_EventLoop* loop = UA_Server_getConfig(server_)->eventLoop;
  while (!stopping_.load(std::memory_order_relaxed)) {
    UA_DateTime due = loop->nextCyclicTime(loop) - loop->dateTime_nowMonotonic(loop);
    if (due > 0 && due < UA_DATETIME_MSEC) std::this_thread::sleep_for(std::chrono::nanoseconds(due * 100));
    UA_Server_run_iterate(server_, true);
    take_logs();
  }
}

void opcua_server::take_logs() {
  while (std::optional<log_event> e = logs_->try_next())
    if (e->level < newest_log_.size()) newest_log_[e->level] = std::move(*e);
}

void opcua_server::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
  if (logs_) logs_->close();
  if (started_up_) UA_Server_run_shutdown(server_);
  started_up_ = false;
}

std::string opcua_server::endpoint_url() const { return fmt::format("opc.tcp://{}:{}", settings_.address, port_); }

bool opcua_server::may_write(const void* session) const { return access_.role(session) == opcua_role::write; }

UA_StatusCode opcua_server::read_value(variable& v, UA_DataValue* out) {
  if (adding_nodes_) return UA_STATUSCODE_GOOD;  // empty
  trace_ptr trace = core_.current_trace();       // shows the writes already answered
  const uint8_t* value = trace ? trace->value(v.row) : nullptr;
  if (!value) {
    if (trace) select_later(v);
    out->hasStatus = true;
    out->status = UA_STATUSCODE_BADWAITINGFORINITIALDATA;
    return UA_STATUSCODE_GOOD;
  }
  if (!opcua_value_of(core_.variables().row(v.row).type, value, out->value)) return UA_STATUSCODE_BADOUTOFMEMORY;
  out->hasValue = true;
  out->sourceTimestamp = UA_DateTime_now();
  out->hasSourceTimestamp = true;
  return UA_STATUSCODE_GOOD;
}

// A variable the trace lacks (the selection was too large for the trace at
// once) joins the selection, while the trace has room.
void opcua_server::select_later(variable& v) {
  if (v.selection_asked) return;
  v.selection_asked = true;
  try {
    core_.select({v.row});
  } catch (const host_error&) {
  }
}

UA_StatusCode opcua_server::read_forced(const variable& v, bool value_wanted, UA_DataValue* out) const {
  std::map<uint32_t, std::string> forced = core_.forced();
  auto found = forced.find(v.row);
  out->hasValue = true;
  if (!value_wanted) {
    UA_Boolean is_forced = found != forced.end();
    return UA_Variant_setScalarCopy(&out->value, &is_forced, &UA_TYPES[UA_TYPES_BOOLEAN]);
  }
  if (found == forced.end()) return UA_STATUSCODE_GOOD;  // empty
  const uint8_t* value = reinterpret_cast<const uint8_t*>(found->second.data());
  return opcua_value_of(core_.variables().row(v.row).type, value, out->value) ? UA_STATUSCODE_GOOD
                                                                              : UA_STATUSCODE_BADOUTOFMEMORY;
}

UA_StatusCode opcua_server::write_value(const variable& v, const void* session, const UA_DataValue* in) {
  if (!v.writable) return UA_STATUSCODE_BADNOTWRITABLE;
  if (!may_write(session)) return UA_STATUSCODE_BADUSERACCESSDENIED;
  if (!in->hasValue) return UA_STATUSCODE_BADTYPEMISMATCH;
  std::string value;
  if (UA_StatusCode status = opcua_plc_form(core_.variables().row(v.row).type, in->value, value); status) return status;
  try {
    core_.force(v.row, value);
  } catch (const host_error&) {
    return UA_STATUSCODE_BADRESOURCEUNAVAILABLE;  // the trace has no room for it; nothing changed
  }
  return UA_STATUSCODE_GOOD;  // reads answer it from the force list until a trace shows it
}

UA_StatusCode opcua_server::release(const void* session, const UA_Variant* name) {
  if (!may_write(session)) return UA_STATUSCODE_BADUSERACCESSDENIED;
  if (!UA_Variant_hasScalarType(name, &UA_TYPES[UA_TYPES_STRING])) return UA_STATUSCODE_BADTYPEMISMATCH;
  uint32_t row;
  try {
    row = core_.variables().resolve(view(*static_cast<const UA_String*>(name->data))).index;
  } catch (const host_error&) {
    return UA_STATUSCODE_BADNOMATCH;
  }
  if (!variables_[row].writable) return UA_STATUSCODE_BADNOTWRITABLE;
  core_.release(row);
  core_.wait_shown(shown_limit);
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode opcua_server::release_all(const void* session) {
  if (!may_write(session)) return UA_STATUSCODE_BADUSERACCESSDENIED;
  for (const auto& [row, value] : core_.forced())
    if (variables_[row].writable) core_.release(row);
  core_.wait_shown(shown_limit);
  return UA_STATUSCODE_GOOD;
}
