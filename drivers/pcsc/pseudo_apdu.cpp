// SPDX-License-Identifier: MIT
#include "pseudo_apdu.h"

#include <algorithm>

namespace qvifd {
namespace {

constexpr std::uint8_t kGetData = 0xCA;
constexpr std::uint8_t kLoadKeys = 0x82;
constexpr std::uint8_t kGeneralAuthenticate = 0x86;
constexpr std::uint8_t kAuthenticateObsolete = 0x88;
constexpr std::uint8_t kReadBinary = 0xB0;
constexpr std::uint8_t kUpdateBinary = 0xD6;

constexpr std::size_t kHeader = 4;
constexpr std::uint8_t kKeyTypeA = 0x60;
constexpr std::uint8_t kKeyTypeB = 0x61;
constexpr std::uint8_t kAuthenticateVersion = 0x01;
// LOAD KEYS' key structure: a reader key (not a card key), sent secured, into non-volatile memory.
constexpr std::uint8_t kReaderKeyBit = 0x80;
constexpr std::uint8_t kSecuredTransmissionBit = 0x40;
constexpr std::uint8_t kNonVolatileBit = 0x20;

struct Apdu {
  std::uint8_t ins, p1, p2;
  std::span<const std::uint8_t> body;  // Lc and data, or Le
};

// A case-2 APDU: the header and Le.
bool HasLeOnly(const Apdu& apdu) {
  return apdu.body.size() == 1;
}
// A case-3 APDU with exactly `length` data bytes.
bool HasData(const Apdu& apdu, std::size_t length) {
  return apdu.body.size() == 1 + length && apdu.body[0] == length;
}

PseudoCommand ParseGetData(const Apdu& apdu) {
  if (apdu.p1 > 0x01 || apdu.p2 != 0x00) return sw::kFunctionNotSupported;
  if (!HasLeOnly(apdu)) return sw::kWrongLength;
  return GetData{apdu.p1 == 0x01, apdu.body[0]};
}

// A case-3 APDU whose Lc matches its data, whatever their length.
bool HasConsistentData(const Apdu& apdu) {
  return !apdu.body.empty() && apdu.body.size() == 1u + apdu.body[0];
}

// Keys live in the driver's memory only: a card key in plain, volatile. The reader's own key
// store is not offered here.
PseudoCommand ParseLoadKey(const Apdu& apdu) {
  if (apdu.p1 & kReaderKeyBit) return sw::kReaderKeyNotSupported;
  if (apdu.p1 & kSecuredTransmissionBit) return sw::kSecuredTransmissionNotSupported;
  if (apdu.p1 & kNonVolatileBit) return sw::kNonVolatileMemoryUnavailable;
  if (apdu.p1 != 0x00) return sw::kFunctionNotSupported;  // reserved bits
  if (!HasConsistentData(apdu)) return sw::kWrongLength;
  if (!HasData(apdu, MifareKey{}.size())) return sw::kKeyLengthIncorrect;
  if (apdu.p2 >= kVolatileKeySlots) return sw::kKeyNumberInvalid;
  LoadKey load{apdu.p2, {}};
  std::copy_n(apdu.body.begin() + 1, load.key.size(), load.key.begin());
  return load;
}

PseudoCommand AuthenticateWith(std::uint8_t block, std::uint8_t keyType, std::uint8_t keyNumber) {
  if (keyType != kKeyTypeA && keyType != kKeyTypeB) return sw::kKeyTypeUnknown;
  if (keyNumber >= kVolatileKeySlots) return sw::kKeyNumberInvalid;
  return Authenticate{block, keyType, keyNumber};
}

// The data object is: version 01, block MSB, block LSB, key type, key number.
PseudoCommand ParseAuthenticate(const Apdu& apdu) {
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return sw::kFunctionNotSupported;
  if (!HasData(apdu, 5)) return sw::kWrongLength;
  const auto object = apdu.body.subspan(1);
  if (object[0] != kAuthenticateVersion) return sw::kFunctionNotSupported;
  if (object[1] != 0x00) return sw::kNoSuchAddress;  // storage-card blocks are 0 to 255
  return AuthenticateWith(object[2], object[3], object[4]);
}

// The older form: FF 88 <block MSB> <block LSB> <key type> <key number>, the key type where a
// case-3 APDU has its Lc.
PseudoCommand ParseAuthenticateObsolete(const Apdu& apdu) {
  if (apdu.body.size() != 2) return sw::kWrongLength;
  if (apdu.p1 != 0x00) return sw::kNoSuchAddress;
  return AuthenticateWith(apdu.p2, apdu.body[0], apdu.body[1]);
}

// Storage-card blocks are numbered 0 to 255: an address with a high byte P1 names none.
PseudoCommand ParseReadBinary(const Apdu& apdu) {
  if (apdu.p1 != 0x00) return sw::kWrongParameters;
  if (!HasLeOnly(apdu)) return sw::kWrongLength;
  return ReadBinary{apdu.p2, apdu.body[0]};
}

PseudoCommand ParseUpdateBinary(const Apdu& apdu) {
  if (apdu.p1 != 0x00) return sw::kWrongParameters;
  if (apdu.body.empty()) return sw::kWrongLength;
  const std::uint8_t length = apdu.body[0];
  if (length == 0 || length > kMaxBlockBytes || !HasData(apdu, length)) return sw::kWrongLength;
  UpdateBinary update{apdu.p2, length, {}};
  std::copy_n(apdu.body.begin() + 1, length, update.data.begin());
  return update;
}

}  // namespace

PseudoCommand ParsePseudoApdu(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeader) return sw::kWrongLength;
  const Apdu apdu{bytes[1], bytes[2], bytes[3], bytes.subspan(kHeader)};
  switch (apdu.ins) {
    case kGetData:
      return ParseGetData(apdu);
    case kLoadKeys:
      return ParseLoadKey(apdu);
    case kGeneralAuthenticate:
      return ParseAuthenticate(apdu);
    case kAuthenticateObsolete:
      return ParseAuthenticateObsolete(apdu);
    case kReadBinary:
      return ParseReadBinary(apdu);
    case kUpdateBinary:
      return ParseUpdateBinary(apdu);
    default:
      return sw::kFunctionNotSupported;
  }
}

}  // namespace qvifd
