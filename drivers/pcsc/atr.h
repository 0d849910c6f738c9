// SPDX-License-Identifier: MIT
// Answers to reset for contactless cards, as PC/SC builds them for cards that have none of their
// own: an ISO 14443-4 card gets its historical bytes behind a fixed header, a storage card gets
// the registered application identifier with its standard and card name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qvifd {

// kIso14443A3: a type A card that neither speaks the block protocol nor is a Mifare Classic card
// (a storage card known by its UID alone). kType2Tag: such a card that answered a Type 2 READ
// (an Ultralight or NTAG tag), its pages read and written through the reader's block commands.
enum class CardKind {
  kIso14443_4,
  kMifareClassic1K,
  kMifareClassic4K,
  kMifareMini,
  kIso14443A3,
  kType2Tag,
  kIso15693,
};

struct Atr {
  static constexpr std::size_t kMaxLength = 33;
  std::array<std::uint8_t, kMaxLength> bytes{};
  std::size_t length = 0;

  std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
};

// 3B 8n 80 01 <n historical bytes> TCK for an ISO 14443-4 card (at most 15 historical bytes are
// kept; with none it is 3B 80 80 01 01); 3B 8F 80 01 80 4F 0C
// A0 00 00 03 06 SS NN NN 00 00 00 00 TCK for a storage card (SS 03 ISO 14443 A part 3 with the
// Mifare card name, Ultralight's 00 03 for a Type 2 tag, or name 00 00 for another type A card;
// SS 0B ISO 15693 part 3 with name 00 00: the chip is not known). TCK is the XOR of every byte
// after 3B.
Atr BuildAtr(CardKind kind, std::span<const std::uint8_t> historical = {});

}  // namespace qvifd
