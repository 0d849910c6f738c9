// SPDX-License-Identifier: MIT
// Mifare Classic as the tool sees it: the memory layout of each card size, finding the card in
// the field, keys and key files, and the access bits of a sector trailer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output.h"
#include "qvlib.hpp"

namespace qvtool {

using MifareKey = qv::Reader::Key;

// Key types as the card names them.
constexpr std::uint32_t kKeyA = QV_MIFARE_KEY_A;
constexpr std::uint32_t kKeyB = QV_MIFARE_KEY_B;
constexpr std::size_t kBlockSize = qv::mifare::kBlockBytes;
// A sector trailer: key A (6 bytes), the access bits (3), the GPB, key B (6).
constexpr std::size_t kTrailerKeyBOffset = 10;

// A card size, and the geometry of sectors and blocks, as the C++ interface gives them.
using MifareLayout = qv::mifare::Layout;
using qv::mifare::BlocksIn;
using qv::mifare::FirstBlockOf;
using qv::mifare::IsTrailer;
using qv::mifare::SectorOf;
using qv::mifare::TrailerOf;

// The layout that a card record's family nibble names, if it is a Mifare Classic card.
std::optional<MifareLayout> LayoutOfCard(const CardInfo& card);
// The layout of a raw image of `bytes` bytes (320, 1024 or 4096).
std::optional<MifareLayout> LayoutOfImage(std::size_t bytes);

// The Mifare Classic card in the field, found and selected for the Mifare commands (which
// address the card that the last search selected): the first one found, or the one with `uid`.
// Other cards found before it are halted so that the search moves on to the next.
struct MifareCard {
  CardInfo info;
  MifareLayout layout;
  qv::Reader::CardSerial serial;  // the UID's last four bytes, as authentication takes them
};
MifareCard SelectMifareCard(const qv::Reader& reader, const std::vector<std::uint8_t>& uid);

// The card as `qvtool cards` describes it, with its sectors and blocks.
Json DescribeMifareCard(const MifareCard& card);

// "FFFFFFFFFFFF" as a key; nullopt unless it is exactly 12 hex digits.
std::optional<MifareKey> ParseKey(const std::string& text);
std::string KeyText(const MifareKey& key);

// The keys of a key file: one key of 12 hex digits a line; blank lines and text after `#` are
// ignored. Throws UsageError naming the file and line of anything else, or an unreadable file.
std::vector<MifareKey> ReadKeyFile(const std::string& path);

// `keys`, then the trailer's key A and key B where they are not among them yet.
std::vector<MifareKey> WithTrailerKeys(std::vector<MifareKey> keys,
                                       std::span<const std::uint8_t> trailer);

// The well-known keys tried when the command line names none: the transport key, the
// application directory keys and all zeros.
std::vector<MifareKey> DefaultKeys();

// The access conditions C1 C2 C3 of the four groups of a sector (blocks 0, 1, 2 of a small
// sector or the three thirds of a large one, and the trailer), each as C1<<2 | C2<<1 | C3,
// from trailer bytes 6 to 8; nullopt when the bits contradict their inverted copies.
std::optional<std::array<std::uint8_t, 4>> DecodeAccessBits(std::span<const std::uint8_t> trailer);

// Why writing `trailer` (16 bytes) would spoil its sector for good: access bits that contradict
// their copies (the card refuses them or locks the sector), or trailer conditions under which no
// key may ever write the access bits again. Empty when the trailer is safe to write.
std::string TrailerHazard(std::span<const std::uint8_t> trailer);

// Whether the trailer's conditions let key A read key B (key B then serves no authentication).
bool KeyBReadable(std::uint8_t trailerCondition);
// The key type that may write the access bits under the trailer's conditions, if any.
std::optional<std::uint32_t> AccessBitsWriter(std::uint8_t trailerCondition);

}  // namespace qvtool
