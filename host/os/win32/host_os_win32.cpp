#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "host_os.h"

namespace host_os {

// A library named by its path finds the DLLs it needs in its own folder
// first (a python3.dll forwards to the python3X.dll beside it); a bare name
// is searched for the standard way.
library_handle* load_library(const std::string& path, std::string& error) {
  DWORD flags = path.find_first_of("\\/") == std::string::npos ? 0 : LOAD_WITH_ALTERED_SEARCH_PATH;
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, flags);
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

void set_environment(const char* name, const std::string& value) {
  SetEnvironmentVariableA(name, value.c_str());
  _putenv_s(name, value.c_str());
}

namespace {

bool is_console(DWORD std_handle) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(std_handle), &mode) != 0;
}

// The live view's own screen buffer while it is open.
HANDLE view_screen = nullptr;

HANDLE screen() { return view_screen ? view_screen : GetStdHandle(STD_OUTPUT_HANDLE); }

std::wstring wide(const std::string& utf8) {
  int size = static_cast<int>(utf8.size());
  std::wstring text(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), static_cast<int>(text.size()));
  return text;
}

void write_screen(const std::wstring& text) {
  DWORD written = 0;
  WriteConsoleW(screen(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// One typed key as the line mode of a terminal takes it: Enter ends the
// line, Backspace takes back a character of the unfinished one, the rest
// is echoed. Enter is not echoed: the view redraws for each line.
void take_key(std::string& out, wchar_t key) {
  if (key == L'\r') {
    out += '\n';
  } else if (key == L'\b') {
    if (out.empty() || out.back() == '\n') return;
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    out.pop_back();
    write_screen(L"\b \b");
  } else if (key >= L' ') {
    char utf8[4];
    int n = WideCharToMultiByte(CP_UTF8, 0, &key, 1, utf8, sizeof utf8, nullptr, nullptr);
    out.append(utf8, static_cast<size_t>(n));
    write_screen(std::wstring(1, key));
  }
}

}  // namespace

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }
bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }

terminal_size terminal_window() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(screen(), &info)) return {24, 80};
  return {info.srWindow.Bottom - info.srWindow.Top + 1, info.srWindow.Right - info.srWindow.Left + 1};
}

// The console's input records, not its line mode: a line-mode read would
// block until Enter, and the view must go on redrawing meanwhile.
bool read_input(std::string& out, int timeout_ms) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!stdin_is_terminal()) {
    Sleep(static_cast<DWORD>(timeout_ms));
    return false;
  }
  if (WaitForSingleObject(in, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return true;
  INPUT_RECORD records[64];
  DWORD n = 0;
  if (!ReadConsoleInputW(in, records, 64, &n)) return false;
  for (const INPUT_RECORD& r : std::span(records, n)) {
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown) continue;
    for (WORD i = 0; i < r.Event.KeyEvent.wRepeatCount; ++i) take_key(out, r.Event.KeyEvent.uChar.UnicodeChar);
  }
  return true;
}

bool open_screen() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
  HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (buffer == INVALID_HANDLE_VALUE) return false;
  // As tall as the window: nothing to scroll back to.
  SetConsoleScreenBufferSize(buffer, {static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1),
                                      static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1)});
  if (!SetConsoleActiveScreenBuffer(buffer)) {
    CloseHandle(buffer);
    return false;
  }
  view_screen = buffer;
  return true;
}

void clear_screen(const std::string& bottom) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(screen(), &info)) return;
  DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y), done = 0;
  FillConsoleOutputCharacterW(screen(), L' ', cells, {0, 0}, &done);
  FillConsoleOutputAttribute(screen(), info.wAttributes, cells, {0, 0}, &done);
  SetConsoleCursorPosition(screen(), {info.srWindow.Left, info.srWindow.Bottom});
  write_screen(wide(bottom));
}

// Blanked first, the cursor at its top: a console that does not repaint
// on the switch back (Wine's in a terminal) shows the summary on a clean
// screen.
void close_screen() {
  if (!view_screen) return;
  clear_screen("");
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(view_screen, &info))
    SetConsoleCursorPosition(view_screen, {info.srWindow.Left, info.srWindow.Top});
  SetConsoleActiveScreenBuffer(GetStdHandle(STD_OUTPUT_HANDLE));
  CloseHandle(view_screen);
  view_screen = nullptr;
}

// Written to the cells directly, which leaves the cursor where it is.
void draw_rows(const std::vector<std::string>& lines) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(screen(), &info)) return;
  DWORD width = static_cast<DWORD>(info.srWindow.Right - info.srWindow.Left + 1);
  SHORT row = info.srWindow.Top;
  for (const std::string& line : lines) {
    if (row > info.srWindow.Bottom) break;
    std::wstring text = wide(line);
    DWORD written = 0, blanked = 0;
    WriteConsoleOutputCharacterW(screen(), text.data(), static_cast<DWORD>(text.size()), {info.srWindow.Left, row},
                                 &written);
    if (written < width)
      FillConsoleOutputCharacterW(screen(), L' ', width - written,
                                  {static_cast<SHORT>(info.srWindow.Left + static_cast<SHORT>(written)), row},
                                  &blanked);
    ++row;
  }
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

bool set_thread_below_normal() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0; }

long long process_cpu_ns() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ns = [](const FILETIME& t) {
    // FILETIME counts units of 100 ns, so 10,000,000 units become 1,000,000,000 ns.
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
