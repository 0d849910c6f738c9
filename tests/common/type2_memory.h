// SPDX-License-Identifier: MIT
// Type 2 tag memory images for tests, built byte by byte as the tag datasheets lay them out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::test {

using Type2Bytes = std::vector<std::uint8_t>;

inline void PutBytes(Type2Bytes& memory, std::size_t address, const Type2Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), memory.begin() + static_cast<std::ptrdiff_t>(address));
}

// `pages` pages holding the 7-byte `uid` with its check bytes (BCC0 = 88 ^ UID0 ^ UID1 ^ UID2,
// BCC1 = UID3 ^ ... ^ UID6) and the internal byte 48 in pages 0 to 2, zeros after.
inline Type2Bytes Type2Memory(const Type2Bytes& uid, std::size_t pages) {
  Type2Bytes memory(pages * 4, 0);
  PutBytes(
      memory, 0,
      {uid[0], uid[1], uid[2], static_cast<std::uint8_t>(0x88 ^ uid[0] ^ uid[1] ^ uid[2]), uid[3],
       uid[4], uid[5], uid[6], static_cast<std::uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]), 0x48});
  return memory;
}

// An NDEF TLV of `message` followed by the terminator, written from byte `at` on, the bytes
// from `skipFrom` to `skipTo` (a reserved area) left out of the stream.
inline void PutTlvAround(Type2Bytes& memory, std::size_t at, const Type2Bytes& message,
                         std::size_t skipFrom, std::size_t skipTo) {
  Type2Bytes stream{0x03, static_cast<std::uint8_t>(message.size())};
  stream.insert(stream.end(), message.begin(), message.end());
  stream.push_back(0xFE);
  for (const std::uint8_t byte : stream) {
    if (at == skipFrom) at = skipTo;
    memory[at++] = byte;
  }
}

}  // namespace qv::test
