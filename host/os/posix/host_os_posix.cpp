/*
 * Implements the OS services with POSIX calls and some that are particular to Linux, such as /proc
 * and sched_setattr. Most functions stand alone and keep no state between calls. The screen
 * functions write escape sequences to standard output and flush at once, and open_screen must have
 * succeeded before the others draw. The lock functions share a file_lock, which lock_file creates
 * and unlock_file destroys.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

#include "host_os.h"

namespace host_os {

library_handle* load_library(const std::string& path, std::string& error) {
  // RTLD_NOW resolves the functions here, so a missing one fails the load and not a later call.
  // RTLD_LOCAL keeps the library's symbols from serving others loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) error = dlerror();
  return static_cast<library_handle*>(handle);
}

void* find_symbol(library_handle* library, const char* name) { return dlsym(library, name); }

void unload_library(library_handle* library) { dlclose(library); }

const char* library_file_name() { return "PLC_Quelvarinto.so"; }

std::string program_folder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  // readlink does not end the text with a zero byte, so the length comes from its result.
  std::string full(path, static_cast<size_t>(n));
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? "." : full.substr(0, slash);
}

std::string user_state_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return state;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state";
}

void set_environment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

terminal_size terminal_window() {
  winsize size{};
  // Some terminals report a size of 0 by 0, which counts as unknown.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return {24, 80};
  return {size.ws_row, size.ws_col};
}

bool read_input(std::string& out, int timeout_ms) {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  int ready = poll(&fd, 1, timeout_ms);
  // A timeout is no end of input: it returns true with nothing appended, while a failed poll
  // returns false.
  if (ready <= 0) return ready == 0;
  char buffer[512];
  ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  // Zero bytes after poll reported input means that the other end has closed.
  if (n <= 0) return false;
  out.append(buffer, static_cast<size_t>(n));
  return true;
}

namespace {

void write_out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool open_screen() {
  if (!stdout_is_terminal()) return false;
  write_out("\x1b[?1049h");
  return true;
}

void close_screen() { write_out("\x1b[?1049l"); }

void clear_screen(const std::string& bottom) {
  // Terminal rows count from 1, so the number of rows is also the position of the last one.
  write_out("\x1b[2J\x1b[" + std::to_string(terminal_window().rows) + ";1H" + bottom);
}

void draw_rows(const std::vector<std::string>& lines) {
  // An octal escape takes at most three digits, so \0337 is ESC followed by the character 7.
  std::string out = "\0337\x1b[H";  // ESC 7 saves the cursor, ESC 8 restores it
  for (const std::string& line : lines) out += line + "\x1b[K\r\n";
  write_out(out + "\0338");
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The <= lets an empty last entry be tried too. An empty entry stands for the current folder:
  // "/usr/bin:" looks in /usr/bin and then there.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

int run_program(const std::string& program, const std::vector<std::string>& args) {
  // argv borrows the strings' memory, so `program` and `args` must stay unchanged until the spawn.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool set_thread_realtime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// The kernel's sched_attr, first version: the C library has no wrapper.
struct kernel_sched_attr {
  uint32_t size, policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime_ns, deadline_ns, period_ns;  // runtime: the slice for the normal class
  uint32_t util_min, util_max;
};

bool set_thread_below_normal() {
  kernel_sched_attr attr{};
  // The kernel tells by the size which version of the structure it is given.
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = 5;
  attr.runtime_ns = 100000;
  // The first 0 stands for the calling thread.
  if (syscall(SYS_sched_setattr, 0, &attr, 0) == 0) return true;
  // Where the kernel refuses that call, the nice value is set alone, without the slice. Linux
  // applies it to the one thread whose id is given.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5) == 0;
}

long long process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ns = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_usec * 1000LL; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

long process_id() { return static_cast<long>(getpid()); }

const char* secure_random_source() { return "/dev/urandom"; }

struct file_lock {
  int fd;
};

lock_result lock_file(const std::string& path, file_lock*& lock, std::string& error) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the check below rejects it. O_CLOEXEC matters for the lock: a
  // program started meanwhile would otherwise inherit the descriptor and hold the lock after this
  // process ends. Without O_TRUNC, a current holder's content stays intact.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return lock_result::failed;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    error = "not a regular file";
    return lock_result::failed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so it is saved first.
    int failure = errno;
    close(fd);
    if (failure == EWOULDBLOCK) return lock_result::held_elsewhere;
    error = std::strerror(failure);
    return lock_result::failed;
  }
  lock = new file_lock{fd};
  return lock_result::taken;
}

bool rewrite_locked_file(file_lock* lock, const std::string& content) {
  // Emptying the file first leaves no tail of a longer old content. A write cut short counts as a
  // failure.
  return ftruncate(lock->fd, 0) == 0 &&
         pwrite(lock->fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
}

void unlock_file(file_lock* lock) {
  close(lock->fd);  // the lock goes with the descriptor
  delete lock;
}

unsigned readable_by_others(const std::string& path) {
  struct stat st {};
  // The full mode is returned only if a read bit for group or others is set: 0644 gives 0644, 0600
  // gives 0.
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return 0;
  return st.st_mode & 07777;
}

long long file_write_time(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace host_os
