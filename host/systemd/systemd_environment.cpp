#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "systemd_service.h"

namespace {

// JOURNAL_STREAM names the journal's stream as DEVICE:INODE; it counts only
// while standard error is still that stream (not redirected by a child's
// shell, say).
bool stderr_is_journal_stream() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || fstat(2, &st) != 0) return false;
  return std::string(stream) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

std::optional<systemd_settings> systemd_settings_from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return std::nullopt;
  systemd_settings settings;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) settings.watchdog = std::chrono::microseconds(usec);
  settings.journal = stderr_is_journal_stream();
  return settings;
}
