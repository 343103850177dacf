#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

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

void set_environment(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.c_str());
  _putenv_s(name, value.c_str());
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

void enable_terminal_sequences() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  SetConsoleOutputCP(CP_UTF8);  // the live view cuts long lines with an ellipsis
}

terminal_size terminal_window() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return {24, 80};
  return {info.srWindow.Bottom - info.srWindow.Top + 1, info.srWindow.Right - info.srWindow.Left + 1};
}

bool read_input(std::string&, int timeout_ms) {
  Sleep(static_cast<DWORD>(timeout_ms));
  return false;
}

std::string find_program(const std::string& name) {
  char found[MAX_PATH];
  DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", MAX_PATH, found, nullptr);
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
    return ((static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100LL;
  };
  return ns(kernel) + ns(user);
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

// The C runtime's rand_s: the system's RtlGenRandom.
const char* secure_random_source() { return "rand_s"; }

struct file_lock {
  HANDLE file;
};

namespace {

// A lock on Windows keeps others from reading the bytes it covers: the byte
// locked lies at 4 GiB, past any content.
OVERLAPPED locked_byte() {
  OVERLAPPED at{};
  at.OffsetHigh = 1;
  return at;
}

}  // namespace

lock_result lock_file(const std::string& path, file_lock*& lock, std::string& error) {
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "error " + std::to_string(GetLastError());
    return lock_result::failed;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    error = "not a regular file";
    return lock_result::failed;
  }
  OVERLAPPED at = locked_byte();
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD failure = GetLastError();
    CloseHandle(file);
    if (failure == ERROR_LOCK_VIOLATION) return lock_result::held_elsewhere;
    error = "error " + std::to_string(failure);
    return lock_result::failed;
  }
  lock = new file_lock{file};
  return lock_result::taken;
}

bool rewrite_locked_file(file_lock* lock, const std::string& content) {
  DWORD written = 0;
  return SetFilePointer(lock->file, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(lock->file) &&
         WriteFile(lock->file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size();
}

void unlock_file(file_lock* lock) {
  OVERLAPPED at = locked_byte();
  UnlockFileEx(lock->file, 0, 1, 0, &at);
  CloseHandle(lock->file);
  delete lock;
}

unsigned readable_by_others(const std::string&) { return 0; }

long long file_write_time(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return -1;
  // 100 ns steps since 1601; from 1970 on, so that nanoseconds fit.
  constexpr long long unix_epoch = 116444736000000000LL;
  const FILETIME& t = data.ftLastWriteTime;
  return (((static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) - unix_epoch) * 100LL;
}

}  // namespace host_os
