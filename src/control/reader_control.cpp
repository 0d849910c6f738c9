// SPDX-License-Identifier: MIT
#include "control/reader_control.h"

#include <cstring>

#include "link/commands.h"
#include "link/link.h"

namespace qv {
namespace {

constexpr std::uint32_t kReaderInfoReplyLength = 13;
constexpr std::uint32_t kSerialNoReplyLength = 16;

// Sends a command whose reply counts only by its status byte.
std::uint32_t SendAccepted(Reader& reader, const LinkRequest& request) {
  LinkResponse response;
  if (std::uint32_t error = Transact(reader, request, response)) return error;
  return response.status == 0 ? 0 : QV_ERROR_GEN_FAILURE;
}

// Sends a payload-less query and copies its reply of exactly `replyLength` bytes into a record of
// `recordSize` bytes, zero-filled beyond the reply. The reply is judged before the record pointer,
// so a bad reply wins over a null record, and the reader answers even when the record is null.
std::uint32_t QueryRecord(Reader& reader, std::uint8_t command, std::uint32_t replyLength,
                          void* record, std::size_t recordSize) {
  LinkRequest request;
  request.command = command;
  LinkResponse response;
  if (std::uint32_t error = Transact(reader, request, response)) return error;
  if (response.status != 0 || response.length != replyLength) return QV_ERROR_GEN_FAILURE;
  if (record == nullptr) return QV_SEC_E_BUFFER_TOO_SMALL;
  std::memset(record, 0, recordSize);
  std::memcpy(record, response.data, replyLength);
  return 0;
}

}  // namespace

std::uint32_t GetReaderInfo(Reader& reader, ReaderInfo* info) {
  return QueryRecord(reader, command::kReaderInfo, kReaderInfoReplyLength, info,
                     sizeof(ReaderInfo));
}

std::uint32_t GetReaderSerialNo(Reader& reader, ReaderSerialNo* serial) {
  return QueryRecord(reader, command::kSerialNumber, kSerialNoReplyLength, serial,
                     sizeof(ReaderSerialNo));
}

std::uint32_t EnterPowerDown(Reader& reader) {
  LinkRequest request;
  request.command = command::kPowerDown;
  return SendAccepted(reader, request);
}

std::uint32_t SwitchRFField(Reader& reader, std::uint32_t mode) {
  LinkRequest request;
  request.command = command::kRfField;
  request.length = 1;
  request.payload[0] = mode == 1 ? 1 : 0;  // the whole value is compared, not its low byte
  return SendAccepted(reader, request);
}

}  // namespace qv
