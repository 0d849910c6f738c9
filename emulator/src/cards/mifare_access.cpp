// SPDX-License-Identifier: MIT
#include "cards/mifare_access.h"

namespace qvemu::mifare {

namespace {

// Who may do an operation: key A, key B, both or neither.
constexpr std::uint8_t kNever = 0, kA = 1, kB = 2, kAB = kA | kB;

// Per data condition (C1 C2 C3 = 000 to 111): read, write, increment, decrement.
constexpr std::uint8_t kDataRights[8][4] = {
    {kAB, kAB, kAB, kAB},           // 000: the transport configuration
    {kAB, kNever, kNever, kAB},     // 001: a value block that only goes down
    {kAB, kNever, kNever, kNever},  // 010: read only
    {kB, kB, kNever, kNever},       // 011
    {kAB, kB, kNever, kNever},      // 100
    {kB, kNever, kNever, kNever},   // 101
    {kAB, kB, kB, kAB},             // 110: a value block that key B recharges
    {kNever, kNever, kNever, kNever},
};

// Per trailer condition: write key A, read and write access bits, read and write key B.
constexpr std::uint8_t kTrailerRights[8][5] = {
    {kA, kA, kNever, kA, kA},               // 000
    {kA, kA, kA, kA, kA},                   // 001: the transport configuration
    {kNever, kA, kNever, kA, kNever},       // 010
    {kB, kAB, kB, kNever, kB},              // 011
    {kB, kAB, kNever, kNever, kB},          // 100
    {kNever, kAB, kB, kNever, kNever},      // 101
    {kNever, kAB, kNever, kNever, kNever},  // 110
    {kNever, kAB, kNever, kNever, kNever},  // 111
};

std::uint8_t bit(std::uint8_t byte, unsigned position) {
  return static_cast<std::uint8_t>(byte >> position & 1u);
}

std::uint8_t keyBit(Key key) {
  return key == Key::kA ? kA : kB;
}

}  // namespace

std::optional<std::array<Condition, 4>> decodeAccessBits(std::span<const std::uint8_t, 3> bytes) {
  // Byte 6: ~C2 (high nibble) ~C1 (low); byte 7: C1, ~C3; byte 8: C3, C2; bit n is group n.
  std::array<Condition, 4> conditions{};
  for (unsigned group = 0; group < 4; ++group) {
    const std::uint8_t c1 = bit(bytes[1], 4 + group), c2 = bit(bytes[2], group),
                       c3 = bit(bytes[2], 4 + group);
    if (c1 == bit(bytes[0], group) || c2 == bit(bytes[0], 4 + group) || c3 == bit(bytes[1], group))
      return std::nullopt;
    conditions[group] = static_cast<Condition>(c1 << 2 | c2 << 1 | c3);
  }
  return conditions;
}

std::array<std::uint8_t, 3> encodeAccessBits(const std::array<Condition, 4>& conditions) {
  unsigned c1 = 0, c2 = 0, c3 = 0;
  for (unsigned group = 0; group < 4; ++group) {
    c1 |= (conditions[group] >> 2 & 1u) << group;
    c2 |= (conditions[group] >> 1 & 1u) << group;
    c3 |= (conditions[group] & 1u) << group;
  }
  return {static_cast<std::uint8_t>((~c2 & 0x0Fu) << 4 | (~c1 & 0x0Fu)),
          static_cast<std::uint8_t>(c1 << 4 | (~c3 & 0x0Fu)),
          static_cast<std::uint8_t>(c3 << 4 | c2)};
}

bool allows(Condition condition, DataOperation operation, Key key) {
  return (kDataRights[condition & 7][static_cast<int>(operation)] & keyBit(key)) != 0;
}

bool allows(Condition trailer, TrailerOperation operation, Key key) {
  return (kTrailerRights[trailer & 7][static_cast<int>(operation)] & keyBit(key)) != 0;
}

bool keyBReadable(Condition trailer) {
  return trailer == 0 || trailer == 1 || trailer == 2;
}

}  // namespace qvemu::mifare
