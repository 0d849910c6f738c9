// SPDX-License-Identifier: MIT
// Reading and writing one block.
#include <cstring>

#include "link/commands.h"
#include "mifare/exchange.h"
#include "mifare/mifare.h"

namespace qv {

std::uint32_t MifareRead(Reader& reader, std::uint32_t block, std::uint8_t* buffer,
                         std::uint8_t* bufferLength) {
  LinkRequest request = MifareRequest(command::kMifareRead, 1);
  request.payload[0] = LowByte(block);
  LinkResponse response;
  if (std::uint32_t error = SendMifareCommand(reader, request, response)) return error;
  if (*bufferLength > response.length) *bufferLength = static_cast<std::uint8_t>(response.length);
  if (*bufferLength != 0) std::memcpy(buffer, response.data, *bufferLength);
  return 0;
}

std::uint32_t MifareWrite(Reader& reader, std::uint32_t block, const std::uint8_t* blockData,
                          std::uint32_t dataLength) {
  const std::uint8_t count = LowByte(dataLength);
  LinkRequest request = MifareRequest(command::kMifareWrite, 1u + count);
  request.payload[0] = LowByte(block);
  if (count != 0) std::memcpy(&request.payload[1], blockData, count);
  return SendMifareCommand(reader, request);
}

}  // namespace qv
