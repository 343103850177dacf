// A service that runs beside the PLC inside `plc-host run` (a web view, a
// Modbus server): started once the PLC runs, stopped before it stops.
#pragma once

class host_core;

struct host_service {
  virtual ~host_service() = default;
  // The PLC is running; the service may subscribe, select and force. Throws
  // host_error when it cannot start (the run then stops with that message).
  virtual void start(host_core& core) = 0;
  // Ends the service's threads; the core is still running.
  virtual void stop() = 0;
};
