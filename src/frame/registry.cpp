#include "frame/registry.h"

#include <new>

#include "reader/reader.h"

namespace qv {
namespace {

// Marks a slot held by an open under way; it is never a reader and never matches a handle.
char reservedMarker;
Reader* const kReserved = reinterpret_cast<Reader*>(&reservedMarker);

}  // namespace

ReaderRegistry& ReaderRegistry::Instance() {
  // Never destroyed: exports may still run while static objects are torn down at exit.
  static ReaderRegistry* registry = new ReaderRegistry;
  return *registry;
}

void ReaderRegistry::Clear() {
  std::lock_guard lock(mutex_);
  slots_.fill(nullptr);
}

void ReaderRegistry::ReleaseAtDetach() {
  // At process exit a thread killed inside a registry call may still own the lock; the memory
  // is then left to the exit rather than waited for.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (Reader*& reader : slots_) {
    if (reader != nullptr && reader != kReserved && reader->scanThread == nullptr) {
      ::operator delete(static_cast<void*>(reader));
    }
    reader = nullptr;
  }
}

std::size_t ReaderRegistry::Reserve() {
  std::lock_guard lock(mutex_);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (slots_[slot] == nullptr) {
      slots_[slot] = kReserved;
      return slot;
    }
  }
  return kNoSlot;
}

void ReaderRegistry::Fill(std::size_t slot, Reader* reader) {
  std::lock_guard lock(mutex_);
  slots_[slot] = reader;
}

void ReaderRegistry::CancelReservation(std::size_t slot) {
  std::lock_guard lock(mutex_);
  if (slots_[slot] == kReserved) slots_[slot] = nullptr;
}

std::size_t ReaderRegistry::SlotOf(const void* handle, std::uint32_t typeTag) const {
  if (handle == nullptr) return kNoSlot;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (slots_[slot] == handle && slots_[slot] != kReserved) {
      return slots_[slot]->typeTag == typeTag ? slot : kNoSlot;
    }
  }
  return kNoSlot;
}

Reader* ReaderRegistry::Find(const void* handle, std::uint32_t typeTag) {
  std::lock_guard lock(mutex_);
  const std::size_t slot = SlotOf(handle, typeTag);
  return slot == kNoSlot ? nullptr : slots_[slot];
}

Reader* ReaderRegistry::Remove(const void* handle, std::uint32_t typeTag) {
  std::lock_guard lock(mutex_);
  const std::size_t slot = SlotOf(handle, typeTag);
  if (slot == kNoSlot) return nullptr;
  Reader* reader = slots_[slot];
  for (Reader*& entry : slots_) {
    if (entry == reader) entry = nullptr;
  }
  return reader;
}

}  // namespace qv
