// SPDX-License-Identifier: MIT
#include "frame/registry.h"

#include <new>

#include "reader/reader.h"

namespace qv {

ReaderRegistry& ReaderRegistry::Instance() {
  // Never destroyed: exports may still run while static objects are torn down at exit.
  static ReaderRegistry* registry = new ReaderRegistry;
  return *registry;
}

void ReaderRegistry::Clear() {
  std::lock_guard lock(mutex_);
  table_.Clear();
}

void ReaderRegistry::ReleaseAtDetach() {
  // At process exit a thread killed inside a registry call may still own the lock; the memory
  // is then left to the exit rather than waited for.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  table_.ForEach([](const void*, Reader* reader) {
    if (reader != nullptr && reader->scanThread == nullptr && !reader->IoOutstanding()) {
      ::operator delete(static_cast<void*>(reader));
    }
  });
  table_.Clear();
}

void* ReaderRegistry::Reserve() {
  std::lock_guard lock(mutex_);
  return table_.Add(nullptr);
}

void ReaderRegistry::Fill(void* handle, Reader* reader) {
  std::lock_guard lock(mutex_);
  reader->handle = handle;
  table_.Set(handle, reader);
}

void ReaderRegistry::CancelReservation(void* handle) {
  std::lock_guard lock(mutex_);
  table_.Remove(handle);
}

Reader* ReaderRegistry::FindLocked(const void* handle, std::uint32_t typeTag) const {
  Reader* reader = table_.Find(handle);
  return reader != nullptr && reader->typeTag == typeTag ? reader : nullptr;
}

Reader* ReaderRegistry::Acquire(const void* handle, std::uint32_t typeTag) {
  std::lock_guard lock(mutex_);
  Reader* reader = FindLocked(handle, typeTag);
  if (reader != nullptr) ++reader->callsInFlight;
  return reader;
}

void ReaderRegistry::Release(Reader* reader) {
  std::lock_guard lock(mutex_);
  if (--reader->callsInFlight == 0) callsLeft_.notify_all();
}

Reader* ReaderRegistry::Withdraw(const void* handle, std::uint32_t typeTag) {
  std::unique_lock lock(mutex_);
  Reader* reader = FindLocked(handle, typeTag);
  if (reader == nullptr) return nullptr;
  table_.Remove(handle);
  // Each call in flight is bounded by its own time-outs, so this wait ends.
  callsLeft_.wait(lock, [reader] { return reader->callsInFlight == 0; });
  return reader;
}

}  // namespace qv
