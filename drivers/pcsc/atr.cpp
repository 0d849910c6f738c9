// SPDX-License-Identifier: MIT
#include "atr.h"

#include <algorithm>

namespace qvifd {
namespace {

constexpr std::uint8_t kInitial = 0x3B;  // direct convention
constexpr std::size_t kMaxHistorical = 15;

// The card-name bytes of the storage-card ATR.
constexpr std::uint8_t kStandardIso14443A3 = 0x03;
constexpr std::uint8_t kStandardIso15693Part3 = 0x0B;
constexpr std::uint16_t kNameMifare1K = 0x0001;
constexpr std::uint16_t kNameMifare4K = 0x0002;
constexpr std::uint16_t kNameMifareMini = 0x0026;
// The reader cannot ask a Type 2 tag which chip it is (its block commands carry READ and WRITE
// only), so every one is named by the family's first member.
constexpr std::uint16_t kNameUltralight = 0x0003;
constexpr std::uint16_t kNameNotGiven = 0x0000;

std::uint16_t CardNameOf(CardKind kind) {
  switch (kind) {
    case CardKind::kMifareClassic4K:
      return kNameMifare4K;
    case CardKind::kMifareMini:
      return kNameMifareMini;
    case CardKind::kType2Tag:
      return kNameUltralight;
    case CardKind::kIso14443A3:
    case CardKind::kIso15693:
      return kNameNotGiven;
    default:
      return kNameMifare1K;
  }
}

class AtrWriter {
 public:
  explicit AtrWriter(Atr& atr) : atr_(atr) {}
  void Put(std::uint8_t byte) { atr_.bytes[atr_.length++] = byte; }
  void Put(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t byte : bytes) Put(byte);
  }
  // The check byte closes the ATR: it makes the XOR of everything after TS zero.
  void PutCheckByte() {
    std::uint8_t check = 0;
    for (std::size_t i = 1; i < atr_.length; ++i) check ^= atr_.bytes[i];
    Put(check);
  }

 private:
  Atr& atr_;
};

// T0 announces TD1 and the number of historical bytes; TD1 (T=0, TD2 follows) and TD2 (T=1)
// are the fixed interface bytes of a contactless card.
void PutHeader(AtrWriter& writer, std::size_t historical) {
  writer.Put(kInitial);
  writer.Put(static_cast<std::uint8_t>(0x80 | historical));
  writer.Put(0x80);
  writer.Put(0x01);
}

}  // namespace

Atr BuildAtr(CardKind kind, std::span<const std::uint8_t> historical) {
  Atr atr;
  AtrWriter writer(atr);
  if (kind == CardKind::kIso14443_4) {
    const std::size_t count = std::min(historical.size(), kMaxHistorical);
    PutHeader(writer, count);
    writer.Put(historical.first(count));
    writer.PutCheckByte();
    return atr;
  }
  const std::uint16_t name = CardNameOf(kind);
  const std::uint8_t storage[] = {
      0x80,
      0x4F,
      0x0C,
      0xA0,
      0x00,
      0x00,
      0x03,
      0x06,
      kind == CardKind::kIso15693 ? kStandardIso15693Part3 : kStandardIso14443A3,
      static_cast<std::uint8_t>(name >> 8),
      static_cast<std::uint8_t>(name & 0xFF),
      0x00,
      0x00,
      0x00,
      0x00};
  PutHeader(writer, sizeof storage);
  writer.Put(storage);
  writer.PutCheckByte();
  return atr;
}

}  // namespace qvifd
