// SPDX-License-Identifier: MIT
#include "mifare_card.h"

#include <algorithm>
#include <sstream>

#include "card_listing.h"
#include "errors.h"
#include "hex.h"
#include "input_limits.h"
#include "outside_text.h"

namespace qvtool {

std::optional<MifareLayout> LayoutOfCard(const CardInfo& card) {
  return qv::mifare::LayoutOfType(card.type);
}

std::optional<MifareLayout> LayoutOfImage(std::size_t bytes) {
  for (const MifareLayout& layout : {qv::mifare::kMini, qv::mifare::k1K, qv::mifare::k4K})
    if (layout.bytes() == bytes) return layout;
  return std::nullopt;
}

MifareCard SelectMifareCard(const qv::Reader& reader, const std::vector<std::uint8_t>& uid) {
  const std::optional<CardInfo> found = WalkCards(
      reader, qv::Reader::kTypeA,
      [&](const CardInfo& card) {
        return LayoutOfCard(card) && qv::Reader::MifareSerialOf(CardUid(card)) &&
               (uid.empty() || std::ranges::equal(uid, CardUid(card)));
      },
      FieldReset::kWhenNotFound);
  if (found) return {*found, *LayoutOfCard(*found), *qv::Reader::MifareSerialOf(CardUid(*found))};
  const qv::Error none("QV7200_ListCard", QV_SCARD_E_NO_SMARTCARD);
  throw ExplainedError(none,
                       uid.empty() ? "no Mifare Classic card is in the field"
                                   : "no Mifare Classic card with that UID is in the field",
                       {});
}

Json DescribeMifareCard(const MifareCard& card) {
  Json record = DescribeCard(card.info);
  record["sectors"] = card.layout.sectors;
  record["blocks"] = card.layout.blocks;
  return record;
}

std::optional<MifareKey> ParseKey(const std::string& text) {
  constexpr std::string_view kDigits = "0123456789abcdefABCDEF";
  if (text.size() != 12 || text.find_first_not_of(kDigits) != std::string::npos)
    return std::nullopt;
  MifareKey key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return key;
}

std::string KeyText(const MifareKey& key) {
  return ToCompactHex(key);
}

namespace {

// Text as a person writes a key file: UTF-8 without control characters but tabs and line ends.
// A dump image, or any other binary file, is not.
bool IsText(std::string_view bytes) {
  const auto control = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F;
  };
  return IsValidUtf8(bytes) && std::none_of(bytes.begin(), bytes.end(), control);
}

// The keys A and B of every trailer of a raw image, in sector order.
std::vector<MifareKey> KeysOfImage(std::span<const std::uint8_t> image,
                                   const MifareLayout& layout) {
  std::vector<MifareKey> keys;
  for (int sector = 0; sector < layout.sectors; ++sector)
    keys = WithTrailerKeys(
        std::move(keys),
        image.subspan(static_cast<std::size_t>(TrailerOf(sector)) * kBlockSize, kBlockSize));
  return keys;
}

}  // namespace

std::vector<MifareKey> WithTrailerKeys(std::vector<MifareKey> keys,
                                       std::span<const std::uint8_t> trailer) {
  for (std::size_t offset : {std::size_t{0}, kTrailerKeyBOffset}) {
    MifareKey key{};
    std::copy_n(trailer.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  return keys;
}

std::vector<MifareKey> ReadKeyFile(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadBoundedFile(path, kKeyFileLimit, "the key file");
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!IsText(content)) {
    // The widespread Mifare tools take a card's keys from a dump of it.
    if (const std::optional<MifareLayout> layout = LayoutOfImage(bytes.size()))
      return KeysOfImage(bytes, *layout);
    throw UsageError(path + " is no key file: it holds binary data, and at " +
                     std::to_string(bytes.size()) +
                     " bytes it is no dump image either (320, 1024 or 4096 bytes)");
  }
  std::istringstream file{std::string(content)};
  std::vector<MifareKey> keys;
  const std::vector<std::string> lines =
      ReadBoundedLines(file, "the key file " + path, kKeyFileLineLimit, kKeyFileLimit);
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    const std::string line = lines[number - 1].substr(0, lines[number - 1].find('#'));
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    const std::string word = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    const std::optional<MifareKey> key = ParseKey(word);
    if (!key) {
      throw UsageError(path + " line " + std::to_string(number) + ": \"" + word +
                       "\" is not a key of 12 hex digits");
    }
    if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
  }
  return keys;
}

std::vector<MifareKey> DefaultKeys() {
  return {MifareKey{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
          MifareKey{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5},
          MifareKey{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7}, MifareKey{0, 0, 0, 0, 0, 0}};
}

std::optional<std::array<std::uint8_t, 4>> DecodeAccessBits(std::span<const std::uint8_t> trailer) {
  const std::uint8_t c1 = trailer[7] >> 4, c2 = trailer[8] & 0x0F, c3 = trailer[8] >> 4;
  const bool consistent = (trailer[6] & 0x0F) == (~c1 & 0x0F) &&
                          (trailer[6] >> 4) == (~c2 & 0x0F) && (trailer[7] & 0x0F) == (~c3 & 0x0F);
  if (!consistent) return std::nullopt;
  std::array<std::uint8_t, 4> conditions{};
  for (int group = 0; group < 4; ++group) {
    conditions[group] = static_cast<std::uint8_t>(((c1 >> group) & 1) << 2 |
                                                  ((c2 >> group) & 1) << 1 | ((c3 >> group) & 1));
  }
  return conditions;
}

bool KeyBReadable(std::uint8_t trailerCondition) {
  return trailerCondition == 0 || trailerCondition == 1 || trailerCondition == 2;
}

std::optional<std::uint32_t> AccessBitsWriter(std::uint8_t trailerCondition) {
  if (trailerCondition == 1) return kKeyA;
  if (trailerCondition == 3 || trailerCondition == 5) return kKeyB;
  return std::nullopt;
}

std::string TrailerHazard(std::span<const std::uint8_t> trailer) {
  const auto conditions = DecodeAccessBits(trailer);
  if (!conditions) return "its access bits contradict their inverted copies";
  // Access bits that no key may write again cannot be undone: the sector keeps them for good.
  if (!AccessBitsWriter((*conditions)[3])) return "no key could ever change its access bits again";
  return {};
}

}  // namespace qvtool
