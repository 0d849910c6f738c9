// SPDX-License-Identifier: MIT
// Block read and block write.
#include "iso15693/iso15693.h"
#include "iso15693/request.h"
#include "link/commands.h"
#include "qvlib.h"

namespace qv {
namespace {

// Each function builds a single request in a fixed order (form byte, address, first block, then a
// count when the form needs one) and leaves the exchange and reply check to ExchangeAndCopyOut.
// The count sent is the number of blocks after the first. A write uses `data` and `*length` twice,
// first for the bytes to send and then for the reply.
constexpr std::uint8_t kReadSingle = 0;
constexpr std::uint8_t kReadMultiple = 2;
constexpr std::uint8_t kWriteSingle = 0;
constexpr std::uint8_t kWriteMultiple = 1;

// The caller's option when it names one; otherwise the single or multiple block read.
std::uint8_t ReadForm(std::uint32_t option, std::uint8_t furtherBlocks) {
  // Cut to the byte that is sent before the test, so an option of 0x100 counts as none.
  const auto chosen = static_cast<std::uint8_t>(option & 0xFF);
  if (chosen != 0) return chosen;
  return furtherBlocks != 0 ? kReadMultiple : kReadSingle;
}

}  // namespace

std::uint32_t ISO15693Read(Reader& reader, std::uint32_t option, std::uint32_t addressMode,
                           const std::uint8_t* uid, std::uint32_t firstBlock,
                           std::uint32_t blockCount, std::uint8_t* data, std::uint32_t* length) {
  const auto furtherBlocks = static_cast<std::uint8_t>(blockCount & 0xFF);
  const std::uint8_t form = ReadForm(option, furtherBlocks);
  LinkRequest request = Iso15693Request(command::kIso15693Read);
  AppendByte(request, form);
  if (std::uint32_t error = AppendAddress(request, addressMode, uid)) return error;
  AppendByte(request, firstBlock);
  // A form named by the caller carries the count even when that count is 0.
  if (form != kReadSingle) AppendByte(request, furtherBlocks);
  return ExchangeAndCopyOut(reader, request, data, length);
}

std::uint32_t ISO15693Write(Reader& reader, std::uint32_t addressMode, const std::uint8_t* uid,
                            std::uint32_t firstBlock, std::uint8_t* data, std::uint32_t* length) {
  const std::uint32_t dataLength = *length;
  const std::uint8_t form = dataLength == kIso15693BlockLength ? kWriteSingle : kWriteMultiple;
  LinkRequest request = Iso15693Request(command::kIso15693Write);
  AppendByte(request, form);
  if (std::uint32_t error = AppendAddress(request, addressMode, uid)) return error;
  AppendByte(request, firstBlock);
  // For 12 bytes this sends 2: three blocks, the first not counted.
  if (form == kWriteMultiple) AppendByte(request, dataLength / kIso15693BlockLength - 1);
  // Data that does not fit behind the header in one request is refused, not cut or overrun.
  if (dataLength > kLinkCapacity - request.length) return QV_ERROR_INVALID_PARAMETER;
  AppendBytes(request, data, dataLength);
  // The request holds its own copy of the data by now, so the reply may overwrite `data`;
  // `*length`, still the number of bytes written, becomes the reply's capacity.
  return ExchangeAndCopyOut(reader, request, data, length);
}

}  // namespace qv
