#include "trace_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace {

double tick_seconds(const host_core& core) {
  const uint64_t* period = core.library().api().tick_period_ns;
  return period && *period ? static_cast<double>(*period) / 1e9 : 0.02;
}

}  // namespace

trace_history::trace_history(host_core& core)
    : capacity_(std::min(max_traces, static_cast<size_t>(kept_seconds / tick_seconds(core)) + 1)),
      span_s_(static_cast<double>(capacity_) * tick_seconds(core)),
      queue_(core.subscribe_traces(4096)),
      thread_([this] { follow(); }) {}

trace_history::~trace_history() {
  stopping_ = true;
  thread_.join();
}

void trace_history::follow() {
  while (!stopping_ && !queue_->closed()) {
    auto trace = queue_->next(std::chrono::milliseconds(100));
    if (!trace) continue;
    std::lock_guard lock(mu_);
    ring_.push_back(std::move(*trace));
    if (ring_.size() > capacity_) ring_.pop_front();
  }
}

std::vector<trace_ptr> trace_history::last(double seconds) const {
  std::lock_guard lock(mu_);
  if (ring_.empty()) return {};
  double from = ring_.back()->time_s - seconds;
  auto first = std::find_if(ring_.begin(), ring_.end(), [&](const trace_ptr& t) { return t->time_s > from; });
  return {first, ring_.end()};
}

std::string trace_csv(const std::vector<named_variable>& columns, const std::vector<trace_ptr>& traces) {
  std::string csv = "tick,time_s";
  for (const named_variable& c : columns) csv += "," + c.name;
  csv += "\n";
  for (const trace_ptr& t : traces) {
    csv += fmt::format("{},{}", t->tick, t->time_s);
    for (const named_variable& c : columns) {
      csv += ",";
      if (const uint8_t* v = t->value(c.row->index)) csv += format_plain(c.row->type, v);
    }
    csv += "\n";
  }
  return csv;
}
