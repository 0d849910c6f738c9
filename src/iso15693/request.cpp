// SPDX-License-Identifier: MIT
#include "iso15693/request.h"

#include <cstring>

#include "iso15693/iso15693.h"
#include "qvlib.h"

namespace qv {

// Requests grow at `request.length`, the next free payload position, and replies pass a status
// check before they reach the caller's buffer. AppendBytes does not test the capacity, so its
// callers bound `count` first; a zero count returns early, which lets `bytes` be null.
void AppendBytes(LinkRequest& request, const std::uint8_t* bytes, std::uint32_t count) {
  if (count == 0) return;
  std::memcpy(&request.payload[request.length], bytes, count);
  request.length += count;
}

std::uint32_t AppendAddress(LinkRequest& request, std::uint32_t addressMode,
                            const std::uint8_t* uid) {
  AppendByte(request, addressMode);
  if ((addressMode & 0xFF) != kAddressedMode) return 0;
  if (uid == nullptr) return QV_SCARD_E_INVALID_PARAMETER;
  AppendBytes(request, uid, kIso15693UidLength);
  return 0;
}

std::uint32_t CopyOut(const LinkResponse& response, std::uint8_t* buffer, std::uint32_t* length) {
  std::uint32_t result = 0;
  if (*length < response.length) {
    result = QV_SEC_E_BUFFER_TOO_SMALL;
  } else {
    *length = response.length;
  }
  // `*length` is now the smaller of capacity and reply length: a 6-byte reply to a 4-byte buffer
  // copies 4 bytes and still returns the error.
  if (buffer != nullptr && *length != 0) std::memcpy(buffer, response.data, *length);
  return result;
}

// To the caller a failed exchange is the tag command's failure.
std::uint32_t ExchangeAndCopyOut(Reader& reader, const LinkRequest& request, std::uint8_t* buffer,
                                 std::uint32_t* length) {
  LinkResponse response;
  if (std::uint32_t error = Transact(reader, request, response)) {
    return ReportedLinkFailure(error, QV_SCARD_F_COMM_ERROR);
  }
  if (response.status != 0 || response.length == 0) return QV_SCARD_F_COMM_ERROR;
  return CopyOut(response, buffer, length);
}

}  // namespace qv
