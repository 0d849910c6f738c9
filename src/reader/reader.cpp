// SPDX-License-Identifier: MIT
#include "reader/reader.h"

#include <mutex>

#include "control/reader_control.h"
#include "control/scan.h"
#include "iso14443/card_connection.h"

namespace qv {

Reader::~Reader() {
  TearDown();
}

void Reader::TearDown() {
  // Every step runs whatever the earlier ones gave: a teardown has no failure of its own.
  // The scan thread ends and the reader is told to stop while the device is still open.
  if (scanThread != nullptr) StopScanCard(*this);
  for (CardConnection*& connection : connections) {
    delete connection;
    connection = nullptr;
  }
  activeConnection = nullptr;
  if (device != nullptr) {
    platform::CancelIo(device);
    SwitchRFField(*this, 0);
  }
  ReleaseDevice();
}

void Reader::ReleaseDevice() {
  if (device != nullptr) platform::CloseHandle(device);
  device = nullptr;
  // The event of an operation the driver still holds stays open, with the memory it belongs to.
  if (overlapped.event != nullptr && !linkIoOutstanding) {
    platform::CloseEvent(overlapped.event);
    overlapped.event = nullptr;
  }
  if (linkLock != nullptr) platform::CloseEvent(linkLock);
  linkLock = nullptr;
  trace.reset();
}

namespace {

// Readers whose memory a driver may still write into. They are kept, reachable, for the life of
// the process: one block per reader whose driver never completed a cancel.
std::mutex abandonedMutex;
Reader* abandonedReaders = nullptr;

}  // namespace

void DestroyReader(Reader* reader) {
  reader->TearDown();
  if (!reader->IoOutstanding()) {
    delete reader;
    return;
  }
  // The frame buffer or an overlapped record may still be written: the memory is never reused.
  std::lock_guard lock(abandonedMutex);
  reader->nextAbandoned = abandonedReaders;
  abandonedReaders = reader;
}

}  // namespace qv
