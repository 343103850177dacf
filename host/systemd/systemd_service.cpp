#include "systemd_service.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "host_core.h"
#include "log_line.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the first cycle is looked for before READY=1.
constexpr milliseconds ready_poll{5};

std::string describe(const PLC_CycleStats& s) {
  return fmt::format("cycles {}, lateness mean {:.3f} ms max {:.3f} ms, execution max {:.3f} ms, overruns {}", s.cycles,
                     s.latency_mean_ns / 1e6, s.latency_max_ns / 1e6, s.exec_max_ns / 1e6, s.overruns);
}

// The journal's priorities of the log levels: error, warning, info, debug.
constexpr const char* journal_priority[log_follower::levels] = {"<3>", "<4>", "<6>", "<7>"};

class systemd_service final : public host_service {
 public:
  explicit systemd_service(const systemd_settings& settings) : settings_(settings) {}

  // Subscribed before the PLC starts, so the first cycle's messages are seen.
  void prepare(host_core& core) override { logs_ = core.subscribe_logs(); }
  void start(host_core& core) override {
    thread_ = std::thread([this, &core] { run(core); });
  }
  void stop() override {
    if (logs_) logs_->close();
    if (thread_.joinable()) thread_.join();
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
  }

 private:
  void run(host_core& core);
  // One line, so one journal entry, each.
  void print(const log_event& e) const {
    fmt::print(stderr, "{}{}\n", settings_.journal ? journal_priority[e.level] : "", format_log_line(e));
  }

  systemd_settings settings_;
  std::shared_ptr<log_queue> logs_;
  std::thread thread_;
};

// Until stop closes the log queue: READY=1 at the first cycle, then every
// half watchdog period WATCHDOG=1 if a cycle ended since the last look, and
// STATUS= at its interval; log lines in between.
void systemd_service::run(host_core& core) {
  const auto ping_every = std::chrono::duration_cast<milliseconds>(settings_.watchdog / 2);
  bool ready = false;
  steady::time_point next_ping = steady::time_point::max(), next_status = steady::time_point::max();
  uint32_t cycles_seen = 0;
  while (!logs_->closed()) {
    auto now = steady::now();
    PLC_CycleStats stats = core.cycle_stats();
    if (!ready && stats.cycles > 0) {
      ready = true;
      sd_notify(0, ("READY=1\nSTATUS=" + describe(stats)).c_str());
      next_status = now + settings_.status_interval;
      if (ping_every.count() > 0) next_ping = now + ping_every;
      cycles_seen = stats.cycles;
    }
    if (now >= next_ping) {
      if (stats.cycles != cycles_seen)
        sd_notify(0, "WATCHDOG=1");
      else
        sd_notify(0, fmt::format("STATUS=cycle held after {} cycles", stats.cycles).c_str());
      cycles_seen = stats.cycles;
      next_ping = now + ping_every;
    }
    if (now >= next_status) {
      sd_notify(0, ("STATUS=" + describe(stats)).c_str());
      next_status = now + settings_.status_interval;
    }
    auto until = ready ? std::min(next_ping, next_status) : now + ready_poll;
    for (auto left = until - steady::now(); left > steady::duration::zero(); left = until - steady::now()) {
      std::optional<log_event> event = logs_->next(std::chrono::ceil<milliseconds>(left));
      if (!event) break;
      print(*event);
    }
  }
}

}  // namespace

std::unique_ptr<host_service> make_systemd_service(const systemd_settings& settings) {
  return std::make_unique<systemd_service>(settings);
}
