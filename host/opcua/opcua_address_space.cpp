// The address space: Objects/PLC, a folder per level of the variables'
// paths, each variable with its Forced, ForcedValue and Retained
// properties, Objects/PLC/Diagnostics, and the methods Release and
// ReleaseAll on Objects/PLC.
#include <fmt/format.h>

#include "host_error.h"
#include "opcua_server.h"
#include "opcua_values.h"

namespace {

// The namespace index of every node id and browse name made here. The ids are strings built from
// paths, so a node keeps its id from run to run as long as its path stays the same.
constexpr UA_UInt16 ns = 1;
constexpr const char* plc_folder = "PLC";
constexpr const char* diagnostics_folder = "PLC/Diagnostics";

// One row of the diagnostics table. The duration flag decides two things that must agree: the data
// type the node declares and whether read_diagnostic answers with a double or a whole number.
struct diagnostic_item {
  const char* name;
  int value_type;  // in UA_TYPES
  bool duration;
  const char* description;
};

}  // namespace

// The items in the order of diagnostic_items; the log levels last.
enum diagnostic_number { state, tick, cycles, overruns, lateness_mean, lateness_max, execution_max, first_log };
// An item's index here is its diagnostic_number, and read_diagnostic switches on that number, so a
// new row and its enumerator go in at the same position.
const diagnostic_item diagnostic_items[] = {
    {"State", UA_TYPES_STRING, false, "running or stopped"},
    {"Tick", UA_TYPES_UINT32, false, "tick of the latest trace"},
    {"Cycles", UA_TYPES_UINT32, false, "cycles since the start"},
    {"Overruns", UA_TYPES_UINT32, false, "cycles that started after the next was due"},
    {"LatenessMean", UA_TYPES_DOUBLE, true, "mean wake-up lateness, ms"},
    {"LatenessMax", UA_TYPES_DOUBLE, true, "largest wake-up lateness, ms"},
    {"ExecutionMax", UA_TYPES_DOUBLE, true, "longest cycle execution, ms"},
    {"LogError", UA_TYPES_STRING, false, "newest message of log level 0 (error)"},
    {"LogWarning", UA_TYPES_STRING, false, "newest message of log level 1 (warning)"},
    {"LogInfo", UA_TYPES_STRING, false, "newest message of log level 2 (info)"},
    {"LogDebug", UA_TYPES_STRING, false, "newest message of log level 3 (debug)"},
};
constexpr int diagnostic_count = sizeof diagnostic_items / sizeof diagnostic_items[0];
// Catches a missing or extra row, not two rows swapped: first_log is 7, and the 11 rows leave 4
// for the log levels.
static_assert(diagnostic_count == first_log + log_follower::levels);

namespace {

// The first node that cannot be added ends the whole setup with an exception; nodes added before
// it are not taken back here.
void check(UA_StatusCode status, const std::string& what) {
  if (status != UA_STATUSCODE_GOOD)
    throw host_error(fmt::format("opcua: cannot add {}: {}", what, UA_StatusCode_name(status)));
}

// Allocates a copy of the string, unlike UA_LOCALIZEDTEXT, which merely points at its argument.
// The result has to be cleared, which owned_attributes does.
UA_LocalizedText text(const std::string& s) { return UA_LOCALIZEDTEXT_ALLOC("", s.c_str()); }

// Frees the allocated texts and any value in the attributes at the end of the scope, also when
// check throws. The server makes its own copy while adding the node, so nothing is needed
// afterwards.
struct owned_attributes {
  UA_VariableAttributes attr = UA_VariableAttributes_default;
  ~owned_attributes() { UA_VariableAttributes_clear(&attr); }
};

// The UA_String borrows the bytes of the local string; the scalar copy gives the variant its own,
// which outlive this call.
UA_StatusCode set_text(UA_Variant& out, std::string text) {
  UA_String s{text.size(), reinterpret_cast<UA_Byte*>(text.data())};
  return UA_Variant_setScalarCopy(&out, &s, &UA_TYPES[UA_TYPES_STRING]);
}

// For "a.b.c" this gives "c"; a path without a dot comes back whole.
std::string last_part(const std::string& path) {
  size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

}  // namespace

// The plain functions the C library calls back. Each finds its C++ object through the node context
// given when the node was added and passes the call on. The casts are unchecked, so the context
// must have the type the callback expects: a variable for values and properties, a diagnostic for
// diagnostics, a node_context for methods.
struct opcua_callbacks {
  static opcua_server::variable& variable_of(void* context) { return *static_cast<opcua_server::variable*>(context); }

  static UA_StatusCode read_value(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean,
                                  const UA_NumericRange* range, UA_DataValue* out) {
    // Every value is declared a scalar, so there are no elements for an index range to pick.
    if (range) return UA_STATUSCODE_BADINDEXRANGEINVALID;
    opcua_server::variable& v = variable_of(context);
    return v.server->read_value(v, out);
  }
  static UA_StatusCode write_value(UA_Server*, const UA_NodeId*, void* session, const UA_NodeId*, void* context,
                                   const UA_NumericRange* range, const UA_DataValue* in) {
    if (range) return UA_STATUSCODE_BADINDEXRANGEINVALID;
    // The session goes along with the value, so that write_value knows which client is writing.
    opcua_server::variable& v = variable_of(context);
    return v.server->write_value(v, session, in);
  }
  static UA_StatusCode read_forced(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean,
                                   const UA_NumericRange*, UA_DataValue* out) {
    opcua_server::variable& v = variable_of(context);
    // The flag picks the property: false answers Forced, true answers ForcedValue.
    return v.server->read_forced(v, false, out);
  }
  static UA_StatusCode read_forced_value(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context,
                                         UA_Boolean, const UA_NumericRange*, UA_DataValue* out) {
    opcua_server::variable& v = variable_of(context);
    return v.server->read_forced(v, true, out);
  }
  static UA_StatusCode read_diagnostic(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, UA_Boolean,
                                       const UA_NumericRange*, UA_DataValue* out) {
    auto* d = static_cast<opcua_server::diagnostic*>(context);
    return d->server->read_diagnostic(d->item, out);
  }
  static UA_StatusCode release(UA_Server*, const UA_NodeId*, void* session, const UA_NodeId*, void* context,
                               const UA_NodeId*, void*, size_t inputs, const UA_Variant* input, size_t, UA_Variant*) {
    // Checked before release gets the bare pointer, which carries no count.
    if (inputs != 1) return UA_STATUSCODE_BADARGUMENTSMISSING;
    return static_cast<opcua_server::node_context*>(context)->server->release(session, input);
  }
  static UA_StatusCode release_all(UA_Server*, const UA_NodeId*, void* session, const UA_NodeId*, void* context,
                                   const UA_NodeId*, void*, size_t, const UA_Variant*, size_t, UA_Variant*) {
    // The context is the one of the method node, set in add_methods, not the one of the object the
    // method is called on.
    return static_cast<opcua_server::node_context*>(context)->server->release_all(session);
  }
};

void opcua_server::add_address_space() {
  // Comes first, since the variables, the diagnostics and the methods all hang below the PLC
  // folder.
  add_folder_tree();
  const std::vector<plc_variable>& rows = core_.variables().rows();
  variables_.reserve(rows.size());  // never reallocated: node contexts point into it
  for (const plc_variable& row : rows) {
    // One matching pattern is enough to make a row writable; without patterns every variable is
    // read-only.
    bool writable = false;
    for (const std::string& pattern : settings_.writable)
      for (const plc_variable* match : core_.variables().match(pattern)) writable |= match->index == row.index;
    variables_.emplace_back(this, row.index, writable);
  }
  for (variable& v : variables_) add_variable(v);
  add_diagnostics();
  add_methods();
}

void opcua_server::add_folder_tree() {
  UA_ObjectAttributes attr = UA_ObjectAttributes_default;
  // The text borrows the constant, so these attributes need no clearing.
  attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(plc_folder));
  attr.description = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>("the PLC's variables by path"));
  check(UA_Server_addObjectNode(server_, UA_NODEID_STRING(ns, const_cast<char*>(plc_folder)), NS0(OBJECTSFOLDER),
                                NS0(ORGANIZES), UA_QUALIFIEDNAME(ns, const_cast<char*>(plc_folder)), NS0(FOLDERTYPE),
                                attr, nullptr, nullptr),
        "the PLC folder");
}

// The folder of a path's prefix, made on first use.
UA_NodeId opcua_server::folder_for(const std::string& prefix) {
  // The empty prefix ends the recursion at the PLC folder, which add_folder_tree has already made
  // and which is not kept in folders_.
  if (prefix.empty()) return UA_NODEID_STRING(ns, const_cast<char*>(plc_folder));
  auto found = folders_.find(prefix);
  if (found == folders_.end()) {
    size_t dot = prefix.rfind('.');
    // Parents are made before their children: for "a.b" this call first makes "a", which in turn
    // asks for "" and gets the PLC folder.
    UA_NodeId parent = folder_for(dot == std::string::npos ? "" : prefix.substr(0, dot));
    std::string name = last_part(prefix);
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), name.data());
    check(UA_Server_addObjectNode(server_, UA_NODEID_STRING(ns, const_cast<char*>(prefix.c_str())), parent,
                                  NS0(ORGANIZES), UA_QUALIFIEDNAME(ns, name.data()), NS0(FOLDERTYPE), attr, nullptr,
                                  nullptr),
          prefix);
    // Entered after the node was added, so the set never names a folder the server refused.
    found = folders_.insert(prefix).first;
  }
  // The set's strings stay where they are: the id may be kept.
  return UA_NODEID_STRING(ns, const_cast<char*>(found->c_str()));
}

// Adds one variable below the folder of its path: "a.b.x" becomes the node x in folder "a.b", with
// the full path as its id. The variable itself is the node's context, so it must stay at its
// address as long as the server may call back.
void opcua_server::add_variable(variable& v) {
  const plc_variable& row = core_.variables().row(v.row);
  size_t dot = row.path.rfind('.');
  UA_NodeId parent = folder_for(dot == std::string::npos ? "" : row.path.substr(0, dot));
  std::string name = last_part(row.path);
  owned_attributes a;
  a.attr.displayName = text(name);
  a.attr.description = text(iec_type_name(row.type));
  a.attr.dataType = opcua_data_type_id(row.type);
  a.attr.valueRank = UA_VALUERANK_SCALAR;
  // The write bit comes from the patterns evaluated at setup and is the same for all users.
  a.attr.accessLevel = UA_ACCESSLEVELMASK_READ | (v.writable ? UA_ACCESSLEVELMASK_WRITE : 0);
  a.attr.userAccessLevel = a.attr.accessLevel;
  // Tells clients the shortest interval, in milliseconds, at which sampling the value is offered.
  a.attr.minimumSamplingInterval = cycle_ms_;
  // The node stores no value: each read and write goes through these callbacks to the variable in
  // the context.
  UA_DataSource source{opcua_callbacks::read_value, opcua_callbacks::write_value};
  UA_NodeId id = UA_NODEID_STRING(ns, const_cast<char*>(row.path.c_str()));
  check(UA_Server_addDataSourceVariableNode(server_, id, parent, NS0(ORGANIZES), UA_QUALIFIEDNAME(ns, name.data()),
                                            NS0(BASEDATAVARIABLETYPE), a.attr, source, &v, nullptr),
        row.path);
  // The id still borrows the row's path, which is enough for it to serve as the parent of the
  // properties.
  add_properties(v, id);
}

// Forced and ForcedValue change while the server runs and are therefore read through callbacks.
// Retained is fixed for a row, so its value is stored in the node once.
void opcua_server::add_properties(variable& v, const UA_NodeId& node) {
  const plc_variable& row = core_.variables().row(v.row);
  auto property = [&](const char* name, const UA_NodeId& type, const char* description) {
    owned_attributes a;
    a.attr.displayName = text(name);
    a.attr.description = text(description);
    a.attr.dataType = type;
    a.attr.valueRank = UA_VALUERANK_SCALAR;
    a.attr.accessLevel = a.attr.userAccessLevel = UA_ACCESSLEVELMASK_READ;
    return a;
  };
  auto add = [&](const char* name, owned_attributes& a, UA_DataSource source) {
    // The property's id is the path, "#" and the name, as in "a.b.x#Forced", which sets it apart
    // from the variable's own id.
    std::string id = row.path + "#" + name;
    check(UA_Server_addDataSourceVariableNode(server_, UA_NODEID_STRING(ns, id.data()), node, NS0(HASPROPERTY),
                                              UA_QUALIFIEDNAME(ns, const_cast<char*>(name)), NS0(PROPERTYTYPE), a.attr,
                                              source, &v, nullptr),
          id);
  };
  owned_attributes forced = property("Forced", NS0(BOOLEAN), "whether a force holds the value");
  // No write callback, in line with the read-only access level set above.
  add("Forced", forced, {opcua_callbacks::read_forced, nullptr});
  owned_attributes value =
      property("ForcedValue", opcua_data_type_id(row.type), "the forced value; empty when not forced");
  add("ForcedValue", value, {opcua_callbacks::read_forced_value, nullptr});

  owned_attributes retained = property("Retained", NS0(BOOLEAN), "whether the value survives a restart");
  UA_Boolean is_retained = row.retained;
  // The variant gets its own copy of the flag, freed together with the texts when the attributes
  // go out of scope.
  UA_Variant_setScalarCopy(&retained.attr.value, &is_retained, &UA_TYPES[UA_TYPES_BOOLEAN]);
  std::string id = row.path + "#Retained";
  check(UA_Server_addVariableNode(server_, UA_NODEID_STRING(ns, id.data()), node, NS0(HASPROPERTY),
                                  UA_QUALIFIEDNAME(ns, const_cast<char*>("Retained")), NS0(PROPERTYTYPE), retained.attr,
                                  nullptr, nullptr),
        id);
}

void opcua_server::add_diagnostics() {
  UA_ObjectAttributes folder = UA_ObjectAttributes_default;
  folder.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>("Diagnostics"));
  UA_NodeId folder_id = UA_NODEID_STRING(ns, const_cast<char*>(diagnostics_folder));
  check(UA_Server_addObjectNode(server_, folder_id, UA_NODEID_STRING(ns, const_cast<char*>(plc_folder)), NS0(ORGANIZES),
                                UA_QUALIFIEDNAME(ns, const_cast<char*>("Diagnostics")), NS0(FOLDERTYPE), folder,
                                nullptr, nullptr),
        "the diagnostics folder");
  // As with the variables, the contexts point into this vector: were it to grow while items are
  // added, the nodes already made would hold dangling pointers.
  diagnostics_.reserve(diagnostic_count);
  for (int item = 0; item < diagnostic_count; ++item) {
    const diagnostic_item& d = diagnostic_items[item];
    diagnostics_.emplace_back(this, item);
    owned_attributes a;
    a.attr.displayName = text(d.name);
    a.attr.description = text(d.description);
    // Duration is a subtype of Double in OPC UA, counted in milliseconds, so read_diagnostic may
    // answer with a plain double.
    a.attr.dataType = d.duration ? NS0(DURATION) : UA_TYPES[d.value_type].typeId;
    a.attr.valueRank = UA_VALUERANK_SCALAR;
    a.attr.accessLevel = a.attr.userAccessLevel = UA_ACCESSLEVELMASK_READ;
    a.attr.minimumSamplingInterval = cycle_ms_;
    // Gives ids such as "PLC/Diagnostics/Tick"; the slashes keep them apart from folder ids, whose
    // levels are separated by dots.
    std::string id = std::string(diagnostics_folder) + "/" + d.name;
    check(UA_Server_addDataSourceVariableNode(
              server_, UA_NODEID_STRING(ns, id.data()), folder_id, NS0(HASCOMPONENT),
              UA_QUALIFIEDNAME(ns, const_cast<char*>(d.name)), NS0(BASEDATAVARIABLETYPE), a.attr,
              {opcua_callbacks::read_diagnostic, nullptr}, &diagnostics_.back(), nullptr),
          id);
  }
}

void opcua_server::add_methods() {
  // Describes the one argument of Release. It sits on the stack and points at constants; the
  // server copies it while adding the method.
  UA_Argument name;
  UA_Argument_init(&name);
  name.name = UA_STRING(const_cast<char*>("Name"));
  name.description =
      UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>("the variable's path or a unique suffix"));
  name.dataType = UA_TYPES[UA_TYPES_STRING].typeId;
  name.valueRank = UA_VALUERANK_SCALAR;
  UA_NodeId plc = UA_NODEID_STRING(ns, const_cast<char*>(plc_folder));
  auto add = [&](const char* method, const char* description, UA_MethodCallback callback, size_t inputs) {
    UA_MethodAttributes attr = UA_MethodAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(method));
    attr.description = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(description));
    attr.executable = attr.userExecutable = true;
    std::string id = std::string(plc_folder) + "/" + method;
    // The argument is passed for both methods, but a count of 0 keeps it out of ReleaseAll. The
    // shared context methods_ leads the callbacks back to this server.
    check(UA_Server_addMethodNode(server_, UA_NODEID_STRING(ns, id.data()), plc, NS0(HASCOMPONENT),
                                  UA_QUALIFIEDNAME(ns, const_cast<char*>(method)), attr, callback, inputs, &name, 0,
                                  nullptr, &methods_, nullptr),
          id);
  };
  add("Release", "releases the force of a writable variable", opcua_callbacks::release, 1);
  add("ReleaseAll", "releases the forces of every writable variable", opcua_callbacks::release_all, 0);
}

// Answers a diagnostic node by its number. The log texts, the state and the tick return early;
// what is left comes from the cycle statistics.
UA_StatusCode opcua_server::read_diagnostic(int item, UA_DataValue* out) const {
  out->hasValue = true;
  if (item >= first_log) {
    // The log items follow one another by level, so item 7 reads entry 0 and item 10 reads entry
    // 3.
    const log_event& e = newest_log_[item - first_log];
    // An event with both time fields zero carries no time, and the value then goes out without a
    // source timestamp.
    if (e.sec || e.nsec) {
      // UA_DateTime counts in steps of 100 ns: 250,000,000 ns become 2,500,000 steps on top of the
      // whole seconds.
      out->sourceTimestamp = UA_DateTime_fromUnixTime(e.sec) + e.nsec / 100;
      out->hasSourceTimestamp = true;
    }
    return set_text(out->value, latin1_to_utf8(e.text));
  }
  if (item == state) return set_text(out->value, core_.running() ? "running" : "stopped");
  if (item == tick) {
    // Held in a local so that the test and the read use the same trace; before the first trace the
    // tick reads as 0.
    trace_ptr trace = core_.latest_trace();
    UA_UInt32 number = trace ? trace->tick : 0;
    return UA_Variant_setScalarCopy(&out->value, &number, &UA_TYPES[UA_TYPES_UINT32]);
  }
  // Reading the statistics writes to the counter the cycle updates them
  // under (a read-modify-write): only their own items pay for that.
  PLC_CycleStats stats = core_.cycle_stats();
  // The switch fills one of these two, and the table's duration flag then picks which to send. An
  // item whose flag did not fit its case would read as 0.
  UA_UInt32 number = 0;
  double ms = 0;
  switch (item) {
    case cycles: number = stats.cycles; break;
    case overruns: number = stats.overruns; break;
    // The statistics are in nanoseconds and the nodes in milliseconds: 1,500,000 ns read as 1.5.
    // Dividing by the floating-point 1e6 keeps the fraction.
    case lateness_mean: ms = stats.latency_mean_ns / 1e6; break;
    case lateness_max: ms = stats.latency_max_ns / 1e6; break;
    case execution_max: ms = stats.exec_max_ns / 1e6; break;
  }
  if (diagnostic_items[item].duration) return UA_Variant_setScalarCopy(&out->value, &ms, &UA_TYPES[UA_TYPES_DOUBLE]);
  return UA_Variant_setScalarCopy(&out->value, &number, &UA_TYPES[UA_TYPES_UINT32]);
}
