// One open reader of either family; its address is the reader handle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "qvlib.h"
#include "reader/family.h"

namespace qv {

class CardConnection;

inline constexpr std::size_t kCardSlots = 15;

class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Teardown: stop scanning, drop the card connections, cancel I/O, RF off, close the device.
  virtual ~Reader();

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
  platform::Thread* scanThread = nullptr;
  platform::Event* scanStopEvent = nullptr;  // wakes the scan thread at once when a stop comes
  std::mutex scanControl;                    // one start or stop of scanning at a time
  std::uint8_t lastCard[12] = {};
  std::uint8_t lastCardLength = 0;

  // Closes the device and both events, leaving the reader as constructed.
  void ReleaseDevice();
};

// Opens `path` for `reader`: exclusive open, events, serial set-up and synchronisation on a COM
// port, then the identity test. Returns 0 or the error code; on failure nothing stays open.
std::uint32_t OpenDevice(Reader& reader, const char* path, Family family);

}  // namespace qv
