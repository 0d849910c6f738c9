// The process-wide table of open readers that makes reader handles checkable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qv {

class Reader;

class ReaderRegistry {
 public:
  static constexpr std::size_t kSlots = 10;
  static constexpr std::size_t kNoSlot = kSlots;

  static ReaderRegistry& Instance();

  // Process attach: every slot empty.
  void Clear();
  // Process detach: the memory of readers still registered is released without their teardown,
  // except where a scan thread still runs on one, which would go on using it.
  void ReleaseAtDetach();

  // Holds the lowest empty slot for an open under way, so that a full registry fails the open
  // before any device is touched. kNoSlot when all slots are taken.
  std::size_t Reserve();
  void Fill(std::size_t slot, Reader* reader);
  void CancelReservation(std::size_t slot);

  // The registered reader behind `handle` whose typeTag is `typeTag`, or null. The object is
  // read only after its address was found in a slot.
  Reader* Find(const void* handle, std::uint32_t typeTag);
  // As Find, and takes the reader out of the registry in the same step, so that a second close
  // or a concurrent call can no longer reach a reader that is being destroyed.
  Reader* Remove(const void* handle, std::uint32_t typeTag);

 private:
  ReaderRegistry() = default;
  std::size_t SlotOf(const void* handle, std::uint32_t typeTag) const;

  std::mutex mutex_;
  std::array<Reader*, kSlots> slots_{};
};

}  // namespace qv
