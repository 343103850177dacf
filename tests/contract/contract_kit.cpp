/*
 * Implements the helpers with which the contract tests act as a host: timed calls, short PLC runs,
 * trace capture, building and checking retain files, and temporary folders. Fetching a trace goes
 * through the time limit, so a lost wake-up ends the process with a message instead of blocking
 * the whole run. The folder classes undo their change when destroyed.
 */
#include "contract_kit.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "plc_clock.h"
#include "plc_debugger.h"
#include "plc_main.h"
#include "plc_sync.h"
#include "retain_file_model.h"

namespace fs = std::filesystem;

void must_end_within(int limit_ms, const char* what, const std::function<void()>& call) {
  // Shared with the thread, because this function can return as soon as the result is ready, while
  // the thread may still be inside set_value.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([call, done] {
    call();
    done->set_value();
  }).detach();
  if (ended.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready) return;
  fprintf(stderr, "%s did not return within %d ms\n", what, limit_ms);
  fflush(stderr);
  // A hung thread cannot be joined, and a normal exit would run static destructors beside it;
  // _Exit skips them.
  std::_Exit(1);
}

void run_plc_for(int ms) {
  if (startPLC(0, nullptr) != 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stopPLC();
}

byte_string next_trace() {
  byte_string trace;
  must_end_within(2000, "GetDebugData", [&] {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    if (GetDebugData(&tick, &size, &buffer) == 0) {
      auto* bytes = static_cast<uint8_t*>(buffer);
      trace.assign(bytes, bytes + size);
    }
  });
  FreeDebugData();
  return trace;
}

byte_string trace_rows(const std::vector<uint32_t>& rows) {
  suspendDebug(0);
  ResetDebugVariables();
  for (uint32_t row : rows) RegisterDebugVariable(row, nullptr);
  resumeDebug();
  // Releases a buffer that may have been filled under the old selection. The next trace is dropped
  // for the same reason, and the second one is returned.
  FreeDebugData();
  next_trace();
  return next_trace();
}

byte_string retain_file_bytes(const char* plc_id, const byte_string& data) {
  return retain_file_image(retain_identity(plc_id), data);
}

bool valid_retain_file(const byte_string& bytes, const char* plc_id) {
  return retain_file_data(bytes, retain_identity(plc_id), 3).has_value();
}

byte_string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return byte_string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const byte_string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

small_tmpfs::small_tmpfs(int kib) : path_(fs::current_path() / "small_tmpfs") {
  fs::create_directories(path_);
  std::string options = "size=" + std::to_string(kib) + "k";
  mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

small_tmpfs::~small_tmpfs() {
  // A lazy unmount succeeds even while files on the disk are still open, where a plain one would
  // fail as busy.
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  // Errors are dropped here because an exception leaving a destructor would end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool small_tmpfs::remount(bool read_only) {
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return mount("tmpfs", path_.c_str(), "tmpfs", flags, nullptr) == 0;
}

inside_folder::inside_folder(const std::string& path) : saved_(fs::current_path()) { fs::current_path(path); }
inside_folder::~inside_folder() { fs::current_path(saved_); }
