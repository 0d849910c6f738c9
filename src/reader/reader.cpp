#include "reader/reader.h"

#include "control/reader_control.h"
#include "control/scan.h"
#include "iso14443/card_connection.h"

namespace qv {

Reader::~Reader() {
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
  if (overlapped.event != nullptr) platform::CloseEvent(overlapped.event);
  overlapped.event = nullptr;
  if (linkLock != nullptr) platform::CloseEvent(linkLock);
  linkLock = nullptr;
}

}  // namespace qv
