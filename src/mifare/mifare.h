// SPDX-License-Identifier: MIT
// Mifare Classic commands: keys in the reader's EEPROM, authentication, block read and write,
// and value blocks. The reader runs the card protocol; key types, key numbers, block numbers and
// operation codes pass to it unchanged, and only their low bytes are sent.
#pragma once

#include <cstdint>

namespace qv {

class Reader;

inline constexpr std::uint32_t kMifareKeyLength = 6;
inline constexpr std::uint32_t kMifareSerialLength = 4;
inline constexpr std::uint32_t kMifareBlockLength = 16;

// The key and authentication commands and the block write: a failed exchange gives its own
// code, a refusal SCARD_F_COMM_ERROR.
std::uint32_t MifareSaveKeyE2(Reader& reader, std::uint32_t keyType, std::uint32_t keyNumber,
                              const std::uint8_t* key);
std::uint32_t MifareAuthKeyE2(Reader& reader, std::uint32_t keyType, std::uint32_t keyNumber,
                              std::uint32_t block, const std::uint8_t* cardSerial);
std::uint32_t MifareAuthKey(Reader& reader, std::uint32_t keyType, const std::uint8_t* key,
                            std::uint32_t block, const std::uint8_t* cardSerial);
// Writes the low byte of `dataLength` bytes of `blockData` behind the block number.
std::uint32_t MifareWrite(Reader& reader, std::uint32_t block, const std::uint8_t* blockData,
                          std::uint32_t dataLength);

// Reads a block into `buffer`, `*bufferLength` holding its capacity on entry and the bytes stored
// on return; a block longer than the capacity is cut to it without error. `buffer` may be null
// only with a capacity of 0.
std::uint32_t MifareRead(Reader& reader, std::uint32_t block, std::uint8_t* buffer,
                         std::uint8_t* bufferLength);

// Reads `block` as a value block into `value`, which is written only on success.
std::uint32_t ReadValueBlock(Reader& reader, std::uint32_t block, std::int32_t* value);
std::uint32_t MifareGetValue(Reader& reader, std::uint32_t block, std::int32_t* value);
// The value commands send `*value` (the operand, or the initial value), then read the changed
// block back into `*value`. A failed exchange or a refusal gives SCARD_F_COMM_ERROR.
std::uint32_t MifareValueOper(Reader& reader, std::uint32_t operation, std::uint32_t block,
                              std::uint32_t transferBlock, std::int32_t* value);
std::uint32_t MifareInitValue(Reader& reader, std::uint32_t block, std::int32_t* value);

}  // namespace qv
