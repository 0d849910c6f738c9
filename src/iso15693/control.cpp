// SPDX-License-Identifier: MIT
// Tag control and data control.
#include "iso15693/iso15693.h"
#include "iso15693/request.h"
#include "link/commands.h"
#include "qvlib.h"

namespace qv {
namespace {

// Both functions send an operation byte followed by what that operation needs, and copy the reply
// out under the same length rules. Data control takes the shared exchange path, while tag control
// calls Transact itself because one of its operations accepts a status that the shared check would
// refuse.
constexpr std::uint8_t kRefusedStatus = 1;
constexpr std::uint8_t kOperationTakingRefusal = 1;  // its status 1 means "done, result 0"

}  // namespace

std::uint32_t ISO15693TagControl(Reader& reader, std::uint32_t operation, const std::uint8_t* uid,
                                 std::uint8_t* data, std::uint32_t* length) {
  LinkRequest request = Iso15693Request(command::kIso15693TagControl);
  AppendByte(request, operation);
  if (uid != nullptr) AppendBytes(request, uid, kIso15693UidLength);
  LinkResponse response;
  if (std::uint32_t error = Transact(reader, request, response)) {
    return ReportedLinkFailure(error, QV_SCARD_F_COMM_ERROR);
  }
  // This has to come before the status check below, which would fail the call. The reply becomes a
  // single 0 byte, so CopyOut treats it like any other.
  if (response.status == kRefusedStatus && (operation & 0xFF) == kOperationTakingRefusal) {
    response.status = 0;
    response.length = 1;
    response.data[0] = 0;
  }
  if (response.status != 0 || response.length == 0) return QV_SCARD_F_COMM_ERROR;
  return CopyOut(response, data, length);
}

std::uint32_t ISO15693DataControl(Reader& reader, std::uint32_t operation,
                                  std::uint32_t addressMode, const std::uint8_t* uid,
                                  std::uint8_t* data, std::uint32_t* length) {
  LinkRequest request = Iso15693Request(command::kIso15693DataControl);
  AppendByte(request, operation);
  if (std::uint32_t error = AppendAddress(request, addressMode, uid)) return error;
  // `data` must not be null for these operations; for others null just discards the reply.
  if (DataControlSendsInputByte(operation)) AppendByte(request, data[0]);
  return ExchangeAndCopyOut(reader, request, data, length);
}

}  // namespace qv
