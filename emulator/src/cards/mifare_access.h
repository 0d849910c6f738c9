// SPDX-License-Identifier: MIT
// The access conditions of a Mifare Classic sector: the C1 C2 C3 bits of each of its four
// access groups (three data groups and the sector trailer), kept in trailer bytes 6 to 8 with
// their inverted copies, and what each setting lets key A and key B do.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qvemu::mifare {

enum class Key { kA, kB };

// What a data block allows: read, write, increment, and decrement (with transfer and restore).
enum class DataOperation { kRead, kWrite, kIncrement, kDecrement };
// What a sector trailer allows, field by field; key A is never readable.
enum class TrailerOperation {
  kWriteKeyA,
  kReadAccessBits,
  kWriteAccessBits,
  kReadKeyB,
  kWriteKeyB
};

// C1 C2 C3 of one access group, as the value C1 << 2 | C2 << 1 | C3.
using Condition = std::uint8_t;

// The four conditions (groups 0 to 3, group 3 the trailer) from trailer bytes 6 to 8, or
// nullopt when the inverted copies do not match.
std::optional<std::array<Condition, 4>> decodeAccessBits(std::span<const std::uint8_t, 3> bytes);
std::array<std::uint8_t, 3> encodeAccessBits(const std::array<Condition, 4>& conditions);

bool allows(Condition condition, DataOperation operation, Key key);
bool allows(Condition trailer, TrailerOperation operation, Key key);
// Key B is readable under these trailer conditions: an authentication with it then succeeds,
// but the card refuses every memory access after it.
bool keyBReadable(Condition trailer);

}  // namespace qvemu::mifare
