// Win32 backend of the platform layer: kernel semaphores, a waitable timer and
// threads, critical sections, _ftime and the performance counter.
//
// Objects live in small static pools and are never freed. A handle carries
// its slot's generation (plc_handle.h), bumped at open and close, so a call on
// a closed handle fails, also once the slot has been reused. Each slot's
// state is guarded by a slim lock under which no call can block. A wait runs
// outside that lock, on the native object together with the slot's
// manual-reset "closed" event (listed first, so a close wins over a pending
// count or expiry): closing wakes every waiter at once. The native handles of
// a closed slot are released by whoever leaves it last, the close or the last
// waiter, never while a wait may still use them, and only then can the slot
// be taken again.
//
// The timer is created with the name "WaitableTimer". Named objects are shared
// by every process of a session, so when that name is already in use (another
// PLC, or a second timer of ours) an unnamed timer is made instead: two timers
// must never be one object.
//
// thread_set_realtime maps to THREAD_PRIORITY_TIME_CRITICAL, the highest
// priority within the process's class; Windows has no per-thread FIFO class and
// no call that pins all of a process's memory, so `priority` only has to be
// positive and memory is not locked.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// windows.h first: the other Windows headers take their types from it.
#include <windows.h>

#include <io.h>
#include <mmsystem.h>
#include <sys/stat.h>
#include <sys/timeb.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>

#include "plc_platform.h"
#include "plc_pool.h"
#include "plc_sem_word.h"

namespace {

// The error slot is per thread and filled without allocating (thread_local
// would allocate on the first failure of each thread, the cycle thread too).
DWORD error_slot = TLS_OUT_OF_INDEXES;
INIT_ONCE error_slot_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK alloc_error_slot(PINIT_ONCE, void*, void**) {
  error_slot = TlsAlloc();
  return TRUE;
}

int fail(DWORD code) {
  InitOnceExecuteOnce(&error_slot_once, alloc_error_slot, nullptr, nullptr);
  if (error_slot != TLS_OUT_OF_INDEXES)
    TlsSetValue(error_slot, reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
  else
    SetLastError(code);
  return 0;
}

int fail_last() { return fail(GetLastError()); }

// The slot header of plc_pool.h.
struct pooled {
  SRWLOCK srw;  // zero is SRWLOCK_INIT
  bool open;
  uint32_t generation;
  int users;      // threads that may still use `native` outside the lock
  HANDLE native;  // semaphore, timer or thread; null once released
  HANDLE closed;  // manual-reset event, set by close; null for threads

  struct take_lock {
    SRWLOCK srw = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }
  };
  void lock() { AcquireSRWLockExclusive(&srw); }
  void unlock() { ReleaseSRWLockExclusive(&srw); }
  // Closed and released: pool_take may hand the slot out again.
  bool reusable() const { return !native; }
  void on_close();
  static int fail_exhausted() { return fail(ERROR_NO_SYSTEM_RESOURCES); }
  static int fail_stale() { return fail(ERROR_INVALID_HANDLE); }
};

// Under the slot lock: releases the native handles once nothing can use them.
void release_native(pooled* p) {
  if (p->open || p->users > 0 || !p->native) return;
  CloseHandle(p->native);
  if (p->closed) CloseHandle(p->closed);
  p->native = nullptr;
  p->closed = nullptr;
}

void pooled::on_close() {
  if (closed) SetEvent(closed);
  release_native(this);
}

// Completes a slot taken by pool_take with its native object (null: the
// creation failed) and, when `closable`, its closed event; unlocks it.
bool pool_fill(pooled* p, HANDLE native, bool closable) {
  DWORD err = GetLastError();
  HANDLE closed = native && closable ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (native && closable && !closed) {
    err = GetLastError();
    CloseHandle(native);
    native = nullptr;
  }
  p->native = native;
  p->closed = closed;
  p->open = native != nullptr;
  ReleaseSRWLockExclusive(&p->srw);
  if (!native) fail(err);
  return native != nullptr;
}

// Registers a waiter of an open slot and hands out its wait pair.
bool enter_wait(pooled* p, uint32_t generation, HANDLE (&pair)[2]) {
  AcquireSRWLockExclusive(&p->srw);
  bool open = pool_live(p, generation);
  if (open) {
    p->users++;
    pair[0] = p->closed;
    pair[1] = p->native;
  }
  ReleaseSRWLockExclusive(&p->srw);
  if (!open) fail(ERROR_INVALID_HANDLE);
  return open;
}

void leave_use(pooled* p) {
  AcquireSRWLockExclusive(&p->srw);
  p->users--;
  release_native(p);
  ReleaseSRWLockExclusive(&p->srw);
}

// Waits for the slot's object or its close: 0 signalled, -1 closed or failed.
int wait_or_closed(pooled* p, uint32_t generation) {
  HANDLE pair[2];
  if (!enter_wait(p, generation, pair)) return -1;
  DWORD r = WaitForMultipleObjects(2, pair, FALSE, INFINITE);
  DWORD err = r == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE;
  leave_use(p);
  if (r == WAIT_OBJECT_0 + 1) return 0;
  fail(err);
  return -1;
}

}  // namespace

// Semaphore: the word of plc_sem_word.h takes the fast paths (its ordering
// points SW1-SW6 are labelled here where the backend takes part), which never
// enter the kernel (under Wine every kernel call is a round trip to the
// server). The kernel semaphore only hands counts to blocked takers:
// - a taker that must wait registers in the word, then waits on the kernel
//   semaphore (and the closed event);
// - a release that sees a registered waiter removes one registration and
//   releases the kernel semaphore once, under the slot lock (shared), so a
//   close (exclusive) never falls between the two;
// - close clears the state; a taker woken by the close still collects a
//   kernel count released before it (the release came first), else fails.
struct sem_slot {
  pooled base;
  std::atomic<uint64_t> word;  // the name in the high half, state below
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the semaphore word needs a lock-free exchange");

struct timer_slot {
  pooled base;
};

struct thread_slot {
  pooled base;
  bool joined;
  HMODULE module;  // the reference the running thread holds
  plc_thread_fn fn;
  void* arg;
};

namespace {

sem_slot sem_pool[PLC_SEM_POOL_SIZE];
timer_slot timer_pool[PLC_TIMER_POOL_SIZE];
thread_slot thread_pool[PLC_THREAD_POOL_SIZE];
size_t sem_next, timer_next, thread_next;

// The slot a handle names; a value no pool handed out names the never-opened
// slot below, which fails every call.
pooled never_opened{SRWLOCK_INIT, false, 0, 0, nullptr, nullptr};

template <typename T, size_t N, typename Handle>
pooled* slot_of(T (&pool)[N], Handle handle, uint32_t* generation) {
  T* slot = pool_slot(pool, handle, generation);
  return slot ? &slot->base : &never_opened;
}

template <typename T, size_t N, typename Handle>
int wait_on(T (&pool)[N], Handle handle) {
  uint32_t generation;
  pooled* p = slot_of(pool, handle, &generation);
  return wait_or_closed(p, generation);
}

plc_sem* win_sem_create(unsigned initial_count) {
  assert(initial_count <= 1);
  sem_slot* s = pool_take(sem_pool, sem_next);
  if (!s) return nullptr;
  uint32_t generation = s->base.generation;
  uint64_t name = handle_name_of(generation);
  s->word.store(sem_word(name, 0), std::memory_order_relaxed);
  HANDLE native = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (native)  // SW1: SW2
    s->word.store(sem_word(name, SEM_OPEN | (initial_count ? SEM_COUNT : 0)), std::memory_order_release);
  if (!pool_fill(&s->base, native, true)) return nullptr;
  return pool_handle<plc_sem*>(sem_pool, s, generation);
}

int win_sem_try_take(plc_sem* handle) {
  uint64_t name;
  sem_slot* s = pool_slot_named(sem_pool, handle, &name);
  switch (s ? sem_try_take(s->word, name) : sem_outcome::stale) {
    case sem_outcome::done: return 1;
    case sem_outcome::no_count: return fail(ERROR_TIMEOUT);
    default: return fail(ERROR_INVALID_HANDLE);
  }
}

int win_sem_take(plc_sem* handle) {
  if (win_sem_try_take(handle)) return 0;
  uint32_t generation;
  sem_slot* s = pool_slot(sem_pool, handle, &generation);
  HANDLE pair[2];
  if (!s || !enter_wait(&s->base, generation, pair)) {
    fail(ERROR_INVALID_HANDLE);
    return -1;
  }
  sem_outcome state = sem_take_or_register(s->word, handle_name_of(generation));
  // SW4, then SW5's hand-over: the kernel semaphore's count.
  DWORD r = state == sem_outcome::registered ? WaitForMultipleObjects(2, pair, FALSE, INFINITE) : WAIT_FAILED;
  bool taken = state == sem_outcome::done || r == WAIT_OBJECT_0 + 1 ||
               (r == WAIT_OBJECT_0 && WaitForSingleObject(pair[1], 0) == WAIT_OBJECT_0);
  leave_use(&s->base);
  if (taken) return 0;
  fail(ERROR_INVALID_HANDLE);
  return -1;
}

// Under the shared slot lock: a registered waiter gets the count through the
// kernel semaphore, else the count is set.
int release_slow(plc_sem* handle) {
  uint32_t generation;
  sem_slot* s = pool_slot(sem_pool, handle, &generation);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  AcquireSRWLockShared(&s->base.srw);
  sem_outcome step =
      pool_live(&s->base, generation) ? sem_grant(s->word, handle_name_of(generation)) : sem_outcome::stale;  // SW5
  int result;
  if (step == sem_outcome::done)
    result = 1;
  else if (step == sem_outcome::has_waiter)
    result = ReleaseSemaphore(s->base.native, 1, nullptr) ? 1 : fail_last();  // SW5's hand-over
  else
    result = fail(step == sem_outcome::full ? ERROR_TOO_MANY_POSTS : ERROR_INVALID_HANDLE);
  ReleaseSRWLockShared(&s->base.srw);
  return result;
}

int win_sem_release(plc_sem* handle) {
  uint64_t name;
  sem_slot* s = pool_slot_named(sem_pool, handle, &name);
  switch (s ? sem_release_fast(s->word, name) : sem_outcome::stale) {
    case sem_outcome::done: return 1;
    case sem_outcome::has_waiter: return release_slow(handle);
    case sem_outcome::full: return fail(ERROR_TOO_MANY_POSTS);
    default: return fail(ERROR_INVALID_HANDLE);
  }
}

int win_sem_close(plc_sem* handle) {
  uint32_t generation;
  sem_slot* s = pool_slot(sem_pool, handle, &generation);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  AcquireSRWLockExclusive(&s->base.srw);
  if (pool_live(&s->base, generation))
    s->word.store(sem_word(handle_name_of(generation), 0), std::memory_order_relaxed);  // SW6
  ReleaseSRWLockExclusive(&s->base.srw);
  return pool_close_slot(&s->base, generation);
}

HANDLE create_timer() {
  HANDLE named = CreateWaitableTimerA(nullptr, FALSE, "WaitableTimer");
  if (named && GetLastError() != ERROR_ALREADY_EXISTS) return named;
  if (named) CloseHandle(named);
  return CreateWaitableTimerA(nullptr, FALSE, nullptr);
}

plc_timer* win_timer_create() {
  timer_slot* t = pool_take(timer_pool, timer_next);
  if (!t) return nullptr;
  uint32_t generation = t->base.generation;
  if (!pool_fill(&t->base, create_timer(), true)) return nullptr;
  return pool_handle<plc_timer*>(timer_pool, t, generation);
}

// A remembered expiry is cleared first: stopped, the timer cannot expire
// between the clearing and the new setting (Wine keeps the signalled state
// across SetWaitableTimer).
int win_timer_set(plc_timer* handle, int64_t due_100ns, uint32_t period_ms) {
  // Negative: relative to now. Zero is an absolute time long past: at once.
  LARGE_INTEGER due;
  due.QuadPart = due_100ns > 0 ? -due_100ns : 0;
  LONG period = period_ms == 0 ? 1 : period_ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(period_ms);
  uint32_t generation;
  pooled* p = slot_of(timer_pool, handle, &generation);
  AcquireSRWLockShared(&p->srw);
  bool open = pool_live(p, generation);
  if (open) {
    CancelWaitableTimer(p->native);
    WaitForSingleObject(p->native, 0);
  }
  BOOL set = open && SetWaitableTimer(p->native, &due, period, nullptr, nullptr, FALSE);
  DWORD err = open ? GetLastError() : ERROR_INVALID_HANDLE;
  ReleaseSRWLockShared(&p->srw);
  return set ? 1 : fail(err);
}

int win_timer_wait(plc_timer* handle) { return wait_on(timer_pool, handle); }

int win_timer_close(plc_timer* handle) { return pool_close(timer_pool, handle); }

// The new thread counts as a user of its slot until it has copied its
// procedure and argument, so the slot cannot be reused under it. It holds a
// reference to this module while it runs and drops it on its way out, so a
// host's FreeLibrary never unmaps code a thread of ours still runs (joining
// the thread from the unload itself would deadlock on the loader lock).
DWORD WINAPI thread_trampoline(void* arg) {
  thread_slot* t = static_cast<thread_slot*>(arg);
  plc_thread_fn fn = t->fn;
  void* fn_arg = t->arg;
  HMODULE module = t->module;
  leave_use(&t->base);
  DWORD result = fn(fn_arg);
  if (module) FreeLibraryAndExitThread(module, result);
  return result;
}

HMODULE this_module_referenced() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&thread_trampoline), &module);
  return module;
}

plc_thread* win_thread_start(plc_thread_fn fn, void* arg) {
  thread_slot* t = pool_take(thread_pool, thread_next);
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->joined = false;
  t->base.users = 1;
  t->module = this_module_referenced();
  uint32_t generation = t->base.generation;
  HANDLE native = CreateThread(nullptr, 0, thread_trampoline, t, 0, nullptr);
  if (!native) {
    t->base.users = 0;
    if (t->module) FreeLibrary(t->module);
  }
  if (!pool_fill(&t->base, native, false)) return nullptr;
  return pool_handle<plc_thread*>(thread_pool, t, generation);
}

int win_thread_join(plc_thread* handle) {
  uint32_t generation;
  thread_slot* t = pool_slot(thread_pool, handle, &generation);
  if (!t) return fail(ERROR_INVALID_HANDLE);
  AcquireSRWLockExclusive(&t->base.srw);
  bool joinable = pool_live(&t->base, generation) && !t->joined;
  HANDLE native = t->base.native;
  if (joinable) {
    t->joined = true;  // claimed under the lock: one joiner only
    t->base.users++;
  }
  ReleaseSRWLockExclusive(&t->base.srw);
  if (!joinable) return fail(ERROR_INVALID_HANDLE);
  DWORD r = WaitForSingleObject(native, INFINITE);
  DWORD err = GetLastError();
  leave_use(&t->base);
  return r == WAIT_OBJECT_0 ? 1 : fail(err);
}

int win_thread_close(plc_thread* handle) { return pool_close(thread_pool, handle); }

int win_thread_running(plc_thread* handle) {
  uint32_t generation;
  pooled* p = slot_of(thread_pool, handle, &generation);
  AcquireSRWLockShared(&p->srw);
  bool running = pool_live(p, generation) && WaitForSingleObject(p->native, 0) == WAIT_TIMEOUT;
  ReleaseSRWLockShared(&p->srw);
  return running;
}

int win_thread_set_realtime(int priority) {
  if (priority <= 0) return fail(ERROR_INVALID_PARAMETER);
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) ? 1 : fail_last();
}

// Windows has no per-thread time slice to ask for: its quanta are the
// system's, and a woken thread preempts by priority alone.
int win_thread_set_short_slice(int64_t) { return 1; }

// Windows has no request for a CPU's idle-state exit latency.
int win_cpu_latency_hold(void) { return 1; }
void win_cpu_latency_release(void) {}

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(plc_cs::opaque), "plc_cs too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(plc_cs), "plc_cs misaligned");

CRITICAL_SECTION* native(plc_cs* cs) { return reinterpret_cast<CRITICAL_SECTION*>(cs->opaque); }

void win_cs_init(plc_cs* cs) { InitializeCriticalSection(new (cs->opaque) CRITICAL_SECTION); }
void win_cs_enter(plc_cs* cs) { EnterCriticalSection(native(cs)); }
int win_cs_try_enter(plc_cs* cs) { return TryEnterCriticalSection(native(cs)) ? 1 : 0; }
void win_cs_leave(plc_cs* cs) { LeaveCriticalSection(native(cs)); }
void win_cs_delete(plc_cs* cs) { DeleteCriticalSection(native(cs)); }

static_assert(sizeof(LONG) == sizeof(int32_t), "LONG is 32 bits");

int32_t win_atomic_cas32(volatile int32_t* target, int32_t exchange, int32_t comparand) {
  return InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(target), exchange, comparand);
}

void win_wall_clock(plc_wall_time* out) {
  struct _timeb now;
  _ftime(&now);
  out->time = static_cast<int32_t>(now.time);
  out->millitm = now.millitm;
  out->timezone = now.timezone;
  out->dstflag = now.dstflag;
}

int64_t counter_frequency() {
  static std::atomic<int64_t> frequency{0};
  int64_t f = frequency.load(std::memory_order_relaxed);
  if (f == 0) {
    LARGE_INTEGER q;
    QueryPerformanceFrequency(&q);  // fixed at boot
    f = q.QuadPart;
    frequency.store(f, std::memory_order_relaxed);
  }
  return f;
}

int64_t win_monotonic_ns() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  int64_t f = counter_frequency();
  return c.QuadPart / f * 1000000000 + c.QuadPart % f * 1000000000 / f;
}

void win_timer_resolution_1ms() { timeBeginPeriod(1); }

plc_file_kind kind_of(const char* name) {
  DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return PLC_FILE_ABSENT;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? PLC_FILE_DIRECTORY : PLC_FILE_REGULAR;
}

// Keeps an open stream only when it is a regular file.
std::FILE* regular_only(std::FILE* file) {
  if (!file) {
    DWORD err = GetLastError();
    fail(err != ERROR_SUCCESS ? err : ERROR_OPEN_FAILED);
    return nullptr;
  }
  struct _stat st;
  if (_fstat(_fileno(file), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) return file;
  fclose(file);
  fail(ERROR_BAD_FILE_TYPE);
  return nullptr;
}

std::FILE* win_file_open_read(const char* name) {
  if (kind_of(name) != PLC_FILE_DIRECTORY) return regular_only(fopen(name, "rb"));
  fail(ERROR_DIRECTORY);
  return nullptr;
}

std::FILE* win_file_open_write(const char* name) {
  if (kind_of(name) != PLC_FILE_DIRECTORY) return regular_only(fopen(name, "wb+"));
  fail(ERROR_DIRECTORY);
  return nullptr;
}

plc_file_kind win_file_kind(const char* name) { return kind_of(name); }

int win_file_remove(const char* name) { return DeleteFileA(name) ? 1 : fail_last(); }

// rename() fails on Windows when the target exists. Write-through makes the
// new directory entry durable before the call returns, which is why dir_sync
// has nothing left to do.
int win_file_replace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 1 : fail_last();
}

int win_file_flush(std::FILE* file) {
  SetLastError(ERROR_SUCCESS);
  if (fflush(file) == 0) return 1;
  DWORD err = GetLastError();
  return fail(err != ERROR_SUCCESS ? err : ERROR_WRITE_FAULT);
}

int win_file_close(std::FILE* file) {
  SetLastError(ERROR_SUCCESS);
  if (fclose(file) == 0) return 1;
  DWORD err = GetLastError();
  return fail(err != ERROR_SUCCESS ? err : ERROR_WRITE_FAULT);
}

int win_file_sync(std::FILE* file) {
  if (!win_file_flush(file)) return 0;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  return FlushFileBuffers(h) ? 1 : fail_last();
}

int win_dir_sync(const char*) { return 1; }

int win_last_error() {
  InitOnceExecuteOnce(&error_slot_once, alloc_error_slot, nullptr, nullptr);
  if (error_slot == TLS_OUT_OF_INDEXES) return static_cast<int>(GetLastError());
  return static_cast<int>(reinterpret_cast<uintptr_t>(TlsGetValue(error_slot)));
}

}  // namespace

plc_os_calls plc_os = {
    .sem_create = win_sem_create,
    .sem_try_take = win_sem_try_take,
    .sem_take = win_sem_take,
    .sem_release = win_sem_release,
    .sem_close = win_sem_close,
    .timer_create = win_timer_create,
    .timer_set = win_timer_set,
    .timer_wait = win_timer_wait,
    .timer_close = win_timer_close,
    .thread_start = win_thread_start,
    .thread_join = win_thread_join,
    .thread_close = win_thread_close,
    .thread_running = win_thread_running,
    .thread_set_realtime = win_thread_set_realtime,
    .thread_set_short_slice = win_thread_set_short_slice,
    .cpu_latency_hold = win_cpu_latency_hold,
    .cpu_latency_release = win_cpu_latency_release,
    .cs_init = win_cs_init,
    .cs_enter = win_cs_enter,
    .cs_try_enter = win_cs_try_enter,
    .cs_leave = win_cs_leave,
    .cs_delete = win_cs_delete,
    .atomic_cas32 = win_atomic_cas32,
    .wall_clock = win_wall_clock,
    .monotonic_ns = win_monotonic_ns,
    .timer_resolution_1ms = win_timer_resolution_1ms,
    .file_open_read = win_file_open_read,
    .file_open_write = win_file_open_write,
    .file_kind = win_file_kind,
    .file_remove = win_file_remove,
    .file_replace = win_file_replace,
    .file_flush = win_file_flush,
    .file_sync = win_file_sync,
    .file_close = win_file_close,
    .dir_sync = win_dir_sync,
    .last_error = win_last_error,
};
