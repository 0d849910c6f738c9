// SPDX-License-Identifier: MIT
// Opaque handles that stay unique for the life of the process (base of the library frame: the
// reader and card registries keep their handles in it).
//
// A handle packs a kind, a slot index and the slot's generation count into a pointer-sized
// value. It is looked up, never followed as an address: a stale handle (its slot has since been
// reused, so the generation differs), a forged one, or a handle of another kind fails the lookup
// however the memory behind objects is reused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

// The kinds of handle the library gives out; each has its own table.
enum class HandleKind : std::uintptr_t { kReader = 0x5, kCard = 0xC };

// A table of `kSlots` objects of type T with their handles. It takes no lock: its owner
// serialises the calls.
template <typename T, std::size_t kSlots>
class HandleTable {
  static constexpr unsigned kKindBits = 4;
  static constexpr unsigned kSlotBits = 8;
  static_assert(kSlots > 0 && kSlots < (1u << kSlotBits));

 public:
  explicit constexpr HandleTable(HandleKind kind) : kind_(kind) {}

  // Puts `object` (which may be null, to hold a slot for an object still being made) into the
  // lowest free slot and returns its new handle, or null when every slot is taken.
  void* Add(T* object) {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      Entry& entry = entries_[slot];
      if (entry.taken) continue;
      entry.taken = true;
      entry.object = object;
      // Generation 0 is never handed out, so no handle of a slot equals a value of a fresh one.
      if (++entry.generation == 0 || entry.generation > kMaxGeneration) entry.generation = 1;
      return Encode(slot, entry.generation);
    }
    return nullptr;
  }

  // Replaces the object of a live handle (an open that completes its reserved slot).
  void Set(const void* handle, T* object) {
    if (Entry* entry = Lookup(handle)) entry->object = object;
  }

  // The object behind a live handle, or null.
  T* Find(const void* handle) const {
    const Entry* entry = const_cast<HandleTable*>(this)->Lookup(handle);
    return entry == nullptr ? nullptr : entry->object;
  }

  // Frees the handle's slot and returns its object (null when the handle is not live). The
  // handle fails every lookup from now on.
  T* Remove(const void* handle) {
    Entry* entry = Lookup(handle);
    if (entry == nullptr) return nullptr;
    T* object = entry->object;
    entry->taken = false;
    entry->object = nullptr;
    return object;
  }

  // Calls `visit(handle, object)` for every live slot.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      const Entry& entry = entries_[slot];
      if (entry.taken) visit(Encode(slot, entry.generation), entry.object);
    }
  }

  // Frees every slot; generations go on counting, so handles given out before stay dead.
  void Clear() {
    for (Entry& entry : entries_) {
      entry.taken = false;
      entry.object = nullptr;
    }
  }

 private:
  // What fits above the kind and slot bits of a pointer-sized value.
  static constexpr std::uintptr_t kMaxGeneration = (~std::uintptr_t{0}) >> (kKindBits + kSlotBits);

  struct Entry {
    T* object = nullptr;
    std::uintptr_t generation = 0;
    bool taken = false;
  };

  void* Encode(std::size_t slot, std::uintptr_t generation) const {
    const std::uintptr_t value = (generation << (kKindBits + kSlotBits)) |
                                 (static_cast<std::uintptr_t>(slot) << kKindBits) |
                                 static_cast<std::uintptr_t>(kind_);
    return reinterpret_cast<void*>(value);
  }

  Entry* Lookup(const void* handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & ((std::uintptr_t{1} << kKindBits) - 1)) != static_cast<std::uintptr_t>(kind_))
      return nullptr;
    const std::size_t slot = (value >> kKindBits) & ((std::uintptr_t{1} << kSlotBits) - 1);
    if (slot >= kSlots) return nullptr;
    Entry& entry = entries_[slot];
    const std::uintptr_t generation = value >> (kKindBits + kSlotBits);
    return entry.taken && entry.generation == generation ? &entry : nullptr;
  }

  HandleKind kind_;
  std::array<Entry, kSlots> entries_{};
};

}  // namespace qv
