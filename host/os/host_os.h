// The few operating-system services the host programs need beyond the C++
// standard library. One backend per OS (posix/, win32/); everything above
// this header is OS-neutral.
#pragma once

#include <string>
#include <vector>

namespace host_os {

// A loaded shared library; null when loading failed.
struct library_handle;

// Loads the library at `path`. On failure returns null and sets `error` to
// the loader's own description.
library_handle* load_library(const std::string& path, std::string& error);
// The address of an exported function or datum; null when it is not exported.
void* find_symbol(library_handle* library, const char* name);
void unload_library(library_handle* library);

// The file name of the shared library the host loads by default.
const char* library_file_name();
// The folder holding the running program, without a trailing separator.
std::string program_folder();

// The folder for a user's program state: $XDG_STATE_HOME, else
// ~/.local/state (Windows: %LOCALAPPDATA%).
std::string user_state_folder();

// Sets an environment variable for this process (read by the library at start).
void set_environment(const char* name, const std::string& value);

// Whether standard output / standard input is an interactive terminal.
bool stdout_is_terminal();
bool stdin_is_terminal();
// The size of the terminal on standard output (80x24 when unknown).
struct terminal_size {
  int rows, columns;
  bool operator==(const terminal_size&) const = default;
};
terminal_size terminal_window();
// Waits up to `timeout_ms` for input on standard input and appends what is
// there to `out`. A terminal's line mode gives whole lines; a Windows
// console gives the keys as typed, echoed, a backspace taking back the last
// character of `out`'s unfinished line. False at end of input or where
// reading it without blocking is not supported.
bool read_input(std::string& out, int timeout_ms);

// The terminal on standard output as a screen drawn on in place. While
// open it is a screen of its own (the alternate screen; Windows: a console
// screen buffer), so what was there before returns at the close. False
// when standard output cannot be drawn on so (not a terminal or console).
bool open_screen();
void close_screen();
// Blanks the screen and writes `bottom` at the start of its last row, the
// cursor after it.
void clear_screen(const std::string& bottom);
// Writes `lines` (UTF-8, none wider than the screen) on the rows from the
// top, each blanked to its end, and leaves the cursor where it was.
void draw_rows(const std::vector<std::string>& lines);

// The full path of a program found on PATH; empty when it is not there.
std::string find_program(const std::string& name);
// Runs a program with arguments and waits: its exit status, -1 when it could
// not be started.
int run_program(const std::string& program, const std::vector<std::string>& args);

// Runs the calling thread under the real-time class at `priority`. False
// when the OS refuses (the thread then stays as it was).
bool set_thread_realtime(int priority);
// Runs the calling thread one step below the normal class, in short turns:
// it yields to the normal class's threads that compete for its CPU, still
// gets a share while they keep the CPUs busy, and a thread that wakes needs
// not wait out a long turn of it. Linux: nice 5 (kept per thread) and a
// slice of 0.1 ms (kernels before 6.12 ignore the slice); Windows:
// THREAD_PRIORITY_BELOW_NORMAL. False when the OS refuses.
bool set_thread_below_normal();

// CPU time the process has used, user and system, in nanoseconds.
long long process_cpu_ns();
// This process's id.
long process_id();
// The std::random_device token of the OS's cryptographic random numbers.
const char* secure_random_source();

// A file held open under an exclusive lock that other processes see (POSIX:
// flock; Windows: LockFileEx on one byte far past the content, which stays
// readable). The system drops the lock when the process ends, however it ends.
struct file_lock;
enum class lock_result { taken, held_elsewhere, failed };
// Opens, or creates, the regular file `path` and takes its lock without
// waiting. Sets `lock` when taken; `error` holds the system's description
// when the file cannot be opened or locked.
lock_result lock_file(const std::string& path, file_lock*& lock, std::string& error);
// Replaces the locked file's content; false when writing failed.
bool rewrite_locked_file(file_lock* lock, const std::string& content);
// Releases the lock and closes the file.
void unlock_file(file_lock* lock);

// The file's permission bits (POSIX: st_mode & 07777) when group or others
// may read it, else 0 (also when it cannot be examined). Windows keeps files
// private by access lists, not mode bits: always 0 there.
unsigned readable_by_others(const std::string& path);

// When the regular file `path` was last written, in nanoseconds since 1970,
// at the file system's full resolution (std::filesystem counts whole seconds
// on Windows); -1 when `path` is no regular file.
long long file_write_time(const std::string& path);

}  // namespace host_os
