// The operating-system services the runtime relies on, and nothing more.
//
// One backend per OS implements this set (posix/, win32/); the core never
// includes an OS header. Every service is reached through the table `plc_os`,
// so a test can wrap or replace a single call (record what reached the timer,
// make a creation fail) without any switch in production code.
//
// Handles (`plc_sem*`, `plc_timer*`, `plc_thread*`) name a pool slot and the
// generation it had when it was opened; slots are never freed while the
// library is loaded. After close, every call on a stale handle fails, also
// once its slot has been reused by a later object. A null handle is one that
// was never opened: calls on it fail as on a stale one.
//
// Return conventions: creators return a handle or null; waits return 0 or -1;
// every other call returns non-zero on success and 0 on failure. After a
// failure, last_error() gives the OS error code.
#pragma once

#include <cstdint>
#include <cstdio>

// Objects each backend can hold open at once.
constexpr unsigned PLC_SEM_POOL_SIZE = 16;
constexpr unsigned PLC_TIMER_POOL_SIZE = 4;
constexpr unsigned PLC_THREAD_POOL_SIZE = 4;

struct plc_sem;
struct plc_timer;
struct plc_thread;

// Storage for a critical section, large enough for each backend's native lock.
struct plc_cs {
  alignas(8) unsigned char opaque[64];
};

// One wall-clock reading: seconds since 1970-01-01 UTC, milliseconds within
// that second, minutes west of UTC, daylight-saving flag.
struct plc_wall_time {
  int32_t time;
  uint16_t millitm;
  int16_t timezone;
  int16_t dstflag;
};

typedef uint32_t (*plc_thread_fn)(void* arg);

// What a directory entry is, following symbolic links.
enum plc_file_kind : int {
  PLC_FILE_ABSENT = 0,
  PLC_FILE_REGULAR = 1,
  PLC_FILE_DIRECTORY = 2,
  PLC_FILE_OTHER = 3,  // device, FIFO, socket
};

struct plc_os_calls {
  // Semaphore with maximum count 1, starting at `initial_count` (0 or 1).
  // Null on failure, with the error code for last_error().
  plc_sem* (*sem_create)(unsigned initial_count);
  // Takes the count if it is 1 at once: 1 taken, 0 not (held or closed).
  int (*sem_try_take)(plc_sem* sem);
  // Waits without limit for the count: 0 taken, -1 when the semaphore is or
  // becomes closed (a pending wait fails at once on close, unless a release
  // came first: as on Windows, that release satisfies the wait).
  int (*sem_take)(plc_sem* sem);
  // Raises the count from 0 to 1: non-zero; 0 when it is already 1 or closed.
  int (*sem_release)(plc_sem* sem);
  // Closes: pending and later waits fail, releases report 0. Non-zero on
  // success, 0 when already closed.
  int (*sem_close)(plc_sem* sem);

  // Periodic timer on a fixed grid that remembers at most one expiry. Null
  // on failure.
  plc_timer* (*timer_create)(void);
  // (Re)programs the timer, also while another thread waits on it: first
  // expiry `due_100ns` (100-ns units, relative to now; 0 or less: at once;
  // beyond the clock's range: never), then every `period_ms` (0 counts as 1).
  // Clears a remembered expiry. Non-zero on success.
  int (*timer_set)(plc_timer* timer, int64_t due_100ns, uint32_t period_ms);
  // Waits for the next expiry: 0 expired, -1 closed (a pending wait fails at
  // once on close) or failed. Expiries missed while nobody waited collapse
  // into one, so after an overrun one wait returns at once, then the grid.
  int (*timer_wait)(plc_timer* timer);
  // Closes the timer. Non-zero on success.
  int (*timer_close)(plc_timer* timer);

  // Starts `fn(arg)` on a new thread with the default stack. Null on failure.
  plc_thread* (*thread_start)(plc_thread_fn fn, void* arg);
  // Waits until the thread has ended. Non-zero on success.
  int (*thread_join)(plc_thread* thread);
  // Releases the handle. Non-zero on success, 0 when already closed.
  int (*thread_close)(plc_thread* thread);
  // Non-zero while the thread's procedure has neither returned nor been ended
  // by the OS (at process exit Windows ends every other thread first).
  int (*thread_running)(plc_thread* thread);
  // Runs the calling thread under a real-time class at `priority`, with the
  // process memory locked. Non-zero on success; 0 leaves the thread as it was.
  int (*thread_set_realtime)(int priority);
  // Asks that the calling thread, in the normal class, run in slices of
  // `slice_ns` (its nice value stays): a waking thread with a shorter slice
  // than the running one preempts it. Non-zero on success, also where the OS
  // takes the request and ignores it, or has none (Windows); 0 where the OS
  // refuses it (a kernel without the call).
  int (*thread_set_short_slice)(int64_t slice_ns);
  // Asks the OS to keep every CPU out of idle states deeper than a zero exit
  // latency until cpu_latency_release (the power-management request a
  // real-time measurement makes for itself). Non-zero on success, and where
  // the OS has no such request (Windows).
  int (*cpu_latency_hold)(void);
  // Withdraws the request; harmless when none is held.
  void (*cpu_latency_release)(void);

  void (*cs_init)(plc_cs* cs);
  void (*cs_enter)(plc_cs* cs);
  // Non-zero when entered.
  int (*cs_try_enter)(plc_cs* cs);
  void (*cs_leave)(plc_cs* cs);
  void (*cs_delete)(plc_cs* cs);

  // Atomically: if *target == comparand, *target = exchange. Returns the old
  // value. Full memory barrier. (The argument order is the platform's.)
  int32_t (*atomic_cas32)(volatile int32_t* target, int32_t exchange, int32_t comparand);

  // Wall clock, one reading per call, safe from any thread.
  void (*wall_clock)(plc_wall_time* out);
  // Monotonic clock in nanoseconds, for measurements only.
  int64_t (*monotonic_ns)(void);
  // Asks the OS for 1 ms timer resolution (no-op where timers need none).
  void (*timer_resolution_1ms)(void);
  // Files. The opens accept regular files only (through symbolic links) and
  // never block: a device, FIFO or directory is refused without being read or
  // written. Opens an existing file for reading ("rb").
  std::FILE* (*file_open_read)(const char* name);
  // Opens for reading and writing, created when missing, emptied ("wb+").
  std::FILE* (*file_open_write)(const char* name);
  plc_file_kind (*file_kind)(const char* name);
  // Removes a directory entry that is not a directory.
  int (*file_remove)(const char* name);
  // Renames `from` to `to`, replacing an existing `to`.
  int (*file_replace)(const char* from, const char* to);
  // Hands the stream's buffered bytes to the OS.
  int (*file_flush)(std::FILE* file);
  // Flushes the stream's buffers and then the file's data to its device.
  int (*file_sync)(std::FILE* file);
  // Flushes and closes the stream; it is gone whatever the result.
  int (*file_close)(std::FILE* file);
  // Makes the directory entries of `dir` (a rename within it) durable.
  // Non-zero on success (also where the OS makes renames durable by itself).
  int (*dir_sync)(const char* dir);

  // The calling thread's error code of the last failed call of this table.
  int (*last_error)(void);
};

// The backend's table. Tests may replace entries while no library thread
// runs (before startPLC, after stopPLC) and must restore them.
extern plc_os_calls plc_os;
