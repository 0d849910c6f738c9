// SPDX-License-Identifier: MIT
// Feeds arbitrary replies to the Mifare block read and the value commands, over both
// transports. A read stays inside the caller's buffer (allocated to the exact capacity) and
// stores nothing when it fails; a value is delivered only on success.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "scripted_reader.h"

namespace {

constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::int32_t kCallersValue = 0x5A5A5A5A;

void FuzzRead(QVReaderHandle reader, std::uint8_t capacity) {
  auto buffer = std::make_unique<std::uint8_t[]>(capacity);
  std::memset(buffer.get(), kUntouched, capacity);
  std::uint8_t length = capacity;
  using qv::fuzz::Require;
  if (QV7200_MifareRead(reader, 4, buffer.get(), &length) == 1) {
    Require(length <= capacity);
  } else {
    Require(length == capacity);
    for (std::uint32_t i = 0; i < capacity; ++i) Require(buffer[i] == kUntouched);
  }
}

void FuzzValue(QVReaderHandle reader, std::uint8_t which) {
  std::int32_t value = kCallersValue;
  std::uint32_t result = 0;
  switch (which % 3) {
    case 0:
      result = QV7200_MifareGetValue(reader, 4, &value);
      break;
    case 1:
      result = QV7200_MifareValueOper(reader, 0xC1, 4, 5, &value);
      break;
    default:
      result = QV7200_MifareInitValue(reader, 4, &value);
      break;
  }
  if (result != 1) qv::fuzz::Require(value == kCallersValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  const bool usb = flags & 1;
  const std::uint8_t capacity = input.Byte();
  // The value commands make two exchanges, the command and the block read; both get the reply.
  QVReaderHandle reader = qv::fuzz::OpenAnsweringWithRest("QV7200", usb, input, 2);
  if (reader == nullptr) return 0;
  if (flags & 2) {
    FuzzValue(reader, flags >> 2);
  } else {
    FuzzRead(reader, capacity);
  }
  QV7200_CloseReader(reader);
  return 0;
}
