/*
 * Judges whether retained values reach the disk by comparing the newest write time of the retain
 * files with the one seen before. begin sets the baseline that saved compares with; look records a
 * change and when it was seen, both for check and for a save failure passed to note. status and
 * saved read what those calls left and touch no file, so their answers are as old as the last
 * look. The public methods take mu_, which the private helpers rely on.
 */
#include "retain_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "host_os.h"

namespace {

// The library's file names and messages.
constexpr std::array<const char*, 2> retain_file_names = {"retain_buffer_file", "retain_buffer_file.bak"};
constexpr const char* restored_prefix = "retain restored from ";
constexpr const char* defaults_warning = "RETAIN memory invalid - defaults used";

bool is_save_failure(const std::string& text) {
  return text.starts_with("Failed to ") && text.find(" retain file : ") != std::string::npos;
}

}  // namespace

long long retain_watch::newest_file_time() const {
  long long newest = -1;
  for (const char* name : retain_file_names)
    newest = std::max(newest, host_os::file_write_time((std::filesystem::path(state_dir_) / name).string()));
  return newest;
}

void retain_watch::begin(clock::time_point now) {
  std::lock_guard lock(mu_);
  begun_ = newest_ = failed_at_ = newest_file_time();
  // Counts the start as a change, so the first save has stale_after to appear before its absence
  // is reported.
  changed_ = now_ = now;
  failure_.clear();
  restored_.clear();
  warning_due_ = true;
}

void retain_watch::look(clock::time_point now) {
  now_ = now;
  auto newest = newest_file_time();
  if (newest == newest_) return;
  newest_ = newest;
  changed_ = now;
}

void retain_watch::note(const log_event& e) {
  if (!retains_) return;
  std::lock_guard lock(mu_);
  if (is_save_failure(e.text)) {
    look(clock::now());  // every save before the failure is on the disk by now
    failure_ = e.text;
    failed_at_ = newest_;
  } else if (e.text.starts_with(restored_prefix)) {
    restored_ = e.text;
  } else if (e.text == defaults_warning) {
    restored_ = "retain: no valid file, defaults";
  }
}

bool retain_watch::not_saving() const {
  if (!retains_) return false;
  // A failure counts only until the newest write time moves from the one it was noted with.
  bool failing = !failure_.empty() && newest_ == failed_at_;
  return failing || now_ - changed_ > stale_after;
}

std::optional<std::string> retain_watch::check(clock::time_point now) {
  std::lock_guard lock(mu_);
  look(now);
  if (!not_saving()) {
    // Rearms the warning, so the next spell without saves is reported at once instead of waiting
    // out warning_interval.
    warning_due_ = true;
    return std::nullopt;
  }
  if (!warning_due_ && now - warned_ < warning_interval) return std::nullopt;
  warning_due_ = false;
  warned_ = now;
  return "retained values are not being saved: " + reason();
}

std::string retain_watch::reason() const {
  if (!failure_.empty()) return failure_;
  auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now_ - changed_).count();
  return fmt::format("no save reached {} for {} s", state_dir_, quiet);
}

std::string retain_watch::status() const {
  std::lock_guard lock(mu_);
  if (!retains_) return "nothing retained";
  return not_saving() ? "not saving: " + reason() : "saving";
}

std::string retain_watch::restored() const {
  std::lock_guard lock(mu_);
  return restored_;
}

bool retain_watch::saved() const {
  std::lock_guard lock(mu_);
  return !retains_ || newest_ != begun_;
}
