// Debug-build checks of the threading rules that comments state ("caller
// holds the lock", "cycle thread only"). A thread_mark records which thread
// holds a lock or runs the cycle; release builds keep nothing and check
// nothing.
#pragma once

#include <atomic>
#include <cassert>

#ifdef NDEBUG
struct thread_mark {
  bool claim_if_free() { return false; }
  void set() {}
  void clear() {}
  bool here() const { return true; }
};
#else
struct thread_mark {
  std::atomic<const void*> owner{nullptr};

  static const void* this_thread() {
    static thread_local char tag;
    return &tag;
  }
  bool claim_if_free() {
    const void* expected = nullptr;
    return owner.compare_exchange_strong(expected, this_thread(), std::memory_order_relaxed);
  }
  void set() { owner.store(this_thread(), std::memory_order_relaxed); }
  void clear() { owner.store(nullptr, std::memory_order_relaxed); }
  bool here() const { return owner.load(std::memory_order_relaxed) == this_thread(); }
};
#endif

// The cycle thread for its whole life, or a thread that runs a cycle by hand
// while no cycle thread runs.
extern thread_mark cycle_thread;
