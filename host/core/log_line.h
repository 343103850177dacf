// A PLC log message as one line of text, the same wherever it is shown (the
// piped run, the live view, ctl logs, the journal):
//   LEVEL tick N HH:MM:SS.mmm TEXT
// with the level by name and the wall-clock time of day in local time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log_follower.h"

// error, warning, info, debug; "?" past them.
const char* log_level_name(uint8_t level);
// The level of a name as above, or of its number 0 to 3.
std::optional<uint8_t> log_level_from_name(std::string_view name);
// Newlines in the text become spaces: one message, one line.
std::string format_log_line(uint8_t level, uint32_t tick, int64_t sec, int32_t nsec, std::string_view text);
std::string format_log_line(const log_event& e);
