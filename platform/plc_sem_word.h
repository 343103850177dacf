// The semaphore word both backends keep per slot: the count, the open state,
// the number of registered (blocked) takers, and in the high half the
// generation of the object they belong to, all in one atomic word. A take
// that need not wait and a release that finds no waiter are then one
// compare-exchange each, and a stale handle's generation never matches. How
// a blocked taker sleeps and is handed a count is each backend's own.
//
// What a thread did before a release is visible to the thread that takes
// that count; the runtime's protocols over semaphores rest on it:
//  SW1 create stores the open word with its first count (release), once the
//      slot is ready;
//  SW2 a take clears the count by a compare-exchange (acquire, pairs with the
//      SW1, SW3 or SW5 that set it);
//  SW3 a release that finds no registered taker sets the count by a
//      compare-exchange (release, pairs with SW2);
//  SW4 a take that finds no count registers by a compare-exchange (one with
//      the count's test, so a racing release either sees the registration
//      and goes to SW5, or set the count first and the take gets it at SW2);
//  SW5 a release that finds a registered taker, under the backend's lock,
//      removes one registration by a compare-exchange (release) and hands
//      the count over by the backend's own means, which order the release
//      before the woken taker's return (a mutex-guarded tally on POSIX, the
//      kernel semaphore on Windows); finding no taker left, it sets the count
//      as SW3 does;
//  SW6 close stores the generation with an empty state (relaxed, under the
//      backend's lock): every later call finds the word stale. A close
//      publishes nothing; the backend wakes the takers still blocked.
// The first load of each loop is relaxed: only a guess that the exchange
// checks.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint64_t SEM_COUNT = 1, SEM_OPEN = 2, SEM_WAITER = 4;
constexpr uint64_t SEM_STATE = 0xFFFFFFFFu;

inline uint64_t sem_word(uint32_t generation, uint64_t state) {
  return static_cast<uint64_t>(generation) << 32 | state;
}
// The word belongs to the open object of `generation`.
inline bool sem_live(uint64_t w, uint32_t generation) { return (w >> 32) == generation && (w & SEM_OPEN); }
inline bool sem_has_waiter(uint64_t w) { return (w & SEM_STATE) >= SEM_WAITER; }

enum class sem_outcome {
  done,
  stale,       // the object of that generation is closed or gone
  no_count,    // a try-take found the count 0
  full,        // a release found the count already 1
  has_waiter,  // a release must hand its count to a registered taker
  registered,  // a take found no count and registered as a waiter
};

// Takes the count if it is there.
inline sem_outcome sem_try_take(std::atomic<uint64_t>& word, uint32_t generation) {
  uint64_t w = word.load(std::memory_order_relaxed);
  // SW2: SW1, SW3, SW5.
  while (sem_live(w, generation) && (w & SEM_COUNT))
    if (word.compare_exchange_weak(w, w & ~SEM_COUNT, std::memory_order_acquire, std::memory_order_relaxed))
      return sem_outcome::done;
  return sem_live(w, generation) ? sem_outcome::no_count : sem_outcome::stale;
}

// Takes the count, or registers as a waiter while it is 0 (one
// compare-exchange, so a racing release either sees the registration or set
// the count first, which is then taken).
inline sem_outcome sem_take_or_register(std::atomic<uint64_t>& word, uint32_t generation) {
  uint64_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    if (!sem_live(w, generation)) return sem_outcome::stale;
    bool taken = w & SEM_COUNT;
    uint64_t next = taken ? w & ~SEM_COUNT : w + SEM_WAITER;
    if (word.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed))  // SW2 or SW4
      return taken ? sem_outcome::done : sem_outcome::registered;
  }
}

// Sets the count when no taker is registered; `has_waiter` leaves the word
// as it was, for the backend's slow path.
inline sem_outcome sem_release_fast(std::atomic<uint64_t>& word, uint32_t generation) {
  uint64_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    if (!sem_live(w, generation)) return sem_outcome::stale;
    if (w & SEM_COUNT) return sem_outcome::full;
    if (sem_has_waiter(w)) return sem_outcome::has_waiter;
    if (word.compare_exchange_weak(w, w | SEM_COUNT, std::memory_order_release, std::memory_order_relaxed))  // SW3: SW2
      return sem_outcome::done;
  }
}

// The slow path's step, under the backend's lock: removes one registration
// (`has_waiter`: the backend hands the count to that taker) or sets the count
// (`done`).
inline sem_outcome sem_grant(std::atomic<uint64_t>& word, uint32_t generation) {
  uint64_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    if (!sem_live(w, generation)) return sem_outcome::stale;
    if (w & SEM_COUNT) return sem_outcome::full;
    bool to_waiter = sem_has_waiter(w);
    uint64_t next = to_waiter ? w - SEM_WAITER : w | SEM_COUNT;
    if (word.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed))  // SW5
      return to_waiter ? sem_outcome::has_waiter : sem_outcome::done;
  }
}
