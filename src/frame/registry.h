// SPDX-License-Identifier: MIT
// The process-wide table of open readers that makes reader handles checkable, and the holds that
// keep a reader alive while calls run on it.
//
// Base of the library frame: with handle_table.h and library_entry.h this is what the subsystems
// below the exports may include (the card registry sizes its table by it, the port probes hold its
// slots). The export wrappers above it, and what only they use, are in export_helpers.h.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "frame/handle_table.h"

namespace qv {

class Reader;

class ReaderRegistry {
 public:
  static constexpr std::size_t kSlots = 10;

  static ReaderRegistry& Instance();

  // Process attach: every slot empty.
  void Clear();
  // Process detach: the memory of readers still registered is released without their teardown,
  // except where a scan thread or a driver's operation may still use it.
  void ReleaseAtDetach();

  // Holds a slot for an open under way, so that a full registry fails the open before any device
  // is touched. Returns the reader's handle-to-be, or null when every slot is taken.
  void* Reserve();
  // Completes the open: the handle now reaches `reader`, which learns its handle.
  void Fill(void* handle, Reader* reader);
  void CancelReservation(void* handle);

  // The registered reader behind `handle` whose typeTag is `typeTag`, held for a call: a close
  // waits until every hold is released. Null when the handle is not live, of the other family,
  // or its reader is being closed. Nothing is read through the handle itself.
  Reader* Acquire(const void* handle, std::uint32_t typeTag);
  void Release(Reader* reader);

  // Takes the reader out of the table at once (new calls and a second close are refused), then
  // waits for the calls in flight on it to leave. Null when `handle` is not a live reader of
  // `typeTag`.
  Reader* Withdraw(const void* handle, std::uint32_t typeTag);

 private:
  ReaderRegistry() = default;
  Reader* FindLocked(const void* handle, std::uint32_t typeTag) const;

  std::mutex mutex_;
  std::condition_variable callsLeft_;
  HandleTable<Reader, kSlots> table_{HandleKind::kReader};
};

}  // namespace qv
