// POSIX backend of the platform layer: pthreads, CLOCK_MONOTONIC condition
// waits for the timer, clock_gettime for the clocks, open/fstat for files.
//
// Objects live in small static pools and are never freed. A handle carries
// its slot's generation (plc_handle.h), bumped at open and close: a call on a
// closed handle, or a wait that slept across a close, fails even when the
// slot has been opened anew meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>

#include "plc_platform.h"
#include "plc_pool.h"
#include "plc_sem_word.h"

namespace {

// Initial-exec: a failure stores the code without a call to look the slot up
// (a semaphore's failing try or release may come every cycle).
[[gnu::tls_model("initial-exec")]] thread_local int last_error_code = 0;

int fail(int code) {
  last_error_code = code;
  return 0;
}

int64_t now_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

timespec to_timespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// The slot header of plc_pool.h.
struct pooled {
  pthread_mutex_t mu;
  pthread_cond_t cv;  // waits on CLOCK_MONOTONIC
  bool open;
  bool starting;  // a new thread has not yet copied its procedure and argument
  uint32_t generation;

  struct take_lock {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&mu); }
    void unlock() { pthread_mutex_unlock(&mu); }
  };
  void lock() { pthread_mutex_lock(&mu); }
  void unlock() { pthread_mutex_unlock(&mu); }
  // A new thread reads its slot until it has copied what it runs.
  bool reusable() const { return !starting; }
  void on_close() { pthread_cond_broadcast(&cv); }
  static int fail_exhausted() { return fail(EAGAIN); }
  static int fail_stale() { return fail(EBADF); }
};

void pooled_init(pooled* p) {
  pthread_mutex_init(&p->mu, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&p->cv, &attr);
  pthread_condattr_destroy(&attr);
  p->open = false;
  p->starting = false;
  p->generation = 0;
}

}  // namespace

// Semaphore: the word of plc_sem_word.h takes the fast paths (its ordering
// points SW1-SW6 are labelled here where the backend takes part). Everything
// else runs under the slot's mutex:
// - a taker that must wait registers in the word;
// - a release that sees a registered waiter removes one registration and
//   hands the count to the waiters directly (`granted`), as a kernel
//   semaphore does: the woken thread succeeds even if the semaphore is
//   closed before it runs again;
// - close clears the state (registrations too): waiters that wake to a
//   closed slot or a new generation leave without touching it.
// Aligned to a power of two with the word first: the fast paths find the
// word of a slot index with a shift.
struct alignas(128) sem_slot {
  std::atomic<uint64_t> word;  // the name in the high half, state below
  pooled base;
  unsigned granted;  // counts handed to waiters, not yet collected
};

struct timer_slot {
  pooled base;
  bool armed;
  int64_t next_due_ns;  // next grid point not yet consumed
  int64_t period_ns;
};

struct thread_slot {
  pooled base;
  pthread_t id;
  bool joined;
  bool finished;  // the procedure has returned
  plc_thread_fn fn;
  void* arg;
};

namespace {

sem_slot sem_pool[PLC_SEM_POOL_SIZE];
timer_slot timer_pool[PLC_TIMER_POOL_SIZE];
thread_slot thread_pool[PLC_THREAD_POOL_SIZE];
size_t sem_next, timer_next, thread_next;

pthread_once_t pools_once = PTHREAD_ONCE_INIT;

void pools_init() {
  for (auto& s : sem_pool) pooled_init(&s.base);
  for (auto& t : timer_pool) pooled_init(&t.base);
  for (auto& t : thread_pool) pooled_init(&t.base);
}

void ensure_pools() { pthread_once(&pools_once, pools_init); }

plc_sem* posix_sem_create(unsigned initial_count) {
  assert(initial_count <= 1);
  ensure_pools();
  sem_slot* s = pool_take(sem_pool, sem_next);
  if (!s) return nullptr;
  uint32_t generation = s->base.generation;
  // SW1: SW2.
  s->word.store(sem_word(handle_name_of(generation), SEM_OPEN | (initial_count ? SEM_COUNT : 0)),
                std::memory_order_release);
  pthread_mutex_unlock(&s->base.mu);
  return pool_handle<plc_sem*>(sem_pool, s, generation);
}

// The slot of a live handle, locked; null (unlocked, EBADF) for a stale one.
template <typename T, size_t N, typename Handle>
T* lock_live(T (&pool)[N], Handle handle, uint32_t* generation) {
  T* slot = pool_slot(pool, handle, generation);
  if (!slot) {
    fail(EBADF);
    return nullptr;
  }
  pthread_mutex_lock(&slot->base.mu);
  if (pool_live(&slot->base, *generation)) return slot;
  pthread_mutex_unlock(&slot->base.mu);
  fail(EBADF);
  return nullptr;
}

int posix_sem_try_take(plc_sem* handle) {
  uint64_t name;
  sem_slot* s = pool_slot_named(sem_pool, handle, &name);
  switch (s ? sem_try_take(s->word, name) : sem_outcome::stale) {
    case sem_outcome::done: return 1;
    case sem_outcome::no_count: return fail(EBUSY);
    default: return fail(EBADF);
  }
}

int posix_sem_take(plc_sem* handle) {
  if (posix_sem_try_take(handle)) return 0;
  uint32_t generation;
  sem_slot* s = lock_live(sem_pool, handle, &generation);
  if (!s) return -1;
  sem_outcome state = sem_take_or_register(s->word, handle_name_of(generation));  // SW2 or SW4
  bool taken = state == sem_outcome::done;
  while (state == sem_outcome::registered && !taken) {
    if (s->granted > 0) {
      s->granted--;  // SW5's hand-over, under the mutex
      taken = true;
    } else if (!pool_live(&s->base, generation)) {
      break;
    } else {
      pthread_cond_wait(&s->base.cv, &s->base.mu);
    }
  }
  pthread_mutex_unlock(&s->base.mu);
  if (!taken) {
    fail(EBADF);
    return -1;
  }
  return 0;
}

// Under the mutex: a registered waiter gets the count, else the count is set.
// The waiter is signalled after the unlock, so that it does not wake only to
// wait for the mutex (a waiter looks at `granted` under the mutex before it
// sleeps, so the signal cannot be missed). Out of line, so that the fast
// path keeps no frame.
[[gnu::noinline]] int release_slow(plc_sem* handle) {
  uint32_t generation;
  sem_slot* s = lock_live(sem_pool, handle, &generation);
  if (!s) return 0;
  sem_outcome step = sem_grant(s->word, handle_name_of(generation));  // SW5
  bool granted = step == sem_outcome::has_waiter;
  if (granted) s->granted++;  // SW5's hand-over: the taker collects it under the mutex
  int result = granted || step == sem_outcome::done ? 1 : fail(step == sem_outcome::full ? EOVERFLOW : EBADF);
  pthread_mutex_unlock(&s->base.mu);
  if (result && granted) pthread_cond_signal(&s->base.cv);
  return result;
}

int posix_sem_release(plc_sem* handle) {
  uint64_t name;
  sem_slot* s = pool_slot_named(sem_pool, handle, &name);
  switch (s ? sem_release_fast(s->word, name) : sem_outcome::stale) {
    case sem_outcome::done: return 1;
    case sem_outcome::has_waiter: return release_slow(handle);
    case sem_outcome::full: return fail(EOVERFLOW);
    default: return fail(EBADF);
  }
}

int posix_sem_close(plc_sem* handle) {
  uint32_t generation;
  sem_slot* s = lock_live(sem_pool, handle, &generation);
  if (!s) return 0;
  s->word.store(sem_word(handle_name_of(generation), 0), std::memory_order_relaxed);  // SW6
  pthread_mutex_unlock(&s->base.mu);
  return pool_close_slot(&s->base, generation);
}

plc_timer* posix_timer_create() {
  ensure_pools();
  timer_slot* t = pool_take(timer_pool, timer_next);
  if (!t) return nullptr;
  t->armed = false;
  uint32_t generation = t->base.generation;
  pthread_mutex_unlock(&t->base.mu);
  return pool_handle<plc_timer*>(timer_pool, t, generation);
}

// now + delay without overflow: a deadline beyond the clock's range is never.
int64_t deadline_after(int64_t now, int64_t delay_ns) {
  return delay_ns > INT64_MAX - now ? INT64_MAX : now + delay_ns;
}

int posix_timer_set(plc_timer* handle, int64_t due_100ns, uint32_t period_ms) {
  uint32_t generation;
  timer_slot* t = lock_live(timer_pool, handle, &generation);
  if (!t) return 0;
  int64_t delay_ns = due_100ns <= 0 ? 0 : due_100ns > INT64_MAX / 100 ? INT64_MAX : due_100ns * 100;
  t->armed = true;
  t->next_due_ns = deadline_after(now_ns(CLOCK_MONOTONIC), delay_ns);
  t->period_ns = static_cast<int64_t>(period_ms > 0 ? period_ms : 1) * 1000000;
  pthread_cond_broadcast(&t->base.cv);
  pthread_mutex_unlock(&t->base.mu);
  return 1;
}

int posix_timer_wait(plc_timer* handle) {
  uint32_t generation;
  timer_slot* t = lock_live(timer_pool, handle, &generation);
  if (!t) return -1;
  for (;;) {
    if (!pool_live(&t->base, generation)) {
      pthread_mutex_unlock(&t->base.mu);
      fail(EBADF);
      return -1;
    }
    if (!t->armed) {
      pthread_cond_wait(&t->base.cv, &t->base.mu);
      continue;
    }
    int64_t now = now_ns(CLOCK_MONOTONIC);
    if (now >= t->next_due_ns) {
      // Consume the expiry; grid points that passed meanwhile are lost.
      int64_t missed = (now - t->next_due_ns) / t->period_ns;
      t->next_due_ns = deadline_after(t->next_due_ns, (missed + 1) * t->period_ns);
      pthread_mutex_unlock(&t->base.mu);
      return 0;
    }
    timespec deadline = to_timespec(t->next_due_ns);
    pthread_cond_timedwait(&t->base.cv, &t->base.mu, &deadline);
  }
}

int posix_timer_close(plc_timer* handle) { return pool_close(timer_pool, handle); }

void* thread_trampoline(void* arg) {
  thread_slot* t = static_cast<thread_slot*>(arg);
  // Timer waits of our threads wake on time, not up to the default 50 us
  // late: the counterpart of a 1 ms timer resolution request.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // The slot cannot be reused (after a close without join) until the new
  // thread has copied what it runs.
  pthread_mutex_lock(&t->base.mu);
  plc_thread_fn fn = t->fn;
  void* fn_arg = t->arg;
  t->base.starting = false;
  pthread_mutex_unlock(&t->base.mu);
  fn(fn_arg);
  pthread_mutex_lock(&t->base.mu);
  t->finished = true;
  pthread_mutex_unlock(&t->base.mu);
  return nullptr;
}

plc_thread* posix_thread_start(plc_thread_fn fn, void* arg) {
  ensure_pools();
  thread_slot* t = pool_take(thread_pool, thread_next);
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->joined = false;
  t->finished = false;
  uint32_t generation = t->base.generation;
  int rc = pthread_create(&t->id, nullptr, thread_trampoline, t);
  t->base.starting = rc == 0;
  if (rc != 0) t->base.open = false;
  pthread_mutex_unlock(&t->base.mu);
  if (rc != 0) {
    fail(rc);
    return nullptr;
  }
  return pool_handle<plc_thread*>(thread_pool, t, generation);
}

int posix_thread_join(plc_thread* handle) {
  uint32_t generation;
  thread_slot* t = lock_live(thread_pool, handle, &generation);
  if (!t) return 0;
  bool joinable = !t->joined;
  t->joined = true;  // claimed under the lock: one joiner only
  pthread_t id = t->id;
  pthread_mutex_unlock(&t->base.mu);
  if (!joinable) return fail(EINVAL);
  int rc = pthread_join(id, nullptr);
  return rc == 0 ? 1 : fail(rc);
}

int posix_thread_close(plc_thread* handle) {
  uint32_t generation;
  thread_slot* t = lock_live(thread_pool, handle, &generation);
  if (!t) return 0;
  if (!t->joined) pthread_detach(t->id);
  pthread_mutex_unlock(&t->base.mu);
  return pool_close_slot(&t->base, generation);
}

int posix_thread_running(plc_thread* handle) {
  uint32_t generation;
  thread_slot* t = lock_live(thread_pool, handle, &generation);
  if (!t) return 0;
  bool running = !t->finished;
  pthread_mutex_unlock(&t->base.mu);
  return running;
}

int posix_thread_set_realtime(int priority) {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return fail(errno);
  sched_param param{};
  param.sched_priority = priority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) {
    munlockall();
    return fail(rc);
  }
  return 1;
}

// The kernel's sched_attr, first version: the C library has no wrapper.
struct kernel_sched_attr {
  uint32_t size, policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime_ns, deadline_ns, period_ns;  // runtime: the slice in the normal class
};

// The thread's attributes are read first, so that its policy and nice value
// are written back as they were. Kernels before EEVDF ignore the slice.
int posix_thread_set_short_slice(int64_t slice_ns) {
  kernel_sched_attr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return fail(errno);
  attr.size = sizeof attr;
  attr.runtime_ns = static_cast<uint64_t>(slice_ns);
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return fail(errno);
  return 1;
}

// The request lasts while the file stays open (the kernel's PM QoS
// interface): the value written is the latency allowed, in microseconds.
int cpu_latency_fd = -1;

int posix_cpu_latency_hold(void) {
  if (cpu_latency_fd >= 0) return 1;
  int fd = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  const int32_t none = 0;
  if (write(fd, &none, sizeof none) != static_cast<ssize_t>(sizeof none)) {
    int error = errno;
    close(fd);
    return fail(error);
  }
  cpu_latency_fd = fd;
  return 1;
}

void posix_cpu_latency_release(void) {
  if (cpu_latency_fd < 0) return;
  close(cpu_latency_fd);
  cpu_latency_fd = -1;
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(plc_cs::opaque), "plc_cs too small");
static_assert(alignof(pthread_mutex_t) <= alignof(plc_cs), "plc_cs misaligned");

pthread_mutex_t* native(plc_cs* cs) { return reinterpret_cast<pthread_mutex_t*>(cs->opaque); }

void posix_cs_init(plc_cs* cs) { pthread_mutex_init(new (cs->opaque) pthread_mutex_t, nullptr); }
void posix_cs_enter(plc_cs* cs) { pthread_mutex_lock(native(cs)); }
int posix_cs_try_enter(plc_cs* cs) { return pthread_mutex_trylock(native(cs)) == 0; }
void posix_cs_leave(plc_cs* cs) { pthread_mutex_unlock(native(cs)); }
void posix_cs_delete(plc_cs* cs) { pthread_mutex_destroy(native(cs)); }

int32_t posix_atomic_cas32(volatile int32_t* target, int32_t exchange, int32_t comparand) {
  int32_t expected = comparand;
  __atomic_compare_exchange_n(target, &expected, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

void posix_wall_clock(plc_wall_time* out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  out->time = static_cast<int32_t>(ts.tv_sec);
  out->millitm = static_cast<uint16_t>(ts.tv_nsec / 1000000);
  out->timezone = 0;
  out->dstflag = 0;
}

int64_t posix_monotonic_ns() { return now_ns(CLOCK_MONOTONIC); }

void posix_timer_resolution_1ms() {}

plc_file_kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return PLC_FILE_REGULAR;
  return S_ISDIR(mode) ? PLC_FILE_DIRECTORY : PLC_FILE_OTHER;
}

// Opens only a regular file: the entry is looked at before the open (so no
// device is ever opened) and the open descriptor again (the entry may have
// changed in between). O_NONBLOCK keeps a FIFO from blocking the open.
int open_regular(const char* name, int flags) {
  struct stat st;
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
    fail(S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
    return -1;
  }
  int fd = open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    fail(errno);
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fail(ENXIO);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::FILE* stream_of(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, mode);
  if (!file) {
    fail(errno);
    close(fd);
  }
  return file;
}

std::FILE* posix_file_open_read(const char* name) { return stream_of(open_regular(name, O_RDONLY), "rb"); }

std::FILE* posix_file_open_write(const char* name) {
  int fd = open_regular(name, O_RDWR | O_CREAT);
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    fail(errno);
    close(fd);
    return nullptr;
  }
  return stream_of(fd, "wb+");
}

plc_file_kind posix_file_kind(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 ? kind_of(st.st_mode) : PLC_FILE_ABSENT;
}

int posix_file_remove(const char* name) { return unlink(name) == 0 ? 1 : fail(errno); }

int posix_file_replace(const char* from, const char* to) { return rename(from, to) == 0 ? 1 : fail(errno); }

int posix_file_flush(std::FILE* file) { return fflush(file) == 0 ? 1 : fail(errno); }

int posix_file_close(std::FILE* file) { return fclose(file) == 0 ? 1 : fail(errno); }

int posix_file_sync(std::FILE* file) {
  if (fflush(file) != 0 || fsync(fileno(file)) != 0) return fail(errno);
  return 1;
}

int posix_dir_sync(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  return rc == 0 ? 1 : fail(err);
}

int posix_last_error() { return last_error_code; }

}  // namespace

plc_os_calls plc_os = {
    .sem_create = posix_sem_create,
    .sem_try_take = posix_sem_try_take,
    .sem_take = posix_sem_take,
    .sem_release = posix_sem_release,
    .sem_close = posix_sem_close,
    .timer_create = posix_timer_create,
    .timer_set = posix_timer_set,
    .timer_wait = posix_timer_wait,
    .timer_close = posix_timer_close,
    .thread_start = posix_thread_start,
    .thread_join = posix_thread_join,
    .thread_close = posix_thread_close,
    .thread_running = posix_thread_running,
    .thread_set_realtime = posix_thread_set_realtime,
    .thread_set_short_slice = posix_thread_set_short_slice,
    .cpu_latency_hold = posix_cpu_latency_hold,
    .cpu_latency_release = posix_cpu_latency_release,
    .cs_init = posix_cs_init,
    .cs_enter = posix_cs_enter,
    .cs_try_enter = posix_cs_try_enter,
    .cs_leave = posix_cs_leave,
    .cs_delete = posix_cs_delete,
    .atomic_cas32 = posix_atomic_cas32,
    .wall_clock = posix_wall_clock,
    .monotonic_ns = posix_monotonic_ns,
    .timer_resolution_1ms = posix_timer_resolution_1ms,
    .file_open_read = posix_file_open_read,
    .file_open_write = posix_file_open_write,
    .file_kind = posix_file_kind,
    .file_remove = posix_file_remove,
    .file_replace = posix_file_replace,
    .file_flush = posix_file_flush,
    .file_sync = posix_file_sync,
    .file_close = posix_file_close,
    .dir_sync = posix_dir_sync,
    .last_error = posix_last_error,
};
