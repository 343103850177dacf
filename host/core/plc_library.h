// The PLC library loaded at run time, with a typed pointer for every export
// the host uses (types taken from the public header, never restated).
#pragma once

#include <cstdint>
#include <string>

#include "PLC_Quelvarinto.h"

namespace host_os {
struct library_handle;
}

struct plc_exports {
  char** PLC_ID;
  decltype(&startPLC) start;
  decltype(&stopPLC) stop;
  decltype(&suspendDebug) suspend_debug;
  decltype(&resumeDebug) resume_debug;
  decltype(&RegisterDebugVariable) register_debug_variable;
  decltype(&ResetDebugVariables) reset_debug_variables;
  decltype(&GetDebugData) get_debug_data;
  decltype(&FreeDebugData) free_debug_data;
  decltype(&GetLogCount) get_log_count;
  decltype(&GetLogMessage) get_log_message;
  decltype(&LogMessage) log_message;
  decltype(&PythonIterator) python_iterator;
  decltype(&GetCycleStats) get_cycle_stats;
  decltype(&GetRetainRestored) get_retain_restored;
  decltype(&PLC_SetTimer) set_timer;
  decltype(&PLC_GetVersion) get_version;
  // common_ticktime__, when the library exports it (null otherwise).
  const decltype(common_ticktime__)* tick_period_ns;
};

class plc_library {
 public:
  // Loads the library and resolves every export. Throws host_error naming the
  // file and the first missing export when it cannot.
  explicit plc_library(const std::string& path);
  ~plc_library();
  plc_library(const plc_library&) = delete;
  plc_library& operator=(const plc_library&) = delete;

  const plc_exports& api() const { return api_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  host_os::library_handle* handle_ = nullptr;
  plc_exports api_{};
};
