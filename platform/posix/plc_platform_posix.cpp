// POSIX backend of the platform layer: pthreads, CLOCK_MONOTONIC condition
// waits for the timer, clock_gettime for the clocks.
//
// Objects live in small static pools and are never freed, so a call on a
// closed (stale) handle finds a valid object that reports failure. A
// generation counter, bumped at create and close, makes a waiter that slept
// across a close fail even if the slot was created anew meanwhile.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <new>

#include "plc_platform.h"

namespace {

thread_local int last_error_code = 0;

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

struct pooled {
  pthread_mutex_t mu;
  pthread_cond_t cv;  // waits on CLOCK_MONOTONIC
  bool open;
  bool starting;  // a new thread has not yet copied its procedure and argument
  unsigned generation;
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

// Slot allocation: round robin over the closed slots of one pool.
template <typename T, size_t N>
T* pool_take(T (&pool)[N], size_t& next) {
  static pthread_mutex_t alloc_mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&alloc_mu);
  T* found = nullptr;
  for (size_t i = 0; i < N && !found; ++i) {
    T* slot = &pool[(next + i) % N];
    pthread_mutex_lock(&slot->base.mu);
    if (!slot->base.open && !slot->base.starting) {
      slot->base.open = true;
      slot->base.generation++;
      found = slot;
      next = (next + i + 1) % N;
    } else {
      pthread_mutex_unlock(&slot->base.mu);
    }
  }
  pthread_mutex_unlock(&alloc_mu);
  if (!found) fail(EAGAIN);
  return found;  // returned locked
}

// Marks a slot closed and wakes every waiter; 0 when it was closed already.
int pooled_close(pooled* p) {
  pthread_mutex_lock(&p->mu);
  bool was_open = p->open;
  p->open = false;
  p->generation++;
  pthread_cond_broadcast(&p->cv);
  pthread_mutex_unlock(&p->mu);
  return was_open ? 1 : fail(EBADF);
}

}  // namespace

// Semaphore: the count, the open state and the number of blocked takers live
// in one atomic word, so that a take that need not wait and a release that
// finds no waiter are one compare-exchange each (acquire for a take, release
// for a release). Everything else runs under the slot's mutex:
// - a taker that must wait registers by adding WAITER to the word while the
//   count is 0 (one compare-exchange, so a racing release either sees it or
//   made the count 1 first, which the taker then takes);
// - a release that sees a registered waiter removes one registration and
//   hands the count to the waiters directly (`granted`), as a kernel
//   semaphore does: the woken thread succeeds even if the semaphore is
//   closed before it runs again;
// - close clears the whole word (registrations too): waiters that wake to a
//   closed slot or a new generation leave without touching it.
struct plc_sem {
  pooled base;
  std::atomic<uint32_t> word;
  unsigned granted;  // counts handed to waiters, not yet collected
};

struct plc_timer {
  pooled base;
  bool armed;
  int64_t next_due_ns;  // next grid point not yet consumed
  int64_t period_ns;
};

struct plc_thread {
  pooled base;
  pthread_t id;
  bool joined;
  plc_thread_fn fn;
  void* arg;
};

namespace {

plc_sem sem_pool[16];
plc_timer timer_pool[4];
plc_thread thread_pool[4];
size_t sem_next, timer_next, thread_next;

pthread_once_t pools_once = PTHREAD_ONCE_INIT;

void pools_init() {
  for (auto& s : sem_pool) pooled_init(&s.base);
  for (auto& t : timer_pool) pooled_init(&t.base);
  for (auto& t : thread_pool) pooled_init(&t.base);
}

void ensure_pools() { pthread_once(&pools_once, pools_init); }

constexpr uint32_t SEM_COUNT = 1, SEM_OPEN = 2, SEM_WAITER = 4;

plc_sem* posix_sem_create(unsigned initial_count) {
  assert(initial_count <= 1);
  ensure_pools();
  plc_sem* s = pool_take(sem_pool, sem_next);
  if (!s) return nullptr;
  s->word.store(SEM_OPEN | (initial_count ? SEM_COUNT : 0), std::memory_order_release);
  pthread_mutex_unlock(&s->base.mu);
  return s;
}

int posix_sem_try_take(plc_sem* s) {
  uint32_t w = s->word.load(std::memory_order_relaxed);
  while ((w & (SEM_OPEN | SEM_COUNT)) == (SEM_OPEN | SEM_COUNT))
    if (s->word.compare_exchange_weak(w, w & ~SEM_COUNT, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  return fail((w & SEM_OPEN) ? EBUSY : EBADF);
}

// Under the mutex: takes the count or registers as a waiter. False when the
// semaphore is closed.
bool take_or_register(plc_sem* s, bool& taken) {
  uint32_t w = s->word.load(std::memory_order_relaxed);
  for (;;) {
    if (!(w & SEM_OPEN)) return false;
    taken = w & SEM_COUNT;
    uint32_t next = taken ? w & ~SEM_COUNT : w + SEM_WAITER;
    if (s->word.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
}

int posix_sem_take(plc_sem* s) {
  if (posix_sem_try_take(s)) return 0;
  pthread_mutex_lock(&s->base.mu);
  unsigned generation = s->base.generation;
  bool taken = false;
  if (take_or_register(s, taken) && !taken) {
    for (;;) {
      if (s->granted > 0) {
        s->granted--;
        taken = true;
        break;
      }
      if (!s->base.open || s->base.generation != generation) break;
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
// sleeps, so the signal cannot be missed).
int release_slow(plc_sem* s) {
  pthread_mutex_lock(&s->base.mu);
  uint32_t w = s->word.load(std::memory_order_relaxed);
  int result = 0;
  bool granted = false;
  for (;;) {
    if (!(w & SEM_OPEN) || (w & SEM_COUNT)) {
      result = fail((w & SEM_OPEN) ? EOVERFLOW : EBADF);
      break;
    }
    granted = w >= SEM_WAITER;
    uint32_t next = granted ? w - SEM_WAITER : w | SEM_COUNT;
    if (s->word.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed)) {
      if (granted) s->granted++;
      result = 1;
      break;
    }
  }
  pthread_mutex_unlock(&s->base.mu);
  if (result && granted) pthread_cond_signal(&s->base.cv);
  return result;
}

int posix_sem_release(plc_sem* s) {
  uint32_t w = s->word.load(std::memory_order_relaxed);
  for (;;) {
    if (!(w & SEM_OPEN)) return fail(EBADF);
    if (w & SEM_COUNT) return fail(EOVERFLOW);
    if (w >= SEM_WAITER) return release_slow(s);
    if (s->word.compare_exchange_weak(w, w | SEM_COUNT, std::memory_order_release, std::memory_order_relaxed))
      return 1;
  }
}

int posix_sem_close(plc_sem* s) {
  pthread_mutex_lock(&s->base.mu);
  s->word.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&s->base.mu);
  return pooled_close(&s->base);
}

plc_timer* posix_timer_create() {
  ensure_pools();
  plc_timer* t = pool_take(timer_pool, timer_next);
  if (!t) return nullptr;
  t->armed = false;
  pthread_mutex_unlock(&t->base.mu);
  return t;
}

int posix_timer_set(plc_timer* t, int64_t due_100ns, uint32_t period_ms) {
  pthread_mutex_lock(&t->base.mu);
  bool open = t->base.open;
  if (open) {
    t->armed = true;
    t->next_due_ns = now_ns(CLOCK_MONOTONIC) + (due_100ns > 0 ? due_100ns * 100 : 0);
    t->period_ns = static_cast<int64_t>(period_ms) * 1000000;
    pthread_cond_broadcast(&t->base.cv);
  }
  pthread_mutex_unlock(&t->base.mu);
  return open ? 1 : fail(EBADF);
}

int posix_timer_wait(plc_timer* t) {
  pthread_mutex_lock(&t->base.mu);
  unsigned generation = t->base.generation;
  for (;;) {
    if (!t->base.open || t->base.generation != generation) {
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
      t->next_due_ns += (missed + 1) * t->period_ns;
      pthread_mutex_unlock(&t->base.mu);
      return 0;
    }
    timespec deadline = to_timespec(t->next_due_ns);
    pthread_cond_timedwait(&t->base.cv, &t->base.mu, &deadline);
  }
}

int posix_timer_close(plc_timer* t) { return pooled_close(&t->base); }

void* thread_trampoline(void* arg) {
  plc_thread* t = static_cast<plc_thread*>(arg);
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
  return nullptr;
}

plc_thread* posix_thread_start(plc_thread_fn fn, void* arg) {
  ensure_pools();
  plc_thread* t = pool_take(thread_pool, thread_next);
  if (!t) return nullptr;
  t->fn = fn;
  t->arg = arg;
  t->joined = false;
  int rc = pthread_create(&t->id, nullptr, thread_trampoline, t);
  t->base.starting = rc == 0;
  if (rc != 0) t->base.open = false;
  pthread_mutex_unlock(&t->base.mu);
  if (rc != 0) {
    fail(rc);
    return nullptr;
  }
  return t;
}

int posix_thread_join(plc_thread* t) {
  pthread_mutex_lock(&t->base.mu);
  bool joinable = t->base.open && !t->joined;
  t->joined = true;  // claimed under the lock: one joiner only
  pthread_t id = t->id;
  pthread_mutex_unlock(&t->base.mu);
  if (!joinable) return fail(EINVAL);
  int rc = pthread_join(id, nullptr);
  return rc == 0 ? 1 : fail(rc);
}

int posix_thread_close(plc_thread* t) {
  pthread_mutex_lock(&t->base.mu);
  if (t->base.open && !t->joined) pthread_detach(t->id);
  pthread_mutex_unlock(&t->base.mu);
  return pooled_close(&t->base);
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

int posix_file_replace(const char* from, const char* to) { return rename(from, to) == 0 ? 1 : fail(errno); }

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
    posix_sem_create,   posix_sem_try_take,  posix_sem_take,      posix_sem_release,
    posix_sem_close,    posix_timer_create,  posix_timer_set,     posix_timer_wait,
    posix_timer_close,  posix_thread_start,  posix_thread_join,   posix_thread_close,
    posix_thread_set_realtime,
    posix_cs_init,      posix_cs_enter,      posix_cs_try_enter,  posix_cs_leave,
    posix_cs_delete,    posix_atomic_cas32,  posix_wall_clock,    posix_monotonic_ns,
    posix_timer_resolution_1ms, posix_file_replace, posix_file_sync, posix_dir_sync,
    posix_last_error,
};
