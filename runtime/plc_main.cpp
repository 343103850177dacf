// Start, stop and the cycle: the objects of the runtime, the cycle thread and
// the order in which start, cycle and stop call the other subsystems.
//
// The cycle thread is the only writer of __tick, __CURRENT_TIME and
// PLC_shutdown; it stores them atomically (release) so that host threads
// reading them through the load helpers of plc_clock.h see whole values, and
// __CURRENT_TIME as one pair.
//
// startPLC and stopPLC are serialised by a lifecycle lock of their own, and
// remember which objects the current run opened: a stop after a failed or
// missing start closes only what is open, and a start after a failed start
// first closes the objects that start left behind.
#include "plc_main.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_interface.h"
#include "plc_clock.h"
#include "plc_cycle_stats.h"
#include "plc_debugger.h"
#include "plc_retain_step.h"
#include "plc_retain_writer.h"
#include "plc_sync.h"
#include "plc_thread_checks.h"
#include "py_ext.h"

uint32_t __tick = 0;
alignas(8) iec_time __CURRENT_TIME = {0, 0};
int32_t PLC_shutdown = 0;
char* PLC_ID = nullptr;

plc_timer* PLC_timer = nullptr;
plc_thread* PLC_thread = nullptr;
plc_sem* debug_sem = nullptr;
plc_sem* debug_wait_sem = nullptr;
plc_sem* python_sem = nullptr;
plc_sem* python_wait_sem = nullptr;
plc_wall_time timetmp = {0, 0, 0, 0};
plc_cs Atomic64CS;

static int32_t init_level = 0;
thread_mark cycle_thread;

// What the current run has open; guarded by lifecycle_cs.
static plc_cs lifecycle_cs;
static struct {
  int sems;  // how many of the four semaphores, in creation order
  bool timer;
  bool thread;
  bool initialised;  // __init ran, so __cleanup is due
  bool cpu_latency;  // the request for no CPU idle-state latency is held
} run_open;

static int realtime_priority = 0;  // PLC_RT_PRIORITY read at start; 0: normal

__attribute__((constructor)) static void create_locks_at_load(void) {
  plc_os.cs_init(&Atomic64CS);
  plc_os.cs_init(&lifecycle_cs);
}

static int stop_locked(void);

// A host that unloads the library without stopping the PLC: the PLC is
// stopped as stopPLC would (last cycle, final save, cleanup) before the locks
// go. Not when the OS has already ended the cycle thread (process exit on
// Windows): it may have died holding a lock the stop would wait for.
__attribute__((destructor)) static void stop_and_delete_locks_at_unload(void) {
  plc_os.cs_enter(&lifecycle_cs);
  if (run_open.thread && plc_os.thread_running(PLC_thread)) stop_locked();
  plc_os.cs_leave(&lifecycle_cs);
  plc_os.cs_delete(&lifecycle_cs);
  plc_os.cs_delete(&Atomic64CS);
}

template <typename T>
static void publish(T& var, T value) {
  std::atomic_ref<T>(var).store(value, std::memory_order_release);
}

static const struct {
  plc_sem** var;
  unsigned initial;
  const char* name;
} semaphores[] = {
    {&debug_sem, 1, "debug_sem"},
    {&debug_wait_sem, 0, "debug_wait_sem"},
    {&python_sem, 1, "python_sem"},
    {&python_wait_sem, 0, "python_wait_sem"},
};

static bool create_semaphore(int i) {
  plc_sem* sem = plc_os.sem_create(semaphores[i].initial);
  if (!sem) {
    printf("startPLC CreateSemaphore %s error: %d\n", semaphores[i].name, plc_os.last_error());
    return false;
  }
  publish(*semaphores[i].var, sem);
  run_open.sems = i + 1;
  return true;
}

// Stop order: debug_wait_sem, debug_sem, python_wait_sem, python_sem; only
// those the run created.
static void close_semaphores(void) {
  static const int stop_order[] = {1, 0, 3, 2};
  for (int i : stop_order)
    if (i < run_open.sems) plc_os.sem_close(*semaphores[i].var);
}

// Closes what the current run has open: the stop, and at a start what an
// earlier failed start left behind.
static int stop_locked(void) {
  if (run_open.timer) plc_os.timer_close(PLC_timer);  // the stop request
  if (run_open.thread) plc_os.thread_join(PLC_thread);
  if (run_open.initialised) __cleanup();
  close_semaphores();
  wait_until_no_python_iterator();
  if (run_open.cpu_latency) plc_os.cpu_latency_release();
  int result = run_open.thread ? plc_os.thread_close(PLC_thread) : 0;
  run_open = {};
  return result;
}

static int read_realtime_priority(void) {
  const char* text = getenv("PLC_RT_PRIORITY");
  return text ? atoi(text) : 0;
}

// A real-time cycle wakes from a CPU that may sit in a deep idle state, and
// leaving one costs tens of microseconds: while the PLC runs, a real-time
// cycle holds every CPU out of them, as a latency measurement does for
// itself, unless PLC_CPU_DMA_LATENCY=off leaves the machine's power
// management alone.
static void hold_cpu_latency(void) {
  const char* text = getenv("PLC_CPU_DMA_LATENCY");
  if (realtime_priority <= 0 || (text && strcmp(text, "off") == 0)) return;
  run_open.cpu_latency = plc_os.cpu_latency_hold() != 0;
  if (!run_open.cpu_latency)
    printf("PLC_RT_PRIORITY %d: the OS refused to keep the CPUs out of idle states (error %d)\n", realtime_priority,
           plc_os.last_error());
}

// The cycle thread enters its class and touches what the cycle uses before it
// reports ready, and the timer is armed only then: the first cycle runs as
// promptly as every later one.
static void start_cycle_thread(void) {
  plc_sem* ready = plc_os.sem_create(0);
  plc_thread* thread = plc_os.thread_start(PlcLoop, ready);
  publish(PLC_thread, thread);
  run_open.thread = thread != nullptr;
  if (!ready) return;
  if (thread) plc_os.sem_take(ready);
  plc_os.sem_close(ready);
}

// A failed step leaves what it created open, as the caller may inspect it;
// the next start or stop closes it.
static int start_locked(int argc, char** argv) {
  setlocale(LC_NUMERIC, "C");
  stop_locked();

  for (int i = 0; i < 4; ++i)
    if (!create_semaphore(i)) return 1;
  plc_os.timer_resolution_1ms();

  plc_timer* timer = plc_os.timer_create();
  if (!timer) {
    printf("CreateWaitableTimer failed (%d)\n", plc_os.last_error());
    return 1;
  }
  publish(PLC_timer, timer);
  run_open.timer = true;

  run_open.initialised = true;
  if (__init(argc, argv) != 0) return 1;

  realtime_priority = read_realtime_priority();
  hold_cpu_latency();
  plc_cycle_stats_reset();
  start_cycle_thread();
  PLC_SetTimer(static_cast<int64_t>(common_ticktime__), common_ticktime__);
  return 0;
}

int startPLC(int argc, char** argv) {
  plc_os.cs_enter(&lifecycle_cs);
  int result = run_open.thread ? 1 : start_locked(argc, argv);
  plc_os.cs_leave(&lifecycle_cs);
  return result;
}

int stopPLC(void) {
  plc_os.cs_enter(&lifecycle_cs);
  int result = stop_locked();
  plc_os.cs_leave(&lifecycle_cs);
  return result;
}

int __init(int argc, char** argv) {
  __open_force_mailbox();
  init_level = 0;
  if (common_ticktime__ == 0) common_ticktime__ = 1000000;
  config_init__();
  __init_debug();
  init_level = 1;
  return __init_py_ext(argc, argv);
}

void __cleanup(void) {
  if (init_level > 0) __cleanup_py_ext();
  __cleanup_debug();
}

// Whether PlcLoop runs the cycles; otherwise a caller of __run drives them
// by hand. Only the thread that runs the cycles reads or writes it (one
// thread at a time, ordered by the cycle thread's start and join), so it
// need not be thread-local, which in a shared library costs a call at every
// access.
static bool in_cycle_loop = false;

void __run(void) {
  bool by_hand = cycle_thread.claim_if_free();
  assert(cycle_thread.here() && "one thread runs the cycles");
  uint32_t tick = __tick + 1;
  if (greatest_tick_count__ != 0) tick %= greatest_tick_count__;
  publish(__tick, tick);
  python_cycle_begin();
  debugger_take_changes();
  config_run__(tick);
  debugger_impose_forced();
  retain_save_if_due();
  debugger_publish_trace();
  python_cycle_end();
  if (!in_cycle_loop) retain_writer_wake();  // the loop does so after timing the cycle
  if (by_hand) cycle_thread.clear();
}

void PLC_timer_notify(void) {
  iec_time now;
  PLC_GetTime(&now);
  publish(__CURRENT_TIME, now);
  __run();
}

// In the normal class a woken cycle would wait for whatever runs on its CPU
// to use up its slice; with the shortest slice the scheduler grants, it
// preempts that thread instead. A kernel that refuses leaves it as it was:
// the cycle runs, and nothing is printed.
constexpr int64_t normal_class_slice_ns = 100000;

static void enter_cycle_class(void) {
  if (realtime_priority > 0) {
    if (plc_os.thread_set_realtime(realtime_priority)) return;
    printf("PLC_RT_PRIORITY %d refused by the OS (error %d): the cycle runs at normal priority\n", realtime_priority,
           plc_os.last_error());
  }
  plc_os.thread_set_short_slice(normal_class_slice_ns);
}

// Faults in the stack the cycle may use, so that no cycle waits for a page.
[[gnu::noinline]] static void touch_stack(void) {
  volatile uint8_t pages[64 * 1024];
  for (size_t i = 0; i < sizeof pages; i += 256) pages[i] = 0;
}

// `arg`: a semaphore to release once the thread is ready to serve the timer,
// or null.
uint32_t PlcLoop(void* arg) {
  cycle_thread.set();
  in_cycle_loop = true;
  publish(PLC_shutdown, 0);
  enter_cycle_class();
  touch_stack();
  debugger_prefault();
  retain_prefault();
  if (arg) plc_os.sem_release(static_cast<plc_sem*>(arg));
  for (;;) {
    bool expired = plc_os.timer_wait(PLC_timer) == 0;
    if (!expired) publish(PLC_shutdown, 1);
    int64_t woke = plc_os.monotonic_ns();
    PLC_timer_notify();
    if (!expired) break;
    plc_cycle_stats_record(woke, plc_os.monotonic_ns());
    retain_writer_wake();
  }
  in_cycle_loop = false;
  cycle_thread.clear();
  return 0;
}

void PLC_GetTime(iec_time* out) {
  if (out) *out = plc_wall_clock_read();
}

// Whole milliseconds as the platform's 32-bit period takes them: the quotient
// truncated to 32 bits (a period of 2^32 ms becomes 0), 0 counting as 1 ms
// as a period below 1 ms does, and at most the largest positive 32-bit
// period.
static uint32_t timer_period_ms(uint64_t period_ns) {
  uint32_t ms = static_cast<uint32_t>(period_ns / 1000000);
  if (ms == 0) return 1;
  return ms > INT32_MAX ? INT32_MAX : ms;
}

void PLC_SetTimer(int64_t delay_ns, uint64_t period_ns) {
  int64_t due_100ns = delay_ns < 100 ? 0 : delay_ns / 100;
  uint32_t period_ms = timer_period_ms(period_ns);
  plc_timer* timer = std::atomic_ref<plc_timer*>(PLC_timer).load(std::memory_order_acquire);
  int64_t now = plc_os.monotonic_ns();
  int64_t first_due = due_100ns > (INT64_MAX - now) / 100 ? INT64_MAX : now + due_100ns * 100;
  plc_cycle_stats_grid(first_due, static_cast<int64_t>(period_ms) * 1000000);
  // Before the first start the timer is null, and the backend's failure on
  // it gives the error code the message carries.
  if (!plc_os.timer_set(timer, due_100ns, period_ms)) printf("SetWaitableTimer failed (%d)\n", plc_os.last_error());
}

int ForceSaveRetainReq(void) { return plc_shutdown_load(); }
