#include "reader/reader.h"

#include "iso14443/card_connection.h"
#include "link/commands.h"
#include "link/link.h"

namespace qv {
namespace {

void SwitchFieldOff(Reader& reader) {
  LinkRequest request;
  request.command = command::kRfField;
  request.length = 1;
  request.payload[0] = 0;
  LinkResponse response;
  Transact(reader, request, response);
}

}  // namespace

Reader::~Reader() {
  // Every step runs whatever the earlier ones gave: a teardown has no failure of its own.
  for (CardConnection*& connection : connections) {
    delete connection;
    connection = nullptr;
  }
  activeConnection = nullptr;
  if (device != nullptr) {
    platform::CancelIo(device);
    SwitchFieldOff(*this);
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
