// SPDX-License-Identifier: MIT
// The two exchanges whose payload the caller composes whole.
#include "iso15693/iso15693.h"
#include "iso15693/request.h"
#include "link/commands.h"
#include "qvlib.h"

namespace qv {
namespace {

// A request longer than one payload, or one whose bytes are missing, is refused: nothing is cut
// and no byte goes out that the caller did not supply.
std::uint32_t RawExchange(Reader& reader, std::uint8_t command, const std::uint8_t* bytes,
                          std::uint32_t byteCount, std::uint8_t* reply,
                          std::uint32_t* replyLength) {
  if (byteCount > kLinkCapacity || (bytes == nullptr && byteCount != 0)) {
    return QV_ERROR_INVALID_PARAMETER;
  }
  LinkRequest request = Iso15693Request(command);
  AppendBytes(request, bytes, byteCount);
  return ExchangeAndCopyOut(reader, request, reply, replyLength);
}

}  // namespace

std::uint32_t ISO15693FreeRead(Reader& reader, const std::uint8_t* request,
                               std::uint32_t requestLength, std::uint8_t* reply,
                               std::uint32_t* replyLength) {
  return RawExchange(reader, command::kIso15693FreeRead, request, requestLength, reply,
                     replyLength);
}

std::uint32_t ISO15693FreeWrite(Reader& reader, const std::uint8_t* request,
                                std::uint32_t requestLength, std::uint8_t* reply,
                                std::uint32_t* replyLength) {
  return RawExchange(reader, command::kIso15693FreeWrite, request, requestLength, reply,
                     replyLength);
}

}  // namespace qv
