// SPDX-License-Identifier: MIT
// Keys in the reader's EEPROM and the two authentications.
#include <cstring>

#include "link/commands.h"
#include "mifare/exchange.h"
#include "mifare/mifare.h"

namespace qv {

std::uint32_t MifareSaveKeyE2(Reader& reader, std::uint32_t keyType, std::uint32_t keyNumber,
                              const std::uint8_t* key) {
  LinkRequest request = MifareRequest(command::kMifareSaveKey, 2 + kMifareKeyLength);
  request.payload[0] = LowByte(keyType);
  request.payload[1] = LowByte(keyNumber);
  std::memcpy(&request.payload[2], key, kMifareKeyLength);
  return SendMifareCommand(reader, request);
}

std::uint32_t MifareAuthKeyE2(Reader& reader, std::uint32_t keyType, std::uint32_t keyNumber,
                              std::uint32_t block, const std::uint8_t* cardSerial) {
  LinkRequest request = MifareRequest(command::kMifareAuthStoredKey, 3 + kMifareSerialLength);
  request.payload[0] = LowByte(keyType);
  std::memcpy(&request.payload[1], cardSerial, kMifareSerialLength);
  request.payload[5] = LowByte(keyNumber);
  request.payload[6] = LowByte(block);
  return SendMifareCommand(reader, request);
}

std::uint32_t MifareAuthKey(Reader& reader, std::uint32_t keyType, const std::uint8_t* key,
                            std::uint32_t block, const std::uint8_t* cardSerial) {
  LinkRequest request =
      MifareRequest(command::kMifareAuthKey, 2 + kMifareSerialLength + kMifareKeyLength);
  request.payload[0] = LowByte(keyType);
  std::memcpy(&request.payload[1], cardSerial, kMifareSerialLength);
  std::memcpy(&request.payload[5], key, kMifareKeyLength);
  request.payload[11] = LowByte(block);
  return SendMifareCommand(reader, request);
}

}  // namespace qv
