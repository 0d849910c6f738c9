// SPDX-License-Identifier: MIT
// ISO 15693 tag commands: one exchange each, the reply checked and copied out. The reader runs
// the air protocol; options, operations, address modes and block numbers pass to it unchanged,
// and only their low bytes are sent.
#pragma once

#include <cstdint>

namespace qv {

class Reader;

inline constexpr std::uint32_t kIso15693UidLength = 8;
inline constexpr std::uint32_t kIso15693EntryLength = 9;  // ISO15693TagEntry: DSFID, UID
inline constexpr std::uint8_t kAddressedMode = 2;         // address mode that carries the UID
inline constexpr std::uint32_t kIso15693BlockLength = 4;

// Data-control operations 0, 1 and 3 send the first byte of the caller's data.
inline bool DataControlSendsInputByte(std::uint32_t operation) {
  const auto op = operation & 0xFF;
  return op == 0 || op == 1 || op == 3;
}

// Lists the tags in the field. `*count` 0: `tags` is the address of a pointer variable that
// receives a block of the library's heap holding every entry, and `*count` their number.
// Otherwise `tags` is an array of `*count` entries, and a longer inventory fills it and fails
// with SCARD_E_INSUFFICIENT_BUFFER. A reply cut at the link's capacity (more tags than one reply
// holds) fails with ERROR_MORE_DATA: the caller's array receives the entries that fitted, as on
// success, while `*count` 0 receives no block and stays 0. Any other failed inventory sets
// `*count` to 0.
std::uint32_t ListISO15693Tag(Reader& reader, std::uint32_t option, void* tags,
                              std::uint32_t* count);

// The operations below copy the reply into (`data`, `*length`) or (`reply`, `*replyLength`): the
// capacity on entry, the reply's length on success. A longer reply fills the buffer and fails
// with SEC_E_BUFFER_TOO_SMALL, the length unchanged; a null buffer receives nothing. A failed
// exchange, a refusal or an empty reply gives SCARD_F_COMM_ERROR.
std::uint32_t ISO15693TagControl(Reader& reader, std::uint32_t operation, const std::uint8_t* uid,
                                 std::uint8_t* data, std::uint32_t* length);
// Operations 0, 1 and 3 send the first byte of `data`, which then receives the reply.
std::uint32_t ISO15693DataControl(Reader& reader, std::uint32_t operation,
                                  std::uint32_t addressMode, const std::uint8_t* uid,
                                  std::uint8_t* data, std::uint32_t* length);
// `blockCount` is the number of further blocks after `firstBlock` (the export lowers the caller's
// count by one).
std::uint32_t ISO15693Read(Reader& reader, std::uint32_t option, std::uint32_t addressMode,
                           const std::uint8_t* uid, std::uint32_t firstBlock,
                           std::uint32_t blockCount, std::uint8_t* data, std::uint32_t* length);
// Writes the `*length` bytes of `data` (a non-zero multiple of 4), which then receives the reply.
// Data that does not fit one request behind its header is refused with ERROR_INVALID_PARAMETER.
std::uint32_t ISO15693Write(Reader& reader, std::uint32_t addressMode, const std::uint8_t* uid,
                            std::uint32_t firstBlock, std::uint8_t* data, std::uint32_t* length);
// Raw exchanges: `request` is sent as the whole payload (at most 256 bytes).
std::uint32_t ISO15693FreeRead(Reader& reader, const std::uint8_t* request,
                               std::uint32_t requestLength, std::uint8_t* reply,
                               std::uint32_t* replyLength);
std::uint32_t ISO15693FreeWrite(Reader& reader, const std::uint8_t* request,
                                std::uint32_t requestLength, std::uint8_t* reply,
                                std::uint32_t* replyLength);

}  // namespace qv
