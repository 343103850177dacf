#include "log_line.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace {

constexpr const char* level_names[log_follower::levels] = {"error", "warning", "info", "debug"};

}  // namespace

const char* log_level_name(uint8_t level) { return level < log_follower::levels ? level_names[level] : "?"; }

std::optional<uint8_t> log_level_from_name(std::string_view name) {
  for (uint8_t level = 0; level < log_follower::levels; ++level)
    if (name == level_names[level] || name == std::string_view(&"0123"[level], 1)) return level;
  return std::nullopt;
}

std::string format_log_line(uint8_t level, uint32_t tick, int64_t sec, int32_t nsec, std::string_view text) {
  std::tm local = fmt::localtime(static_cast<std::time_t>(sec));
  std::string line =
      fmt::format("{} tick {} {:%H:%M:%S}.{:03} {}", log_level_name(level), tick, local, nsec / 1000000, text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

std::string format_log_line(const log_event& e) { return format_log_line(e.level, e.tick, e.sec, e.nsec, e.text); }
