// The semaphore word both backends keep per slot: the count, the open state,
// the number of registered (blocked) takers, and in the high half the name
// of the object they belong to (its handle's tag and generation,
// plc_handle.h), all in one atomic word. A take that need not wait and a
// release that finds no waiter are then one compare-exchange each, and the
// handle's name is checked by the same comparison that finds the word live:
// a stale or forged handle's name never matches. How a blocked taker sleeps
// and is handed a count is each backend's own.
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
//  SW6 close stores the name with an empty state (relaxed, under the
//      backend's lock): every later call finds the word stale. A close
//      publishes nothing; the backend wakes the takers still blocked.
// The first load of each loop is relaxed: only a guess that the exchange
// checks. The fast paths guess without a load: the word they act on in the
// common case (the count set, or clear with nobody registered: a count and
// a registration never coexist, as a taker registers only while the count
// is 0 and a release hands its count to a registered taker instead of
// setting it), so a try-take or release that finds it is one exchange.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint64_t SEM_COUNT = 1, SEM_OPEN = 2, SEM_WAITER = 4;
constexpr uint64_t SEM_STATE = 0xFFFFFFFFu;

inline uint64_t sem_word(uint64_t name, uint64_t state) { return name << 32 | state; }
// The word belongs to the open object of that name.
inline bool sem_live(uint64_t w, uint64_t name) { return (w >> 32) == name && (w & SEM_OPEN); }
inline bool sem_has_waiter(uint64_t w) { return (w & SEM_STATE) >= SEM_WAITER; }

enum class sem_outcome {
  done,
  stale,       // the object of that name is closed or gone
  no_count,    // a try-take found the count 0
  full,        // a release found the count already 1
  has_waiter,  // a release must hand its count to a registered taker
  registered,  // a take found no count and registered as a waiter
};

// Takes the count if it is there.
inline sem_outcome sem_try_take(std::atomic<uint64_t>& word, uint64_t name) {
  uint64_t w = sem_word(name, SEM_OPEN | SEM_COUNT);
  // SW2: SW1, SW3, SW5.
  while (!word.compare_exchange_weak(w, w & ~SEM_COUNT, std::memory_order_acquire, std::memory_order_relaxed))
    if (!sem_live(w, name) || !(w & SEM_COUNT)) return sem_live(w, name) ? sem_outcome::no_count : sem_outcome::stale;
  return sem_outcome::done;
}

// Takes the count, or registers as a waiter while it is 0 (one
// compare-exchange, so a racing release either sees the registration or set
// the count first, which is then taken).
inline sem_outcome sem_take_or_register(std::atomic<uint64_t>& word, uint64_t name) {
  uint64_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    if (!sem_live(w, name)) return sem_outcome::stale;
    bool taken = w & SEM_COUNT;
    uint64_t next = taken ? w & ~SEM_COUNT : w + SEM_WAITER;
    if (word.compare_exchange_weak(w, next, std::memory_order_acquire, std::memory_order_relaxed))  // SW2 or SW4
      return taken ? sem_outcome::done : sem_outcome::registered;
  }
}

// Sets the count when no taker is registered; `has_waiter` leaves the word
// as it was, for the backend's slow path.
inline sem_outcome sem_release_fast(std::atomic<uint64_t>& word, uint64_t name) {
  uint64_t w = sem_word(name, SEM_OPEN);
  // SW3: SW2.
  while (!word.compare_exchange_weak(w, w | SEM_COUNT, std::memory_order_release, std::memory_order_relaxed)) {
    if (!sem_live(w, name)) return sem_outcome::stale;
    if (w & SEM_COUNT) return sem_outcome::full;
    if (sem_has_waiter(w)) return sem_outcome::has_waiter;
  }
  return sem_outcome::done;
}

// The slow path's step, under the backend's lock: removes one registration
// (`has_waiter`: the backend hands the count to that taker) or sets the count
// (`done`).
inline sem_outcome sem_grant(std::atomic<uint64_t>& word, uint64_t name) {
  uint64_t w = word.load(std::memory_order_relaxed);
  for (;;) {
    if (!sem_live(w, name)) return sem_outcome::stale;
    if (w & SEM_COUNT) return sem_outcome::full;
    bool to_waiter = sem_has_waiter(w);
    uint64_t next = to_waiter ? w - SEM_WAITER : w | SEM_COUNT;
    if (word.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed))  // SW5
      return to_waiter ? sem_outcome::has_waiter : sem_outcome::done;
  }
}
