// SPDX-License-Identifier: MIT
// Feeds arbitrary reader replies to the link exchange, over both transports. The exchange must
// never read or write out of bounds, never store more than its capacity, and always end.
#include <cstddef>
#include <cstdint>

#include "frame/export_helpers.h"
#include "link/link.h"
#include "reader/family.h"
#include "scripted_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::Input input(data, size);
  const std::uint8_t flags = input.Byte();
  const bool usb = flags & 1;
  // Up to 255 payload bytes make one request frame; with bit 1, 256 bytes make two.
  const std::uint32_t requestLength = flags & 2 ? 256 : input.Byte();
  QVReaderHandle handle = qv::fuzz::OpenAnsweringWithRest("QV7200", usb, input, 2);
  if (handle == nullptr) return 0;
  {
    // A handle is looked up, never followed: the registry holds the reader behind it.
    qv::ReaderHold reader(handle, qv::kQV7200Tag);
    qv::fuzz::Require(reader.get() != nullptr);
    qv::LinkRequest request;
    request.command = 0x30;
    request.length = requestLength;
    qv::LinkResponse response;
    qv::Transact(*reader.get(), request, response);
    qv::fuzz::Require(response.length <= qv::kLinkCapacity);
  }
  QV7200_CloseReader(handle);
  return 0;
}
