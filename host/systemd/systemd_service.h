// plc-host as a systemd service (Type=notify): tells the service manager
// READY=1 once the first cycle has run, STATUS= with the cycle statistics,
// WATCHDOG=1 while cycles advance (a held cycle stops the pings, and the
// watchdog restarts the service), STOPPING=1 at the stop; the PLC's log
// lines go to standard error, with the journal's priority prefixes when
// that is the journal's stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "host_service.h"

struct systemd_settings {
  // The service manager's watchdog period; zero: no watchdog. The pings go
  // at half of it, so it must exceed two cycle periods.
  std::chrono::microseconds watchdog{0};
  // How often STATUS= tells the cycle statistics.
  std::chrono::milliseconds status_interval{5000};
  // Standard error is the journal's stream: each line starts with <PRIORITY>.
  bool journal = false;
};

// The settings the service manager gives through the environment
// (NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, JOURNAL_STREAM); nullopt
// when plc-host was not started by one that waits for READY=1, and always
// where there is no systemd (Windows).
std::optional<systemd_settings> systemd_settings_from_environment();

// Null where there is no systemd (Windows).
std::unique_ptr<host_service> make_systemd_service(const systemd_settings& settings);
