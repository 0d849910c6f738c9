// SPDX-License-Identifier: MIT
// The reader's own commands in APDU form (class FF), answered by the driver instead of the card:
// GET DATA for the UID and the historical bytes, and the storage-card commands LOAD KEYS,
// GENERAL AUTHENTICATE (also in its older form), READ BINARY and UPDATE BINARY.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

namespace qvifd {

namespace sw {
// The status words of the reader's own commands, each with its meaning for the command that gives
// it (docs/pcsc.md has the table per command).
inline constexpr std::uint16_t kSuccess = 0x9000;
inline constexpr std::uint16_t kEndOfData = 0x6282;      // fewer bytes than Le asked for
inline constexpr std::uint16_t kNoInformation = 0x6300;  // the operation failed
inline constexpr std::uint16_t kNoSuchAddress = 0x6581;  // authentication: no such block
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kCommandIncompatible = 0x6981;  // not for this kind of card
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
// LOAD KEYS, by the key structure P1 asks for.
inline constexpr std::uint16_t kReaderKeyNotSupported = 0x6983;
inline constexpr std::uint16_t kSecuredTransmissionNotSupported = 0x6985;
inline constexpr std::uint16_t kNonVolatileMemoryUnavailable = 0x6987;
inline constexpr std::uint16_t kKeyLengthIncorrect = 0x6989;
// GENERAL AUTHENTICATE: a key slot that holds no key.
inline constexpr std::uint16_t kReferenceKeyUnusable = 0x6984;
inline constexpr std::uint16_t kKeyTypeUnknown = 0x6986;  // GENERAL AUTHENTICATE
inline constexpr std::uint16_t kKeyNumberInvalid = 0x6988;
inline constexpr std::uint16_t kFunctionNotSupported = 0x6A81;
inline constexpr std::uint16_t kWrongParameters = 0x6B00;  // P1-P2: no such block
inline constexpr std::uint16_t kWrongLe = 0x6C00;          // | the right length
inline constexpr std::uint16_t kClassNotSupported = 0x6E00;
}  // namespace sw

inline constexpr std::uint8_t kPseudoClass = 0xFF;
inline constexpr std::uint8_t kVolatileKeySlots = 2;
// The largest block of a storage card: an ISO 15693 tag's block size is 5 bits, 1 to 32 bytes.
inline constexpr std::uint8_t kMaxBlockBytes = 32;

using MifareKey = std::array<std::uint8_t, 6>;

struct GetData {
  bool historical = false;     // P1 01: historical bytes; P1 00: the UID
  std::uint32_t expected = 0;  // Le; 0 asks for everything there is
  bool operator==(const GetData&) const = default;
};
struct LoadKey {
  std::uint8_t keyNumber = 0;
  MifareKey key{};
  bool operator==(const LoadKey&) const = default;
};
struct Authenticate {
  std::uint8_t block = 0;
  std::uint8_t keyType = 0;  // 0x60 key A, 0x61 key B
  std::uint8_t keyNumber = 0;
  bool operator==(const Authenticate&) const = default;
};
// The block's size is the card's: the card checks Le and Lc against it.
struct ReadBinary {
  std::uint8_t block = 0;
  std::uint8_t expected = 0;  // Le; 0 asks for the whole block
  bool operator==(const ReadBinary&) const = default;
};
struct UpdateBinary {
  std::uint8_t block = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, kMaxBlockBytes> data{};
  std::span<const std::uint8_t> bytes() const { return {data.data(), length}; }
  bool operator==(const UpdateBinary&) const = default;
};

// A pseudo-APDU that passed its format checks, or the status word that refuses it.
using PseudoCommand =
    std::variant<std::uint16_t, GetData, LoadKey, Authenticate, ReadBinary, UpdateBinary>;

inline bool IsPseudoApdu(std::span<const std::uint8_t> apdu) {
  return !apdu.empty() && apdu[0] == kPseudoClass;
}

// Checks a class-FF command APDU (short APDUs only) and decodes it.
PseudoCommand ParsePseudoApdu(std::span<const std::uint8_t> apdu);

}  // namespace qvifd
