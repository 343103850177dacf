// Tools for the careless-host table: running a call under a time limit,
// tracing through the exports, retain files written and read by an
// independent reader, and scratch folders on a small tmpfs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using byte_string = std::vector<uint8_t>;

// Runs `call` on a thread of its own and returns when it has ended; when it
// has not ended within `limit_ms` the process ends with a message naming
// `what` (a hang fails the case without a thread left on a dead frame).
void must_end_within(int limit_ms, const char* what, const std::function<void()>& call);

// Runs the PLC for `ms` milliseconds and stops it.
void run_plc_for(int ms);

// The next trace, handed back at once. The PLC runs with tracing on.
byte_string next_trace();
// Selects `rows` (forcing none) and returns the second trace after that, so
// the selection is in place. The PLC runs.
byte_string trace_rows(const std::vector<uint32_t>& rows);

// The retain file of this application (3 retained bytes) for the identity
// text `plc_id`, with data bytes `data`.
byte_string retain_file_bytes(const char* plc_id, const byte_string& data);
byte_string read_file(const std::string& path);
void write_file(const std::string& path, const byte_string& bytes);
// True when `bytes` is a complete retain file of this application for the
// identity `plc_id` (CRC, identity size and bytes).
bool valid_retain_file(const byte_string& bytes, const char* plc_id);

// A tmpfs of `kib` KiB mounted on a fresh folder, unmounted when destroyed.
// mounted() is false where mounting is not permitted.
class small_tmpfs {
 public:
  explicit small_tmpfs(int kib);
  ~small_tmpfs();
  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }
  bool remount(bool read_only);

 private:
  std::string path_;
  bool mounted_ = false;
};

// Changes the current folder while alive.
class inside_folder {
 public:
  explicit inside_folder(const std::string& path);
  ~inside_folder();

 private:
  std::string saved_;
};
