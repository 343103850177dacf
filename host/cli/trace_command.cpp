// plc-host trace --csv FILE: one CSV row per trace received, under a header
// `tick,time_s,<NAME>...`, with the run's settings beside it in FILE.json.
// With --trigger it keeps the --pre traces before the condition first holds,
// that trace and the --post after it, then stops.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "command_options.h"
#include "commands.h"
#include "host_error.h"
#include "host_os.h"
#include "stop_signal.h"
#include "trace_csv.h"
#include "trigger.h"

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(100);
// Room for 65536 traces while the disk is slow. Once the queue is full new traces are dropped, and
// the CSV shows that as a gap in tick.
constexpr size_t trace_queue_capacity = 1 << 16;

struct trace_settings {
  plc_options plc;
  std::string csv;
  std::string trigger;
  size_t pre = 0, post = 0;
};

class csv_file {
 public:
  csv_file(const std::string& path, const std::vector<watched_variable>& columns) : out_(path), columns_(columns) {
    if (!out_) throw host_error("cannot write " + path);
    out_ << trace_csv_header(columns_);
  }

  // Counts the places where tick jumps, not the cycles lost: ticks 5, 6, 9 make one gap although
  // two are missing. The first row has no predecessor and is not checked. The unsigned sum wraps,
  // so tick 0 after 4294967295 is no gap.
  void write(const plc_trace& t) {
    out_ << trace_csv_row(t, columns_);
    if (rows_ > 0 && t.tick != last_tick_ + 1) ++gaps_;
    last_tick_ = t.tick;
    ++rows_;
  }

  // Closing flushes what is still buffered, and the stream keeps earlier errors, so this one check
  // also catches a write() that failed during the run.
  void close() {
    out_.close();
    if (!out_) throw host_error("writing the trace failed");
  }
  size_t rows() const { return rows_; }
  size_t gaps() const { return gaps_; }

 private:
  std::ofstream out_;
  // Not a copy: the vector given to the constructor must outlive this object.
  const std::vector<watched_variable>& columns_;
  size_t rows_ = 0, gaps_ = 0;
  uint32_t last_tick_ = 0;
};

// What the trace is of, for the plot and for whoever reads the CSV later.
void write_sidecar(const std::string& path, const host_core& core, const std::vector<watched_variable>& watched,
                   const trace_settings& s, const std::string& started, const csv_file& csv,
                   std::optional<uint32_t> trigger_tick) {
  using nlohmann::json;
  // A copy of the forces by row index. It is still filled after core.stop(), which does not
  // release them.
  std::map<uint32_t, std::string> forced = core.forced();
  auto literal = [&](uint32_t row, const std::string& bytes) {
    return format_literal(core.variables().row(row).type, reinterpret_cast<const uint8_t*>(bytes.data()));
  };
  json variables = json::array();
  for (const watched_variable& w : watched) {
    json v = {{"name", w.name}, {"path", w.row->path}, {"type", iec_type_name(w.row->type)}};
    auto f = forced.find(w.row->index);
    // JSON null marks a variable that is not forced, which keeps it distinct from one forced to
    // zero or FALSE.
    v["forced"] = f == forced.end() ? json(nullptr) : json(literal(f->first, f->second));
    variables.push_back(v);
  }
  json forces = json::array();
  for (const auto& [row, bytes] : forced)
    forces.push_back({{"name", core.variables().short_name(core.variables().row(row))},
                      {"path", core.variables().row(row).path},
                      {"value", literal(row, bytes)}});
  // The pointer is null when the library gives no period, and the sidecar then says null.
  // Otherwise 20000000 ns is written as 0.02.
  const uint64_t* period = core.library().api().tick_period_ns;
  json doc = {{"library", core.library().path()},
              {"plc_id", core.options().plc_id.empty() ? host_core::default_plc_id : core.options().plc_id},
              {"started", started},
              {"tick_period_s", period ? json(static_cast<double>(*period) / 1e9) : json(nullptr)},
              {"csv", std::filesystem::path(s.csv).filename().string()},
              {"variables", variables},
              {"forced", forces},
              {"rows", csv.rows()},
              {"gaps", csv.gaps()}};
  if (!s.trigger.empty())
    doc["trigger"] = {{"condition", s.trigger},
                      {"pre", s.pre},
                      {"post", s.post},
                      {"fired", trigger_tick.has_value()},
                      {"tick", trigger_tick ? json(*trigger_tick) : json(nullptr)}};
  std::ofstream out(path);
  out << doc.dump(2) << '\n';
  if (!out) throw host_error("cannot write " + path);
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

// Traces in, rows out: everything, or the window around the trigger.
class capture {
 public:
  capture(csv_file& csv, std::optional<trace_trigger> trigger, size_t pre, size_t post)
      : csv_(csv), trigger_(std::move(trigger)), pre_(pre), post_left_(post) {}

  // With pre 2 and post 1, ticks 1 to 3 pass through the ring, which ends up holding 2 and 3. If
  // the condition holds at tick 4, rows 2, 3 and 4 are written at once, then 5, and done() turns
  // true.
  void take(const trace_ptr& t) {
    // run_trace still drains the queue after the window is complete. Without this return those
    // traces would add rows and wrap the unsigned post_left_ below zero.
    if (done()) return;
    if (!trigger_) return csv_.write(*t);
    if (fired_) {
      csv_.write(*t);
      --post_left_;
      return;
    }
    // Asked for each trace until it fires, since an edge is judged against the trace before. After
    // that the condition is not looked at again, so a second edge does not restart the window.
    if (trigger_->holds(*t)) {
      fired_ = true;
      fired_tick_ = t->tick;
      pre_written_ = ring_.size();
      for (const trace_ptr& before : ring_) csv_.write(*before);
      ring_.clear();
      csv_.write(*t);
      return;
    }
    ++before_trigger_;
    ring_.push_back(t);
    // Trimmed after the push, so the ring never keeps more than pre_ traces, and with pre_ 0 it is
    // empty again at once.
    if (ring_.size() > pre_) ring_.pop_front();
  }

  // Without a trigger fired_ stays false, so this is never true and only the duration or a stop
  // request ends the capture.
  bool done() const { return fired_ && post_left_ == 0; }
  bool fired() const { return fired_; }
  uint32_t fired_tick() const { return fired_tick_; }
  // Said when the trigger came before --pre cycles had passed; empty otherwise.
  std::string short_pre() const {
    // With --pre 10 and the condition first holding in the fifth trace, 4 traces were held and the
    // note says 4 of 10. With --pre 0 there is never a note.
    if (!fired_ || pre_written_ >= pre_) return "";
    return fmt::format("the trigger came after {} cycles; {} of {} pre-trigger rows", before_trigger_, pre_written_,
                       pre_);
  }
  std::string progress() const {
    if (!trigger_) return fmt::format("{} cycles captured", csv_.rows());
    if (!fired_) return fmt::format("waiting for the trigger ({} cycles held before it)", ring_.size());
    return fmt::format("triggered: {} cycles captured, {} to go", csv_.rows(), post_left_);
  }

 private:
  csv_file& csv_;
  std::optional<trace_trigger> trigger_;
  size_t pre_, post_left_;
  std::deque<trace_ptr> ring_;
  bool fired_ = false;
  uint32_t fired_tick_ = 0;
  size_t before_trigger_ = 0, pre_written_ = 0;
};

int run_trace(trace_settings& s) {
  std::optional<int64_t> duration_ns = run_duration_ns(s.plc.duration);
  s.csv = std::filesystem::absolute(s.csv).string();  // the core's start changes folders
  host_core core(s.plc.host);
  std::vector<watched_variable> watched = resolve_watch(core.variables(), s.plc.watch);
  std::optional<trace_trigger> trigger;
  if (!s.trigger.empty()) trigger.emplace(core.variables(), s.trigger);
  std::vector<uint32_t> rows = rows_of(watched);
  // The trigger's variable must be traced to be tested, but it gets no CSV column unless it is
  // also watched. Naming it twice does no harm, as the core keeps its selection as a set.
  if (trigger) rows.push_back(trigger->row().index);
  core.select(rows);
  apply_forces(core, s.plc.force);
  // Opening empties an existing file, so it waits until the watch names, the trigger, the trace
  // size and the forces have been accepted. A mistake in any of them leaves an earlier capture
  // intact.
  csv_file csv(s.csv, watched);
  capture cap(csv, std::move(trigger), s.pre, s.post);
  install_stop_signals();
  // Subscribed before the start because a queue receives only what is published after it was made.
  // Later, the first cycles could be missed.
  auto traces = core.subscribe_traces(trace_queue_capacity);
  std::string started = utc_now();
  core.start();
  report_missing_python(core);

  bool terminal = host_os::stdout_is_terminal();
  // Piped, nothing else tells why no row comes.
  if (!s.trigger.empty() && !terminal) fmt::print(stderr, "waiting for the trigger {} ...\n", s.trigger);
  auto begin = std::chrono::steady_clock::now();
  auto next_progress = begin;
  // The progress line is overwritten with spaces past its end, not an
  // escape sequence: a Windows console may show those as text.
  size_t progress_width = 0;
  for (;;) {
    // The wait is bounded so that the time limit, a stop request and the progress line are still
    // handled when no trace arrives.
    if (auto t = traces->next(progress_interval)) cap.take(*t);
    auto now = std::chrono::steady_clock::now();
    int64_t elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - begin).count();
    // The limit runs from just after the start, not from the trigger, so it can cut off the --post
    // rows or end the run before the condition holds.
    bool timed_out = duration_ns && elapsed_ns >= *duration_ns;
    if (cap.done() || timed_out || stop_requested()) break;
    if (terminal && now >= next_progress) {
      std::string left = duration_ns ? fmt::format(", {:.1f} s left", (*duration_ns - elapsed_ns) / 1e9) : "";
      std::string line = cap.progress() + left;
      fmt::print("\r{:<{}}", line, progress_width);
      std::fflush(stdout);
      progress_width = line.size();
      next_progress = now + progress_interval;
    }
  }
  core.stop();
  while (auto t = traces->try_next()) cap.take(*t);  // what arrived before the stop
  if (terminal) fmt::print("\r{:<{}}\r", "", progress_width);
  // Closed before the sidecar is written: if the rows did not reach the disk, this throws and no
  // sidecar reports them as captured.
  csv.close();
  write_sidecar(s.csv + ".json", core, watched, s, started, csv,
                cap.fired() ? std::optional<uint32_t>(cap.fired_tick()) : std::nullopt);
  fmt::print("wrote {} rows to {} ({} gaps in tick), settings in {}.json\n", csv.rows(), s.csv, csv.gaps(), s.csv);
  if (std::string note = cap.short_pre(); !note.empty()) fmt::print("{}\n", note);
  // The traces held in the ring were never written, so the CSV has only its header. The exit
  // status 1 lets a script tell this from a capture.
  if (!s.trigger.empty() && !cap.fired()) {
    fmt::print(stderr, "plc-host: the trigger condition {} never held\n", s.trigger);
    return 1;
  }
  return 0;
}

}  // namespace

void add_trace_command(CLI::App& app, int& status) {
  auto settings = std::make_shared<trace_settings>();
  CLI::App* command = app.add_subcommand("trace", "write every trace of the watched variables to a CSV file");
  add_plc_options(*command, settings->plc);
  command->add_option("--csv", settings->csv, "the CSV file to write (its settings go to FILE.json)")->required();
  CLI::Option* trigger = command->add_option(
      "--trigger", settings->trigger, "capture around a condition: 'NAME rising', 'NAME falling', 'NAME > VALUE'");
  command->add_option("--pre", settings->pre, "cycles kept before the trigger")->needs(trigger);
  command->add_option("--post", settings->post, "cycles kept after the trigger")->needs(trigger);
  command->footer(
      "example: plc-host trace --csv gap.csv --watch OUT_GAP TOF1.ET --trigger 'OUT_GAP rising' --pre 10 "
      "--post 20");
  command->callback([settings, &status] { status = run_trace(*settings); });
}
