#include "plc_library.h"

#include <filesystem>

#include "host_error.h"
#include "host_os.h"

namespace {

template <typename T>
void resolve(host_os::library_handle* handle, const std::string& path, const char* name, T& out) {
  void* address = host_os::find_symbol(handle, name);
  if (!address) throw host_error(path + " is not the PLC library: it does not export " + name);
  // T is deduced from the field passed as `out`, so name and field must belong together: nothing
  // checks the address against the type.
  out = reinterpret_cast<T>(address);
}

}  // namespace

plc_library::plc_library(const std::string& path) : path_(path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw host_error("PLC library not found: " + path);
  std::string error;
  handle_ = host_os::load_library(path, error);
  if (!handle_) throw host_error("cannot load " + path + ": " + error);
  try {
    resolve(handle_, path, "PLC_ID", api_.PLC_ID);
    resolve(handle_, path, "startPLC", api_.start);
    resolve(handle_, path, "stopPLC", api_.stop);
    resolve(handle_, path, "suspendDebug", api_.suspend_debug);
    resolve(handle_, path, "resumeDebug", api_.resume_debug);
    resolve(handle_, path, "RegisterDebugVariable", api_.register_debug_variable);
    resolve(handle_, path, "ResetDebugVariables", api_.reset_debug_variables);
    resolve(handle_, path, "GetDebugData", api_.get_debug_data);
    resolve(handle_, path, "FreeDebugData", api_.free_debug_data);
    resolve(handle_, path, "GetLogCount", api_.get_log_count);
    resolve(handle_, path, "GetLogMessage", api_.get_log_message);
    resolve(handle_, path, "LogMessage", api_.log_message);
    resolve(handle_, path, "PythonIterator", api_.python_iterator);
    resolve(handle_, path, "GetCycleStats", api_.get_cycle_stats);
    resolve(handle_, path, "GetRetainRestored", api_.get_retain_restored);
    resolve(handle_, path, "PLC_SetTimer", api_.set_timer);
    resolve(handle_, path, "PLC_GetVersion", api_.get_version);
  } catch (...) {
    host_os::unload_library(handle_);
    throw;
  }
  api_.tick_period_ns = static_cast<decltype(api_.tick_period_ns)>(host_os::find_symbol(handle_, "common_ticktime__"));
}

plc_library::~plc_library() { host_os::unload_library(handle_); }
