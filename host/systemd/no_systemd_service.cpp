// Windows has no systemd: plc-host never runs as its service there.
#include "systemd_service.h"

std::optional<systemd_settings> systemd_settings_from_environment() { return std::nullopt; }

std::unique_ptr<host_service> make_systemd_service(const systemd_settings&) { return nullptr; }
