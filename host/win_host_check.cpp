// Windows host check: drives the PLC DLL the way a host does, through
// LoadLibrary and GetProcAddress only. Starts it, traces the three WORD
// outputs for a few seconds, forces one of them, reads the logs and stops.
// Exits 0 when everything behaved, 1 with the reasons otherwise (a missing
// export is named and ends the check at once).
//
//   win_host_check [seconds]
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PLC_Quelvarinto.h"

namespace {

const char* const library_name = "PLC_Quelvarinto.dll";
const char* const retain_warning = "RETAIN memory invalid - defaults used";
// Rows are registered in this order, and read_traces takes w[0] as OUT_T and w[1] as OUT_GAP.
constexpr uint32_t row_out_t = 1, row_out_gap = 2, row_out_f = 3;
// Differs from 0 and 0xFFFF, the values the other checks look for, so a forced trace can be told
// from an ordinary one.
constexpr uint16_t forced_value = 0x1234;

// Typed as the public header declares the exports.
struct plc_api {
  decltype(&PLC_ID) plc_id;
  decltype(&::startPLC) startPLC;
  decltype(&::stopPLC) stopPLC;
  decltype(&::suspendDebug) suspendDebug;
  decltype(&::resumeDebug) resumeDebug;
  decltype(&::RegisterDebugVariable) RegisterDebugVariable;
  decltype(&::GetDebugData) GetDebugData;
  decltype(&::FreeDebugData) FreeDebugData;
  decltype(&::GetLogCount) GetLogCount;
  decltype(&::GetLogMessage) GetLogMessage;
};

std::vector<std::string> problems;

// Prints at once and also records the text, since main derives the closing line and the exit code
// from whether the list is empty.
void problem(const std::string& text) {
  std::printf("FAILED: %s\n", text.c_str());
  problems.push_back(text);
}

template <typename T>
void resolve(HMODULE dll, const char* name, T& out, std::vector<std::string>& missing) {
  FARPROC address = GetProcAddress(dll, name);
  // Collects the name instead of stopping, so one run reports all missing exports; out becomes
  // null, and main ends before using the table.
  if (!address) missing.push_back(name);
  out = reinterpret_cast<T>(reinterpret_cast<void*>(address));  // the export's own type
}

bool load(HMODULE dll, plc_api& api) {
  std::vector<std::string> missing;
  resolve(dll, "PLC_ID", api.plc_id, missing);
  resolve(dll, "startPLC", api.startPLC, missing);
  resolve(dll, "stopPLC", api.stopPLC, missing);
  resolve(dll, "suspendDebug", api.suspendDebug, missing);
  resolve(dll, "resumeDebug", api.resumeDebug, missing);
  resolve(dll, "RegisterDebugVariable", api.RegisterDebugVariable, missing);
  resolve(dll, "GetDebugData", api.GetDebugData, missing);
  resolve(dll, "FreeDebugData", api.FreeDebugData, missing);
  resolve(dll, "GetLogCount", api.GetLogCount, missing);
  resolve(dll, "GetLogMessage", api.GetLogMessage, missing);
  for (const std::string& name : missing) problem(std::string(library_name) + " does not export " + name);
  return missing.empty();
}

// A fresh working directory, so the retain file of an earlier run is not
// found; removed with the retain files at the end.
struct fresh_directory {
  std::string temp, dir;
  bool entered = false;

  fresh_directory() {
    char path[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, path);
    if (n == 0 || n >= MAX_PATH) return;
    temp = path;
    // Process id and tick count make the name differ between runs, so CreateDirectoryA normally
    // does not meet a leftover folder. If either call fails, entered stays false and the check
    // runs where it was started.
    dir = temp + "win_host_check_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount());
    entered = CreateDirectoryA(dir.c_str(), nullptr) && SetCurrentDirectoryA(dir.c_str());
  }
  ~fresh_directory() {
    if (!entered) return;
    DeleteFileA("retain_buffer_file");
    DeleteFileA("retain_buffer_file.bak");
    // Windows does not remove a directory that is a process's current one, so step out first. The
    // files go before that because their names are relative, and RemoveDirectoryA needs an empty
    // directory.
    SetCurrentDirectoryA(temp.c_str());
    RemoveDirectoryA(dir.c_str());
  }
};

// Shared between threads: the reader writes the results while main sets forcing and reads the
// totals, hence the atomics. In the tick fields 0 means not seen yet.
struct trace_record {
  std::atomic<uint32_t> traces{0}, bad_sizes{0}, last_tick{0};
  std::atomic<uint32_t> first_out_t_high{0}, first_gap_high{0}, out_t_fell{0}, forced_seen{0};
  std::atomic<bool> forcing{false};
  std::atomic<bool> ticks_backwards{false};
};

// Body of the reader thread. It loops until GetDebugData returns nonzero, and pairs each
// successful call with one FreeDebugData, after the bytes have been copied out of the buffer.
void read_traces(const plc_api& api, trace_record& rec) {
  for (;;) {
    uint32_t tick = 0, size = 0;
    void* buffer = nullptr;
    if (api.GetDebugData(&tick, &size, &buffer) != 0) return;
    if (size == 0) {  // the empty trace handed over at stop
      api.FreeDebugData();
      continue;
    }
    // A repeated tick counts as backwards too. The first trace is exempt, because last_tick holds
    // no real tick yet.
    if (tick <= rec.last_tick.load() && rec.traces.load() > 0) rec.ticks_backwards = true;
    rec.last_tick = tick;
    rec.traces++;
    if (size != 6) {
      rec.bad_sizes++;
    } else {
      uint16_t w[3];
      std::memcpy(w, buffer, sizeof w);
      if (w[0] == 0xFFFF && !rec.first_out_t_high) rec.first_out_t_high = tick;
      // Needs an earlier high, so the zeros before OUT_T first rises are not taken for its fall.
      if (w[0] == 0 && rec.first_out_t_high && !rec.out_t_fell) rec.out_t_fell = tick;
      if (w[1] == 0xFFFF && !rec.first_gap_high) rec.first_gap_high = tick;
      if (rec.forcing && w[1] == forced_value) rec.forced_seen++;
    }
    api.FreeDebugData();
  }
}

// Prints the messages of levels 0 to 3 and looks for the retain warning at level 1. The warning is
// expected because the run starts in a new directory; where that could not be entered, an existing
// retain file may change the outcome.
void check_logs(const plc_api& api) {
  bool warned = false;
  for (uint8_t level = 0; level < 4; ++level) {
    uint32_t count = api.GetLogCount(level);
    for (uint32_t i = 0; i < count; ++i) {
      char text[256];
      uint32_t tick = 0;
      int32_t sec = 0, nsec = 0;
      uint32_t size = api.GetLogMessage(level, i, text, sizeof text - 1, &tick, &sec, &nsec);
      if (size == 0) continue;
      // Ends the text at the reported size but at index 255 at the latest, so a larger size cannot
      // write past the array.
      text[size < sizeof text - 1 ? size : sizeof text - 1] = 0;
      std::printf("log %u #%u tick %u: %s\n", level, i, tick, text);
      if (level == 1 && std::strcmp(text, retain_warning) == 0) warned = true;
    }
  }
  if (!warned) problem(std::string("no level 1 log \"") + retain_warning + "\" after a start without retain file");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (seconds < 5) seconds = 5;  // the gap begins 3 s after the start
  fresh_directory workdir;
  if (!workdir.entered) std::printf("note: running in the current directory\n");

  // Loaded by bare name after the directory change: the search includes the executable's own
  // folder, so the DLL need not lie in the working directory.
  HMODULE dll = LoadLibraryA(library_name);
  if (!dll) {
    std::printf("FAILED: LoadLibrary(%s): error %lu\n", library_name, GetLastError());
    return 1;
  }
  plc_api api{};
  if (!load(dll, api)) return 1;

  static char id[] = "00112233445566778899aabbccddeeff";
  *api.plc_id = id;
  if (api.startPLC(argc, argv) != 0) {
    problem("startPLC failed");
    return 1;
  }
  api.suspendDebug(0);
  for (uint32_t row : {row_out_t, row_out_gap, row_out_f}) api.RegisterDebugVariable(row, nullptr);
  api.resumeDebug();

  trace_record rec;
  // std::thread copies its arguments, so the references are wrapped; api and rec must outlive the
  // join below.
  std::thread reader(read_traces, std::cref(api), std::ref(rec));
  // Leaves half a second of the run for forcing: with 5 seconds it waits 4500 ms here and 500 ms
  // after the force.
  Sleep(static_cast<DWORD>(seconds) * 1000 - 500);

  uint16_t value = forced_value;
  api.suspendDebug(0);
  api.RegisterDebugVariable(row_out_gap, &value);
  // Set before tracing resumes, so the reader already counts the first forced trace.
  rec.forcing = true;
  api.resumeDebug();
  Sleep(500);

  check_logs(api);
  int stopped = api.stopPLC();
  // Joined after stopPLC, because the reader leaves its loop only on a nonzero GetDebugData; the
  // totals below are final from here on.
  reader.join();

  std::printf("traces %u, last tick %u, OUT_T high at tick %u, fell at %u, OUT_GAP high at %u, forced seen %u\n",
              rec.traces.load(), rec.last_tick.load(), rec.first_out_t_high.load(), rec.out_t_fell.load(),
              rec.first_gap_high.load(), rec.forced_seen.load());
  if (!stopped) problem("stopPLC reported a failed close");
  uint32_t expected_traces = static_cast<uint32_t>(seconds) * 25;  // 20 ms ticks
  // The limit is generous to tolerate a slow machine: 5 seconds give 125 expected traces, and
  // fewer than 62 is a failure.
  if (rec.traces < expected_traces / 2) problem("too few traces: " + std::to_string(rec.traces.load()));
  if (rec.bad_sizes) problem(std::to_string(rec.bad_sizes.load()) + " traces were not 6 bytes (three WORDs)");
  if (rec.ticks_backwards) problem("trace ticks went backwards");
  if (!rec.first_out_t_high) problem("OUT_T never became 16#FFFF");
  if (!rec.out_t_fell) problem("OUT_T never fell back to 0");
  if (!rec.first_gap_high) problem("OUT_GAP never became 16#FFFF");
  if (!rec.forced_seen) problem("the forced OUT_GAP value never showed in a trace");
  // Looked up in the working directory, so it must run before workdir's destructor deletes the
  // file.
  if (GetFileAttributesA("retain_buffer_file") == INVALID_FILE_ATTRIBUTES) problem("no retain file after stop");

  FreeLibrary(dll);
  std::printf("%s\n", problems.empty() ? "win_host_check: all checks passed" : "win_host_check: FAILED");
  return problems.empty() ? 0 : 1;
}
