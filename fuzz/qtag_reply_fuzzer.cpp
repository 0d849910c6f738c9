// SPDX-License-Identifier: MIT
// Feeds arbitrary replies to the three Qtag queries, over both transports, with any capacity.
// The copy-out must stay inside the caller's buffer (allocated to the exact capacity, so ASan
// sees a byte past it), store nothing on failure, and report what it stored truthfully.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "scripted_reader.h"

namespace {

constexpr std::uint8_t kUntouched = 0xA5;

std::uint32_t Query(std::uint8_t which, QVReaderHandle reader, std::uint32_t band,
                    std::uint8_t* data, std::uint32_t* length) {
  switch (which % 3) {
    case 0:
      return QV8800_GetQtagFullBand(reader, data, length);
    case 1:
      return QV8800_GetQtagSingleBand(reader, band, data, length);
    default:
      return QV8800_GetScanResult(reader, data, length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  const bool usb = flags & 1;
  // Capacities from 0 to 511 reach both sides of the link's 256-byte capacity.
  const std::uint32_t capacity = ((flags & 2u) << 7) | input.Byte();
  const std::uint32_t band = input.Byte();
  QVReaderHandle reader = qv::fuzz::OpenAnsweringWithRest("QV8800", usb, input);
  if (reader == nullptr) return 0;

  auto buffer = std::make_unique<std::uint8_t[]>(capacity);
  std::memset(buffer.get(), kUntouched, capacity);
  std::uint32_t length = capacity;
  const std::uint32_t result = Query(flags >> 2, reader, band, buffer.get(), &length);
  const std::uint32_t error = result == 1 ? 0 : QVLIB_GetLastError();
  using qv::fuzz::Require;
  Require(length <= capacity);
  if (result == 1) {
    Require(length > 0);  // an empty reply finds nothing
  } else if (error == QV_SCARD_E_INSUFFICIENT_BUFFER) {
    Require(length == capacity);
  } else {
    Require(length == 0);
    for (std::uint32_t i = 0; i < capacity; ++i) Require(buffer[i] == kUntouched);
  }
  QV8800_CloseReader(reader);
  return 0;
}
