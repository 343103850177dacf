#include "log_follower.h"

namespace {

constexpr uint32_t first_read_capacity = 256;

}  // namespace

std::vector<log_event> log_follower::poll() {
  std::vector<log_event> events;
  for (uint8_t level = 0; level < levels; ++level) {
    uint32_t count = api_.get_log_count(level);
    if (count < next_[level]) next_[level] = 0;  // the logs were reset
    while (next_[level] < count) {
      log_event e{level, next_[level], 0, 0, 0, std::string(first_read_capacity, '\0')};
      uint32_t size =
          api_.get_log_message(level, e.index, e.text.data(), first_read_capacity, &e.tick, &e.sec, &e.nsec);
      if (size > first_read_capacity) {
        e.text.resize(size);
        size = api_.get_log_message(level, e.index, e.text.data(), size, &e.tick, &e.sec, &e.nsec);
      }
      if (size == 0 && e.tick == 0 && e.sec == 0) {
        // Not written yet, or overwritten: ask again next time, give up later.
        if (++misses_[level] < polls_before_lost) break;
        ++lost_;
      } else {
        while (size > 0 && e.text[size - 1] == '\0') --size;  // texts logged with their terminator
        e.text.resize(size);
        events.push_back(std::move(e));
      }
      misses_[level] = 0;
      ++next_[level];
    }
  }
  return events;
}
