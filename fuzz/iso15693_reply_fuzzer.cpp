// SPDX-License-Identifier: MIT
// Feeds arbitrary replies to the ISO 15693 inventory and to every ISO 15693 operation that
// copies a reply out, over both transports, with any capacity. Buffers and entry arrays are
// allocated to their exact size, so ASan sees any byte written past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "scripted_reader.h"

namespace {

constexpr std::uint8_t kUntouched = 0xA5;

using qv::fuzz::Require;

void FuzzInventory(QVReaderHandle reader, std::uint32_t room) {
  if (room == 0) {
    ISO15693TagEntry* block = nullptr;
    std::uint32_t count = 0;
    const std::uint32_t result = QV7200_ListISO15693Tag(reader, 0, &block, &count);
    Require(count <= QV_ISO15693_MOST_TAGS);
    if (result == 1) {
      // Every entry reported lies inside the block the library allocated.
      ISO15693TagEntry copy[QV_ISO15693_MOST_TAGS];
      if (count != 0) std::memcpy(copy, block, count * sizeof *block);
    } else {
      // A failing call, a cut inventory among them, hands out no block to release.
      Require(count == 0 && block == nullptr);
    }
    QV7200_FreeMemory(block);
    return;
  }
  auto entries = std::make_unique<ISO15693TagEntry[]>(room);
  std::uint32_t count = room;
  const std::uint32_t result = QV7200_ListISO15693Tag(reader, 0, entries.get(), &count);
  Require(count <= room);
  if (result != 1 && QVLIB_GetLastError() == QV_SCARD_E_INSUFFICIENT_BUFFER) Require(count == room);
}

// One of the six copy-out operations, picked by `which`, into `buffer` of `capacity` bytes.
std::uint32_t CopyOut(std::uint8_t which, QVReaderHandle reader, std::uint8_t* buffer,
                      std::uint32_t* length) {
  static const std::uint8_t uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  switch (which % 6) {
    case 0:
      return QV7200_ISO15693TagControl(reader, 1, uid, buffer, length);
    case 1:
      return QV7200_ISO15693DataControl(reader, 2, 2, uid, buffer, length);
    case 2:
      return QV7200_ISO15693Read(reader, 0, 2, uid, 0, 4, buffer, length);
    case 3:
      return QV7200_ISO15693Write(reader, 0, nullptr, 0, buffer, length);
    case 4:
      return QV7200_ISO15693FreeRead(reader, uid, sizeof uid, buffer, length);
    default:
      return QV7200_ISO15693FreeWrite(reader, uid, sizeof uid, buffer, length);
  }
}

void FuzzCopyOut(QVReaderHandle reader, std::uint8_t which, std::uint32_t capacity,
                 bool nullBuffer) {
  // A write sends its buffer's blocks: a capacity that is a whole number of them.
  if (which % 6 == 3) capacity = 4 * (1 + capacity % 32);
  auto buffer = std::make_unique<std::uint8_t[]>(capacity);
  std::memset(buffer.get(), kUntouched, capacity);
  std::uint32_t length = capacity;
  const std::uint32_t result = CopyOut(which, reader, nullBuffer ? nullptr : buffer.get(), &length);
  if (result == 1) {
    Require(length > 0 && length <= capacity);
    return;
  }
  Require(length == capacity);  // a failure leaves the length as it was
  if (QVLIB_GetLastError() == QV_SEC_E_BUFFER_TOO_SMALL) return;
  for (std::uint32_t i = 0; i < capacity; ++i) Require(buffer[i] == kUntouched);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  const bool usb = flags & 1;
  const std::uint8_t operation = input.Byte();
  // Capacities from 0 to 511 reach both sides of the link's 256-byte capacity.
  const std::uint32_t capacity = ((flags & 2u) << 7) | input.Byte();
  QVReaderHandle reader = qv::fuzz::OpenAnsweringWithRest("QV7200", usb, input);
  if (reader == nullptr) return 0;
  if (operation % 7 == 6) {
    FuzzInventory(reader, capacity % 32);
  } else {
    FuzzCopyOut(reader, operation % 7, capacity, flags & 4);
  }
  QV7200_CloseReader(reader);
  return 0;
}
