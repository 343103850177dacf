// The backends' object pools: for each kind of object a fixed array of slots,
// taken round robin, each named by a handle of plc_handle.h.
//
// A slot type holds its backend's slot header as `base`. The header keeps
// `open` and `generation`, which change only under the slot's lock, and
// translates what the pool needs of the OS:
//   lock(), unlock()   the slot's lock;
//   reusable()         under the lock, of a closed slot: nothing of its last
//                      object is still in use, so the slot can be taken;
//   on_close()         under the lock, when a close succeeds: wake every
//                      waiter of the object;
//   fail_exhausted(), fail_stale()
//                      record the error of "no free slot" and of "closed or
//                      stale handle" for last_error(); they return 0;
//   take_lock          a lock type with lock() and unlock(), constant
//                      initialised, that serialises the takers of one pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plc_handle.h"

// Under the slot's lock: the object the handle of `generation` opened is
// still open.
template <typename Base>
bool pool_live(const Base* p, uint32_t generation) {
  return p->open && p->generation == generation;
}

// Takes a closed, reusable slot, the first after the last one taken, and opens
// it in a new generation; returned locked. Null when every slot is in use.
template <typename T, size_t N>
T* pool_take(T (&pool)[N], size_t& next) {
  using Base = decltype(T::base);
  static_assert(N < (1u << HANDLE_INDEX_BITS), "pool too large for its handles");
  static typename Base::take_lock takers;
  takers.lock();
  T* found = nullptr;
  for (size_t i = 0; i < N && !found; ++i) {
    T* slot = &pool[(next + i) % N];
    slot->base.lock();
    if (!slot->base.open && slot->base.reusable()) {
      slot->base.open = true;
      slot->base.generation = handle_next_generation(slot->base.generation);
      found = slot;
      next = (next + i + 1) % N;
    } else {
      slot->base.unlock();
    }
  }
  takers.unlock();
  if (!found) Base::fail_exhausted();
  return found;
}

// The slot a handle names, or null for a value no pool handed out;
// `generation` receives the handle's generation.
template <typename T, size_t N, typename Handle>
T* pool_slot(T (&pool)[N], Handle handle, uint32_t* generation) {
  return handle_slot(pool, N, handle, generation);
}

// The slot a handle's index bits name, or null, for fast paths that check
// the handle by its name (`name` receives it) against what the slot holds.
template <typename T, size_t N, typename Handle>
T* pool_slot_named(T (&pool)[N], Handle handle, uint64_t* name) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  size_t index = handle_index(value, N);
  *name = handle_name(value);
  return index < N ? &pool[index] : nullptr;
}

// The handle of the object a slot holds, opened in `generation`.
template <typename Handle, typename T, size_t N>
Handle pool_handle(T (&pool)[N], const T* slot, uint32_t generation) {
  return handle_make<Handle>(static_cast<size_t>(slot - pool), generation);
}

// Marks a slot closed and wakes every waiter; 0 when it was closed already.
template <typename Base>
int pool_close_slot(Base* p, uint32_t generation) {
  p->lock();
  bool was_open = pool_live(p, generation);
  if (was_open) {
    p->open = false;
    p->generation = handle_next_generation(p->generation);
    p->on_close();
  }
  p->unlock();
  return was_open ? 1 : Base::fail_stale();
}

// Closes the object a handle names; 0 for a closed or stale handle.
template <typename T, size_t N, typename Handle>
int pool_close(T (&pool)[N], Handle handle) {
  uint32_t generation;
  T* slot = pool_slot(pool, handle, &generation);
  return slot ? pool_close_slot(&slot->base, generation) : decltype(T::base)::fail_stale();
}
