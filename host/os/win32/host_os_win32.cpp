/*
 * Wraps Win32 and C runtime calls behind plain functions for DLL loading, folders, environment,
 * console, child processes, thread priority and CPU time. The functions keep no state between
 * calls. A module handle leaves load_library as an opaque library_handle pointer, and find_symbol
 * and unload_library cast it back. Failures come back as values such as null, ".", an empty
 * string, -1 or 0.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "host_os.h"

namespace host_os {

library_handle* load_library(const std::string& path, std::string& error) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) error = "LoadLibrary error " + std::to_string(GetLastError());
  return reinterpret_cast<library_handle*>(module);
}

void* find_symbol(library_handle* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

void unload_library(library_handle* library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }

const char* library_file_name() { return "PLC_Quelvarinto.dll"; }

std::string program_folder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A result equal to the buffer size means the path was cut off, so it is treated like a failure.
  if (n == 0 || n >= MAX_PATH) return ".";
  std::string full(path, n);
  size_t slash = full.find_last_of("\\/");
  return slash == std::string::npos ? "." : full.substr(0, slash);
}

std::string user_state_folder() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"})
    if (const char* folder = std::getenv(name); folder && *folder) return folder;
  return ".";
}

// std::getenv reads the C runtime's copy of the environment, which SetEnvironmentVariableA alone
// does not change, hence the second call.
void set_environment(const char* name, const std::string& value) { SetEnvironmentVariableA(name, value.c_str()); _putenv_s(name, value.c_str()); }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

void enable_terminal_sequences() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

int terminal_rows() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 24;
  // Both window edges are inclusive: Top 10 and Bottom 39 give 30 rows.
  return info.srWindow.Bottom - info.srWindow.Top + 1;
}

// Delivers no input here; it still sleeps for the timeout, so a caller polling in a loop does not
// spin.
bool read_input(std::string&, int timeout_ms) {
  Sleep(static_cast<DWORD>(timeout_ms));
  return false;
}

std::string find_program(const std::string& name) {
  char found[MAX_PATH];
  DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", MAX_PATH, found, nullptr);
  // When the buffer is too small, n is the size needed and found holds no usable path.
  return n > 0 && n < MAX_PATH ? std::string(found, n) : "";
}

int run_program(const std::string& program, const std::vector<std::string>& args) {
  std::string command = "\"" + program + "\"";
  for (const std::string& a : args) command += " \"" + a + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

bool set_thread_realtime(int) { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0; }

long long process_cpu_ns() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ns = [](const FILETIME& t) {
    // FILETIME counts units of 100 ns, so 10,000,000 units become 1,000,000,000 ns.
    return ((static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100LL;
  };
  return ns(kernel) + ns(user);
}

}  // namespace host_os
