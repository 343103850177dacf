#include "host_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "host_error.h"
#include "host_os.h"
#include "python_server.h"
#include "state_lock.h"

namespace {

constexpr auto log_poll_interval = std::chrono::milliseconds(50);
constexpr size_t recent_log_count = 64;
constexpr auto retain_look_interval = std::chrono::seconds(1);

std::string checked_plc_id(const std::string& id) {
  if (id.empty()) return host_core::default_plc_id;
  bool hex = id.size() % 2 == 0 &&
             std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  if (!hex) throw setting_error("plc_id", id, "expected an even number of hexadecimal digits");
  return id;
}

// Beside the program (the build folder), else where an installation puts it.
std::string default_library_path() {
  std::filesystem::path folder = host_os::program_folder();
  std::filesystem::path beside = folder / host_os::library_file_name();
  std::filesystem::path installed = folder / PLC_HOST_INSTALLED_LIBRARY_DIR / host_os::library_file_name();
  // With an error code, exists() reports a failed look as false instead of throwing. When neither
  // file is there, the result is still the path beside the program.
  std::error_code ec;
  if (!std::filesystem::exists(beside, ec) && std::filesystem::exists(installed, ec)) return installed.string();
  return beside.string();
}

// The library keeps which retain file its start read and logs nothing of it;
// the host logs it with the PLC's messages, where retain_watch learns it.
void log_retain_restored(const plc_exports& api) {
  char text[PLC_RETAIN_TEXT_SIZE];
  int level = api.get_retain_restored(text, sizeof text);
  if (level > 0) api.log_message(static_cast<uint8_t>(level), text, static_cast<uint32_t>(std::strlen(text)));
}

std::string state_dir_for(const std::string& given) {
  return std::filesystem::absolute(given.empty() ? default_state_dir() : given).string();
}

bool retains_any(const variable_table& variables) {
  const auto& rows = variables.rows();
  return std::any_of(rows.begin(), rows.end(), [](const plc_variable& row) { return row.retained; });
}

}  // namespace

std::string default_state_dir() { return (std::filesystem::path(host_os::user_state_folder()) / "plc-host").string(); }

std::pair<uint32_t, std::string> parse_assignment(const variable_table& table, std::string_view assignment) {
  // The first '=' splits, so a value may hold more of them: S='a=b' gives the name S and the value
  // 'a=b'. An empty side is refused: in "X=" the sign is at 1 and the size is 2.
  size_t eq = assignment.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == assignment.size())
    throw usage_error(fmt::format("{}: expected NAME=VALUE", assignment));
  std::string_view name = assignment.substr(0, eq);
  const plc_variable& row = table.resolve(name);
  return {row.index, parse_literal(row.type, assignment.substr(eq + 1), name)};
}

host_core::host_core(host_options options)
    : options_(std::move(options)),
      state_dir_(state_dir_for(options_.state_dir)),
      plc_id_(checked_plc_id(options_.plc_id)),
      library_(std::make_unique<plc_library>(options_.library_path.empty()
                                                 ? default_library_path()
                                                 : std::filesystem::absolute(options_.library_path).string())),
      variables_(variable_table::load(listing_path_for(library_->path()))),
      retain_(retains_any(variables_), state_dir_) {
  if (options_.rt_priority < 0 || options_.rt_priority > 99)
    throw setting_error("rt_priority", std::to_string(options_.rt_priority),
                        "expected 1 to 99, or 0 for normal priority");
  if (!options_.python_init.empty()) options_.python_init = std::filesystem::absolute(options_.python_init).string();
}

// The threads must be joined before their members go: destroying a joinable std::thread ends the
// process.
host_core::~host_core() { stop(); }

void host_core::prepare() {
  if (prepared_) return;
  std::error_code ec;
  std::filesystem::create_directories(state_dir_, ec);
  if (!std::filesystem::is_directory(state_dir_)) throw host_error("cannot create the state folder " + state_dir_);
  if (!lock_) lock_ = std::make_unique<state_lock>(state_dir_);
  std::filesystem::current_path(state_dir_, ec);
  if (ec) throw host_error("cannot enter the state folder " + state_dir_ + ": " + ec.message());
  auto python = std::make_unique<python_server>(library_->api(), options_.python);
  python->start(options_.python_init, options_.stop_requested);
  python_missing_ = has_python_blocks(variables_) ? python->missing() : "";
  python_ = std::move(python);
  prepared_ = true;
}

void host_core::start() {
  if (running_) return;
  prepare();
  if (options_.rt_priority > 0) host_os::set_environment("PLC_RT_PRIORITY", std::to_string(options_.rt_priority));
  if (options_.rt_allow_cpu_idle) host_os::set_environment("PLC_CPU_DMA_LATENCY", "off");
  const plc_exports& api = library_->api();
  *api.PLC_ID = plc_id_.data();
  static char program_name[] = "plc-host";
  char* argv[] = {program_name, nullptr};
  retain_.begin(std::chrono::steady_clock::now());
  if (api.start(1, argv) != 0) {
    stop();
    throw host_error("startPLC failed");
  }
  log_retain_restored(api);
  running_ = true;
  stopping_ = false;
  plc_stopped_ = false;
  {
    std::lock_guard lock(state_mu_);
    shown_generation_ = 0;  // no trace of this run has shown anything yet
  }
  reader_ = std::thread(&host_core::read_traces, this, apply_debug_state());
  log_follower_ = std::make_unique<log_follower>(api);
  take_logs(*log_follower_);  // what the start logged (the retain restore) is known when start returns
  log_thread_ = std::thread(&host_core::follow_logs, this);
  python_->serve();
}

void host_core::stop() {
  prepared_ = false;
  if (!running_.exchange(false)) {
    if (python_) python_->join();  // prepared only: its Python server never served
    return;
  }
  {
    std::lock_guard lock(state_mu_);  // a waiter is either before its look at running_ or waiting
  }
  applied_cv_.notify_all();
  shown_cv_.notify_all();
  stopping_ = true;
  library_->api().stop();
  plc_stopped_ = true;
  if (python_) python_->join();
  if (reader_.joinable()) reader_.join();
  if (log_thread_.joinable()) log_thread_.join();
  retain_.check(std::chrono::steady_clock::now());  // the stop's save
  traces_.close_all();
  logs_.close_all();
}

void host_core::check_fits(const std::set<uint32_t>& rows) const {
  size_t bytes = 0;
  for (uint32_t row : rows) bytes += iec_type_size(variables_.row(row).type);
  if (bytes > PLC_TRACE_BUFFER_SIZE)
    throw usage_error(
        fmt::format("too many variables for one trace: {} bytes, the trace holds {}", bytes, PLC_TRACE_BUFFER_SIZE));
}

void host_core::select(const std::vector<uint32_t>& rows) {
  {
    std::lock_guard lock(state_mu_);
    // The check runs on a copy, so a refused selection leaves selected_ as it was. The lock ends
    // before mark_changed(), which takes the same non-recursive mutex.
    std::set<uint32_t> wanted = selected_;
    wanted.insert(rows.begin(), rows.end());
    check_fits(wanted);
    selected_ = std::move(wanted);
  }
  mark_changed();
}

uint64_t host_core::force(uint32_t row, const std::string& value) {
  if (value.size() != iec_type_size(variables_.row(row).type))
    throw host_error(fmt::format("{}: a forced value must be {} bytes", variables_.row(row).path,
                                 iec_type_size(variables_.row(row).type)));
  uint64_t number;
  {
    std::lock_guard lock(state_mu_);
    std::set<uint32_t> wanted = selected_;
    wanted.insert(row);
    check_fits(wanted);
    selected_ = std::move(wanted);
    forced_[row] = value;
    number = force_numbers_[row] = ++forces_made_;
    // Every generation after the one wanted now is applied with this force.
    force_shown_at_[row] = wanted_generation_ + 1;
  }
  mark_changed();
  return number;
}

void host_core::release(uint32_t row) {
  {
    std::lock_guard lock(state_mu_);
    forced_.erase(row);
    force_numbers_.erase(row);
    force_shown_at_.erase(row);
  }
  mark_changed();
}

void host_core::release_if(uint32_t row, uint64_t force_number) {
  {
    std::lock_guard lock(state_mu_);
    auto it = force_numbers_.find(row);
    if (it == force_numbers_.end() || it->second != force_number) return;
    forced_.erase(row);
    force_numbers_.erase(it);
    force_shown_at_.erase(row);
  }
  mark_changed();
}

void host_core::release_all() {
  {
    std::lock_guard lock(state_mu_);
    forced_.clear();
    force_numbers_.clear();
    force_shown_at_.clear();
  }
  mark_changed();
}

std::map<uint32_t, std::string> host_core::forced() const {
  std::lock_guard lock(state_mu_);
  return forced_;
}

void host_core::mark_changed() {
  {
    // The generation rises before the flag is set. The other way round, the reader could clear the
    // flag and apply the old number, and wait_applied() would see no match until another change.
    std::lock_guard lock(state_mu_);
    ++wanted_generation_;
  }
  changed_.store(true);
}

bool host_core::wait_applied(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_mu_);
  // Compares with the newest generation at each look, so a change made meanwhile prolongs the
  // wait. A stopped PLC also ends it with true.
  return applied_cv_.wait_for(lock, limit, [&] { return applied_generation_ == wanted_generation_ || !running_; });
}

bool host_core::wait_shown(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_mu_);
  // Fixed at the call, so later changes by others do not prolong this wait.
  const uint64_t wanted = wanted_generation_;
  return shown_cv_.wait_for(lock, limit, [&] { return shown_generation_ >= wanted || !running_; }) && running_;
}

// Called before the reader runs, or by the reader while it holds a trace.
host_core::applied_state host_core::apply_debug_state() {
  // Cleared before the state is read: a change that comes later sets the flag again and is applied
  // with a following trace. Cleared afterwards, such a change could be lost.
  changed_.store(false);
  std::unique_lock lock(state_mu_);
  const plc_exports& api = library_->api();
  api.suspend_debug(0);
  api.reset_debug_variables();  // clears every selection and force: all are registered again
  for (uint32_t row : selected_) {
    auto forced = forced_.find(row);
    // The library copies the value while the section is held; the string stays ours.
    api.register_debug_variable(row, forced == forced_.end() ? nullptr : forced->second.data());
  }
  api.resume_debug();
  // Taken under the same lock as the rows, so the number and the rows belong together. The rows
  // are returned in ascending order, as registered above.
  applied_generation_ = wanted_generation_;
  applied_state applied{{selected_.begin(), selected_.end()}, applied_generation_};
  lock.unlock();
  applied_cv_.notify_all();
  return applied;
}

trace_ptr host_core::make_trace(uint32_t tick, const uint8_t* buffer, uint32_t size,
                                const std::vector<uint32_t>& rows) {
  auto trace = std::make_shared<plc_trace>();
  trace->tick = tick;
  // The product is formed in integers: tick 3 at 20000000 ns gives 60000000, then 0.06. A null
  // pointer gives time 0.
  const uint64_t* period = library_->api().tick_period_ns;
  // One rounding only, so 0.02 s prints as 0.02.
  trace->time_s = period ? static_cast<double>(uint64_t{tick} * *period) / 1e9 : 0.0;
  if (!trace->decode(variables_, rows, buffer, size)) return nullptr;
  return trace;
}

void host_core::read_traces(applied_state state) {
  const plc_exports& api = library_->api();
  // Just below the cycle: a trace missed is one the reader did not hand back
  // before the next cycle, so the reader must not wait behind other work.
  if (options_.rt_priority > 1 && !host_os::set_thread_realtime(options_.rt_priority - 1))
    std::fprintf(stderr, "plc-host: the trace reader stays at normal priority (real-time refused)\n");
  // `state` is what the cycle traces with. A trace shows the generation the
  // trace before it was made with: its cycle began after that one was handed
  // back, so its program ran with that state. The first shows nothing.
  uint64_t shown_by_next = 0, noted = 0;
  std::vector<uint8_t> raw;
  for (;;) {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    if (api.get_debug_data(&tick, &size, &buffer) != 0) break;
    if (stopping_.load() && size == 0) {  // the empty trace handed over at stop
      api.free_debug_data();
      break;
    }
    // Hand the buffer back quickly: the cycle makes no trace while we hold it.
    raw.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
    // Must come before the state is replaced below. If generation 5 is applied while trace A is
    // held, the next trace B still reports 4 and the one after it, C, reports 5.
    const uint64_t shown = std::exchange(shown_by_next, state.generation);
    std::vector<uint32_t> made_with;  // set when the selection changes under this trace
    // Read once, because the flag may be set again before the rows for decoding are chosen below.
    bool changing = changed_.load();
    if (changing) {
      made_with = std::move(state.rows);
      state = apply_debug_state();
    }
    api.free_debug_data();
    trace_ptr trace = make_trace(tick, raw.data(), size, changing ? made_with : state.rows);
    if (!trace) {
      // The generation this trace would have reported is not lost: the next decoded trace reports
      // the same or a later one.
      traces_rejected_.fetch_add(1);
      continue;
    }
    traces_received_.fetch_add(1);
    {
      std::lock_guard lock(latest_mu_);
      latest_ = trace;
    }
    if (shown != noted) note_shown(noted = shown);  // once latest_trace() returns the trace
    traces_.publish(trace);
  }
}

void host_core::note_shown(uint64_t generation) {
  {
    std::lock_guard lock(state_mu_);
    shown_generation_ = std::max(shown_generation_, generation);
  }
  shown_cv_.notify_all();
}

void host_core::follow_logs() {
  auto looked = std::chrono::steady_clock::now();
  for (bool last = false; !last;) {
    last = plc_stopped_.load();  // one more poll after the stop catches the last cycle's messages
    take_logs(*log_follower_);
    if (auto now = std::chrono::steady_clock::now(); now - looked >= retain_look_interval) {
      looked = now;
      if (std::optional<std::string> warning = retain_.check(now))
        library_->api().log_message(1, warning->data(), static_cast<uint32_t>(warning->size()));
    }
    if (!last) std::this_thread::sleep_for(log_poll_interval);
  }
}

void host_core::report(uint8_t level, const std::string& line) {
  if (reports_to_log_.load()) {
    library_->api().log_message(level, line.data(), static_cast<uint32_t>(line.size()));
    return;
  }
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

void host_core::take_logs(log_follower& follower) {
  for (log_event& e : follower.poll()) {
    messages_logged_.fetch_add(1);
    retain_.note(e);
    std::lock_guard lock(recent_mu_);
    recent_.push_back(e);
    if (recent_.size() > recent_log_count) recent_.pop_front();
    logs_.publish(e);
  }
}

std::shared_ptr<trace_queue> host_core::subscribe_traces(size_t capacity) { return traces_.subscribe(capacity); }

trace_ptr host_core::latest_trace() const {
  std::lock_guard lock(latest_mu_);
  return latest_;
}

// The shown generation is read before the latest trace: the reader stores a
// trace before it notes what the trace shows, so the trace read is the one
// that showed it, or a newer one.
trace_ptr host_core::current_trace() const {
  std::map<uint32_t, std::string> unshown;
  {
    std::lock_guard lock(state_mu_);
    for (const auto& [row, generation] : force_shown_at_)
      if (generation > shown_generation_) unshown.emplace(row, forced_.at(row));
  }
  trace_ptr latest = latest_trace();
  if (unshown.empty()) return latest;
  // Before the first trace the forces are all there is to show.
  if (!latest) latest = std::make_shared<const plc_trace>();
  return latest->with_values(variables_, unshown);
}

std::shared_ptr<log_queue> host_core::subscribe_logs(size_t capacity, bool with_recent) {
  std::lock_guard lock(recent_mu_);  // the log thread publishes under it
  auto queue = logs_.subscribe(capacity);
  if (with_recent)
    for (const log_event& e : recent_) queue->offer(e);
  return queue;
}

std::vector<log_event> host_core::recent_logs() const {
  std::lock_guard lock(recent_mu_);
  return {recent_.begin(), recent_.end()};
}

PLC_CycleStats host_core::cycle_stats() const {
  PLC_CycleStats stats{};
  library_->api().get_cycle_stats(&stats);
  return stats;
}

uint64_t host_core::python_answered() const { return python_ ? python_->answered() : 0; }

bool host_core::python_left_running() const { return python_ && python_->left_running(); }
