// Win32 backend of the platform layer: kernel semaphores, a waitable timer and
// threads, critical sections, _ftime and the performance counter.
//
// Objects live in small static pools and are never freed, so a call on a
// closed (stale) handle finds a valid slot that reports failure. Each slot's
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
#include <windows.h>
#include <io.h>
#include <mmsystem.h>
#include <sys/timeb.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>

#include "plc_platform.h"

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

struct pooled {
  SRWLOCK lock;   // zero is SRWLOCK_INIT
  bool open;
  int users;      // threads that may still use `native` outside the lock
  HANDLE native;  // semaphore, timer or thread; null once released
  HANDLE closed;  // manual-reset event, set by close; null for threads
};

// Under the slot lock: releases the native handles once nothing can use them.
void release_native(pooled* p) {
  if (p->open || p->users > 0 || !p->native) return;
  CloseHandle(p->native);
  if (p->closed) CloseHandle(p->closed);
  p->native = nullptr;
  p->closed = nullptr;
}

// Slot allocation: round robin over the slots that are closed and released.
template <typename T, size_t N>
T* pool_take(T (&pool)[N], size_t& next) {
  static SRWLOCK alloc_lock = SRWLOCK_INIT;
  AcquireSRWLockExclusive(&alloc_lock);
  T* found = nullptr;
  for (size_t i = 0; i < N && !found; ++i) {
    T* slot = &pool[(next + i) % N];
    AcquireSRWLockExclusive(&slot->base.lock);
    if (!slot->base.open && !slot->base.native) {
      slot->base.open = true;
      found = slot;
      next = (next + i + 1) % N;
    } else {
      ReleaseSRWLockExclusive(&slot->base.lock);
    }
  }
  ReleaseSRWLockExclusive(&alloc_lock);
  if (!found) fail(ERROR_NO_SYSTEM_RESOURCES);
  return found;  // returned locked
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
  ReleaseSRWLockExclusive(&p->lock);
  if (!native) fail(err);
  return native != nullptr;
}

// Marks a slot closed and wakes every waiter; 0 when it was closed already.
int pooled_close(pooled* p) {
  AcquireSRWLockExclusive(&p->lock);
  bool was_open = p->open;
  p->open = false;
  if (was_open && p->closed) SetEvent(p->closed);
  release_native(p);
  ReleaseSRWLockExclusive(&p->lock);
  return was_open ? 1 : fail(ERROR_INVALID_HANDLE);
}

// Registers a waiter of an open slot and hands out its wait pair.
bool enter_wait(pooled* p, HANDLE (&pair)[2]) {
  AcquireSRWLockExclusive(&p->lock);
  bool open = p->open;
  if (open) {
    p->users++;
    pair[0] = p->closed;
    pair[1] = p->native;
  }
  ReleaseSRWLockExclusive(&p->lock);
  if (!open) fail(ERROR_INVALID_HANDLE);
  return open;
}

void leave_use(pooled* p) {
  AcquireSRWLockExclusive(&p->lock);
  p->users--;
  release_native(p);
  ReleaseSRWLockExclusive(&p->lock);
}

// Waits for the slot's object or its close: 0 signalled, -1 closed or failed.
int wait_or_closed(pooled* p) {
  HANDLE pair[2];
  if (!enter_wait(p, pair)) return -1;
  DWORD r = WaitForMultipleObjects(2, pair, FALSE, INFINITE);
  DWORD err = r == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE;
  leave_use(p);
  if (r == WAIT_OBJECT_0 + 1) return 0;
  fail(err);
  return -1;
}

}  // namespace

// Semaphore: the count, the open state and the number of blocked takers live
// in one atomic word, so that a take that need not wait and a release that
// finds no waiter are one compare-exchange each and never enter the kernel
// (under Wine every kernel call is a round trip to the server). The kernel
// semaphore only hands counts to blocked takers:
// - a taker that must wait registers by adding WAITER to the word while the
//   count is 0, then waits on the kernel semaphore (and the closed event);
// - a release that sees a registered waiter removes one registration and
//   releases the kernel semaphore once, under the slot lock (shared), so a
//   close (exclusive) never falls between the two;
// - close clears the whole word; a taker woken by the close still collects a
//   kernel count released before it (the release came first), else fails.
struct plc_sem {
  pooled base;
  std::atomic<uint32_t> word;
};

struct plc_timer {
  pooled base;
};

struct plc_thread {
  pooled base;
  bool joined;
  plc_thread_fn fn;
  void* arg;
};

namespace {

plc_sem sem_pool[16];
plc_timer timer_pool[4];
plc_thread thread_pool[4];
size_t sem_next, timer_next, thread_next;

constexpr uint32_t SEM_COUNT = 1, SEM_OPEN = 2, SEM_WAITER = 4;

plc_sem* win_sem_create(unsigned initial_count) {
  assert(initial_count <= 1);
  plc_sem* s = pool_take(sem_pool, sem_next);
  if (!s) return nullptr;
  s->word.store(0, std::memory_order_relaxed);
  HANDLE native = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (native) s->word.store(SEM_OPEN | (initial_count ? SEM_COUNT : 0), std::memory_order_release);
  return pool_fill(&s->base, native, true) ? s : nullptr;
}

int win_sem_try_take(plc_sem* s) {
  uint32_t w = s->word.load(std::memory_order_relaxed);
  while ((w & (SEM_OPEN | SEM_COUNT)) == (SEM_OPEN | SEM_COUNT))
    if (s->word.compare_exchange_weak(w, w & ~SEM_COUNT, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  return fail((w & SEM_OPEN) ? ERROR_TIMEOUT : ERROR_INVALID_HANDLE);
}

// Takes the count (1), registers as a waiter (0), or finds the semaphore
// closed (-1).
int take_or_register(plc_sem* s) {
  uint32_t w = s->word.load(std::memory_order_relaxed);
  for (;;) {
    if (!(w & SEM_OPEN)) return -1;
    bool taken = w & SEM_COUNT;
    uint32_t next = taken ? w & ~SEM_COUNT : w + SEM_WAITER;
    if (s->word.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed)) return taken;
  }
}

int win_sem_take(plc_sem* s) {
  HANDLE pair[2];
  if (!enter_wait(&s->base, pair)) return -1;
  int state = take_or_register(s);
  DWORD r = state == 0 ? WaitForMultipleObjects(2, pair, FALSE, INFINITE) : WAIT_FAILED;
  bool taken = state == 1 || r == WAIT_OBJECT_0 + 1 ||
               (r == WAIT_OBJECT_0 && WaitForSingleObject(pair[1], 0) == WAIT_OBJECT_0);
  leave_use(&s->base);
  if (taken) return 0;
  fail(ERROR_INVALID_HANDLE);
  return -1;
}

int win_sem_release(plc_sem* s) {
  uint32_t w = s->word.load(std::memory_order_relaxed);
  for (;;) {
    if (!(w & SEM_OPEN)) return fail(ERROR_INVALID_HANDLE);
    if (w & SEM_COUNT) return fail(ERROR_TOO_MANY_POSTS);
    if (w >= SEM_WAITER) break;
    if (s->word.compare_exchange_weak(w, w | SEM_COUNT, std::memory_order_release, std::memory_order_relaxed))
      return 1;
  }
  AcquireSRWLockShared(&s->base.lock);
  int result = 0;
  for (w = s->word.load(std::memory_order_relaxed);;) {
    if (!s->base.open || !(w & SEM_OPEN) || (w & SEM_COUNT)) {
      result = fail((w & SEM_OPEN) ? ERROR_TOO_MANY_POSTS : ERROR_INVALID_HANDLE);
      break;
    }
    bool to_waiter = w >= SEM_WAITER;
    uint32_t next = to_waiter ? w - SEM_WAITER : w | SEM_COUNT;
    if (s->word.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed)) {
      result = !to_waiter || ReleaseSemaphore(s->base.native, 1, nullptr) ? 1 : fail_last();
      break;
    }
  }
  ReleaseSRWLockShared(&s->base.lock);
  return result;
}

int win_sem_close(plc_sem* s) {
  AcquireSRWLockExclusive(&s->base.lock);
  s->word.store(0, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&s->base.lock);
  return pooled_close(&s->base);
}

HANDLE create_timer() {
  HANDLE named = CreateWaitableTimerA(nullptr, FALSE, "WaitableTimer");
  if (named && GetLastError() != ERROR_ALREADY_EXISTS) return named;
  if (named) CloseHandle(named);
  return CreateWaitableTimerA(nullptr, FALSE, nullptr);
}

plc_timer* win_timer_create() {
  plc_timer* t = pool_take(timer_pool, timer_next);
  if (!t) return nullptr;
  return pool_fill(&t->base, create_timer(), true) ? t : nullptr;
}

// A remembered expiry is cleared first: stopped, the timer cannot expire
// between the clearing and the new setting (Wine keeps the signalled state
// across SetWaitableTimer).
int win_timer_set(plc_timer* t, int64_t due_100ns, uint32_t period_ms) {
  // Negative: relative to now. Zero is an absolute time long past: at once.
  LARGE_INTEGER due;
  due.QuadPart = due_100ns > 0 ? -due_100ns : 0;
  AcquireSRWLockShared(&t->base.lock);
  bool open = t->base.open;
  if (open) {
    CancelWaitableTimer(t->base.native);
    WaitForSingleObject(t->base.native, 0);
  }
  BOOL set = open && SetWaitableTimer(t->base.native, &due, static_cast<LONG>(period_ms), nullptr, nullptr, FALSE);
  DWORD err = open ? GetLastError() : ERROR_INVALID_HANDLE;
  ReleaseSRWLockShared(&t->base.lock);
  return set ? 1 : fail(err);
}

int win_timer_wait(plc_timer* t) { return wait_or_closed(&t->base); }

int win_timer_close(plc_timer* t) { return pooled_close(&t->base); }

// The new thread counts as a user of its slot until it has copied its
// procedure and argument, so the slot cannot be reused under it.
DWORD WINAPI thread_trampoline(void* arg) {
  plc_thread* t = static_cast<plc_thread*>(arg);
  plc_thread_fn fn = t->fn;
  void* fn_arg = t->arg;
  leave_use(&t->base);
  return fn(fn_arg);
}

plc_thread* win_thread_start(plc_thread_fn fn, void* arg) {
  plc_thread* t = pool_take(thread_pool, thread_next);
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->joined = false;
  t->base.users = 1;
  HANDLE native = CreateThread(nullptr, 0, thread_trampoline, t, 0, nullptr);
  if (!native) t->base.users = 0;
  return pool_fill(&t->base, native, false) ? t : nullptr;
}

int win_thread_join(plc_thread* t) {
  AcquireSRWLockExclusive(&t->base.lock);
  bool joinable = t->base.open && !t->joined;
  HANDLE native = t->base.native;
  if (joinable) {
    t->joined = true;  // claimed under the lock: one joiner only
    t->base.users++;
  }
  ReleaseSRWLockExclusive(&t->base.lock);
  if (!joinable) return fail(ERROR_INVALID_HANDLE);
  DWORD r = WaitForSingleObject(native, INFINITE);
  DWORD err = GetLastError();
  leave_use(&t->base);
  return r == WAIT_OBJECT_0 ? 1 : fail(err);
}

int win_thread_close(plc_thread* t) { return pooled_close(&t->base); }

int win_thread_set_realtime(int priority) {
  if (priority <= 0) return fail(ERROR_INVALID_PARAMETER);
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) ? 1 : fail_last();
}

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

// rename() fails on Windows when the target exists. Write-through makes the
// new directory entry durable before the call returns, which is why dir_sync
// has nothing left to do.
int win_file_replace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 1 : fail_last();
}

int win_file_sync(std::FILE* file) {
  SetLastError(ERROR_SUCCESS);
  if (fflush(file) != 0) {
    DWORD err = GetLastError();
    return fail(err != ERROR_SUCCESS ? err : ERROR_WRITE_FAULT);
  }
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
    win_sem_create,   win_sem_try_take,  win_sem_take,      win_sem_release,
    win_sem_close,    win_timer_create,  win_timer_set,     win_timer_wait,
    win_timer_close,  win_thread_start,  win_thread_join,   win_thread_close,
    win_thread_set_realtime,
    win_cs_init,      win_cs_enter,      win_cs_try_enter,  win_cs_leave,
    win_cs_delete,    win_atomic_cas32,  win_wall_clock,    win_monotonic_ns,
    win_timer_resolution_1ms, win_file_replace, win_file_sync, win_dir_sync,
    win_last_error,
};
