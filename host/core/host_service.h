// A service that runs beside the PLC (the web view, the Modbus server):
// prepared before the PLC starts, started once it runs, stopped before it
// stops. Each is a library in a folder of its own: a settings struct and a
// factory, make_NAME_service(settings), which a build without the service
// stubs to throw. plc-host's cli/ reads the options into the settings and
// gives run and serve the factory (service_options.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

class host_core;

// Whether a listening address is reachable from this machine only (127/8,
// ::1, localhost); any other, the wildcard addresses above all, is open to
// the network, and the service says so when it starts.
inline bool is_loopback_address(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address == "localhost";
}

// What a service's start line says of client writes: "refused", or "to"
// and the names and globs that may be written, as given.
inline std::string writes_text(const std::vector<std::string>& writable) {
  if (writable.empty()) return "refused";
  std::string text = "to";
  for (const std::string& name : writable) text += " " + name;
  return text;
}

struct host_service {
  virtual ~host_service() = default;
  // The PLC does not run yet: takes what can fail on the user's input (its
  // port, files, names), so that such a failure starts nothing and leaves
  // the retain files as they were. May select and force. Throws host_error.
  virtual void prepare(host_core& core) = 0;
  // The PLC is running; the service may subscribe, select and force. Throws
  // host_error when it cannot start (the run then stops with that message).
  virtual void start(host_core& core) = 0;
  // Ends the service's threads; the core is still running, or never started.
  virtual void stop() = 0;
};
