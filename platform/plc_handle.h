// Handle values of the backends' object pools.
//
// A handle is not a pointer to its slot: it carries the slot's index and the
// generation the slot had when the object was opened. A slot's generation
// changes at every open and close, so a handle kept from an earlier object
// stops matching as soon as that object is closed, also when the slot is
// reused later: the call fails instead of acting on the new object.
#pragma once

#include <cstddef>
#include <cstdint>

// Index bits hold index + 1 (never zero, so no handle is null); generations
// use the bits above, up to bit 29. Bit 31 is always set and bit 30 clear: a
// host that takes a handle for a Windows one (they are multiples of 4, the
// low two bits ignored, pseudo-handles near -1) gets "invalid handle"
// instead of reaching a handle of its own.
constexpr unsigned HANDLE_INDEX_BITS = 5;
constexpr uintptr_t HANDLE_TAG = uintptr_t{1} << 31;
constexpr uint32_t HANDLE_GENERATION_MASK = (1u << (30 - HANDLE_INDEX_BITS)) - 1;

// The generation that follows `generation` in a slot.
inline uint32_t handle_next_generation(uint32_t generation) { return (generation + 1) & HANDLE_GENERATION_MASK; }

template <typename Handle>
Handle handle_make(size_t index, uint32_t generation) {
  uintptr_t value =
      HANDLE_TAG | (static_cast<uintptr_t>(generation & HANDLE_GENERATION_MASK) << HANDLE_INDEX_BITS) | (index + 1);
  return reinterpret_cast<Handle>(value);  // NOLINT(performance-no-int-to-ptr): a token, never dereferenced
}

// A handle's name: its bits above the index, the tag and the generation. The
// name of a slot's object is handle_name_of(its generation); a value with
// another tag has a name no object has.
inline uint64_t handle_name(uintptr_t value) { return value >> HANDLE_INDEX_BITS; }
inline uint64_t handle_name_of(uint32_t generation) {
  return (HANDLE_TAG >> HANDLE_INDEX_BITS) | (generation & HANDLE_GENERATION_MASK);
}

// The slot index in a pool of `count` slots that a handle's index bits name,
// or `count` for none, also for a value with bits above a handle's 32 (whose
// name could pass for another). Only the name tells whether the handle is
// one a pool handed out.
inline size_t handle_index(uintptr_t value, size_t count) {
  size_t index = (value & ((1u << HANDLE_INDEX_BITS) - 1)) - 1;  // index 0 wraps
  return index < count && static_cast<uint64_t>(value) >> 32 == 0 ? index : count;
}

// The slot a handle names in a pool of `count` slots, or null for a value no
// pool handed out; `generation` receives the handle's generation.
template <typename Slot, typename Handle>
Slot* handle_slot(Slot* pool, size_t count, Handle handle, uint32_t* generation) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  size_t index_plus_one = value & ((1u << HANDLE_INDEX_BITS) - 1);
  *generation = static_cast<uint32_t>(value >> HANDLE_INDEX_BITS) & HANDLE_GENERATION_MASK;
  bool tagged =
      (value & ~((uintptr_t{HANDLE_GENERATION_MASK} << HANDLE_INDEX_BITS) | ((1u << HANDLE_INDEX_BITS) - 1))) ==
      HANDLE_TAG;
  if (!tagged || index_plus_one == 0 || index_plus_one > count) return nullptr;
  return &pool[index_plus_one - 1];
}
