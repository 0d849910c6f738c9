// SPDX-License-Identifier: MIT
// Value blocks: reading one, and the two commands that change one and read it back.
#include <cstring>

#include "link/commands.h"
#include "mifare/exchange.h"
#include "mifare/mifare.h"
#include "qvlib.h"

namespace qv {
namespace {

constexpr std::uint32_t kValueCopyOffset = 8;  // the second plain copy of the value
constexpr std::uint32_t kValueLength = 4;

void PutValue(std::uint8_t* bytes, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (std::uint32_t i = 0; i < kValueLength; ++i) {
    bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

std::int32_t GetValue(const std::uint8_t* bytes) {
  std::uint32_t bits = 0;
  for (std::uint32_t i = 0; i < kValueLength; ++i) bits |= std::uint32_t{bytes[i]} << (8 * i);
  return static_cast<std::int32_t>(bits);
}

// Any failure of a changing command is the card's refusal as far as the caller can act on it,
// except a reply cut at the link's capacity and a reader still held by a cancelled operation,
// whose own codes say more.
std::uint32_t SendValueCommand(Reader& reader, const LinkRequest& request) {
  LinkResponse response;
  const std::uint32_t error = Transact(reader, request, response);
  if (error != 0) return ReportedLinkFailure(error, QV_SCARD_F_COMM_ERROR);
  return response.status != 0 ? QV_SCARD_F_COMM_ERROR : 0;
}

}  // namespace

std::uint32_t ReadValueBlock(Reader& reader, std::uint32_t block, std::int32_t* value) {
  std::uint8_t area[kMifareBlockLength];
  std::uint8_t stored = kMifareBlockLength;
  if (std::uint32_t error = MifareRead(reader, block, area, &stored)) return error;
  // A short block carries no value; like any reply of the wrong length it is a failure, so the
  // caller never takes what `value` held before for the block's value.
  if (stored != kMifareBlockLength) return QV_ERROR_GEN_FAILURE;
  // Copies that differ mean the block is not a value block: a failure, for the same reason.
  if (std::memcmp(area, area + kValueCopyOffset, kValueLength) != 0) return QV_ERROR_INVALID_DATA;
  *value = GetValue(area);
  return 0;
}

std::uint32_t MifareGetValue(Reader& reader, std::uint32_t block, std::int32_t* value) {
  return ReadValueBlock(reader, block, value);
}

std::uint32_t MifareValueOper(Reader& reader, std::uint32_t operation, std::uint32_t block,
                              std::uint32_t transferBlock, std::int32_t* value) {
  LinkRequest request = MifareRequest(command::kMifareValueOperation, 3 + kValueLength);
  request.payload[0] = LowByte(operation);
  request.payload[1] = LowByte(block);
  request.payload[2] = LowByte(transferBlock);
  PutValue(&request.payload[3], *value);
  if (std::uint32_t error = SendValueCommand(reader, request)) return error;
  return ReadValueBlock(reader, transferBlock, value);
}

std::uint32_t MifareInitValue(Reader& reader, std::uint32_t block, std::int32_t* value) {
  LinkRequest request = MifareRequest(command::kMifareInitValue, 1 + kValueLength);
  request.payload[0] = LowByte(block);
  PutValue(&request.payload[1], *value);
  if (std::uint32_t error = SendValueCommand(reader, request)) return error;
  return ReadValueBlock(reader, block, value);
}

}  // namespace qv
