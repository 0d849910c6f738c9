// SPDX-License-Identifier: MIT
// One open reader of either family. Callers know it by its handle, which the registry hands out
// and looks up; the Reader knows its own handle for the scan callback.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "control/scan_notification.h"
#include "link/frame_trace.h"
#include "platform/platform.h"
#include "qvlib.h"
#include "reader/family.h"
#include "reader/turn_lock.h"

namespace qv {

class CardConnection;

inline constexpr std::size_t kCardSlots = 15;
// A request frame: 2 header bytes and at most 255 payload bytes. Reply reads land in it too.
inline constexpr std::size_t kFrameBufferSize = 257;

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader();

  // Stop scanning, drop the card connections, cancel I/O, RF off, close the device. A second
  // teardown finds nothing left to do.
  void TearDown();

  CardConnection* activeConnection = nullptr;
  std::array<CardConnection*, kCardSlots> connections{};
  std::unique_ptr<char[]> path;  // copy of the device path, or null
  std::uint32_t typeTag = kQV7200Tag;
  ScanCallback scanCallback = nullptr;
  std::uint32_t isUsb = 0;
  std::atomic<std::uint32_t> scanStop{0};
  platform::Device* device = nullptr;
  platform::Overlapped overlapped;  // used by every write and read of Transact
  platform::Event* linkLock = nullptr;
  // Taken before linkLock by every exchange, so that the exchanges of several threads on one
  // reader take turns in the order they asked (an event wakes no waiter in any order).
  TurnLock linkTurn;
  // The frame buffer of every exchange. It belongs to the reader, not to one exchange, because a
  // USB operation whose cancel the driver has not finished may still write into it.
  std::uint8_t frame[kFrameBufferSize] = {};
  // Set while a cancelled operation of an exchange has not completed: the reader's overlapped
  // record and frame buffer are still the driver's, and every exchange is refused until then.
  std::atomic<bool> linkIoOutstanding{false};
  // Set after an exchange failed in transport or was cut short; guarded by linkLock. The next
  // exchange first drains what the reader still sends of the old reply.
  bool linkOutOfStep = false;
  // The frame trace of this reader, from open to close; null when none was asked for.
  std::unique_ptr<FrameTrace> trace;
  platform::Thread* scanThread = nullptr;
  platform::Event* scanStopEvent = nullptr;  // wakes the scan thread at once when a stop comes
  // The scan thread's notification request: its record and overlapped live here for the same
  // reason as the frame buffer, and scanIoOutstanding says a cancelled one has not completed.
  ScanNotification notification;
  platform::Overlapped scanOverlapped;
  std::atomic<bool> scanIoOutstanding{false};
  std::mutex scanControl;  // one start or stop of scanning at a time
  // Held by every call that uses the card connections or the cards and tags in the field (listing,
  // connecting, halting, each call on a card handle, the Mifare and ISO 15693 commands), so that
  // no connection is destroyed or switched out of the reader under a call that uses it, and no
  // command lands between the pieces of an APDU. Calls take it in turn, in the order they asked.
  TurnLock cardLock;
  // Set when the end of a card's link, or the read-back after an activation of unknown outcome,
  // got no answer: a card may still hold a link that no connection knows of. Guarded by cardLock.
  bool strayLinkPossible = false;
  std::uint8_t lastCard[12] = {};
  std::uint8_t lastCardLength = 0;
  void* handle = nullptr;           // the handle callers know this reader by
  int callsInFlight = 0;            // exports running on this reader; guarded by the registry
  Reader* nextAbandoned = nullptr;  // see DestroyReader

  // Whether an operation the driver has not completed may still write into this reader's memory.
  bool IoOutstanding() const { return linkIoOutstanding || scanIoOutstanding; }

  // Closes the device and both events, leaving the reader as constructed. An event that an
  // outstanding operation may still signal is left open.
  void ReleaseDevice();
};

// Tears `reader` down and releases it (see Reader::IoOutstanding for the one exception).
void DestroyReader(Reader* reader);

// Opens `path` for `reader`: exclusive open, events, serial set-up and synchronisation on a COM
// port, then the identity test. Returns 0 or the error code; on failure nothing stays open.
std::uint32_t OpenDevice(Reader& reader, const char* path, Family family);

}  // namespace qv
