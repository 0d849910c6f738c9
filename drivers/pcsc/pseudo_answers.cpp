// SPDX-License-Identifier: MIT
// The class-FF commands, answered by the driver through the reader's own commands: GET DATA for
// every card, the key and block commands for the storage cards (Mifare Classic, Type 2 tags,
// ISO 15693 tags).
#include <algorithm>
#include <type_traits>

#include "channel.h"
#include "qvlib.hpp"

namespace qvifd {
namespace {

// A Mifare block, and a Type 2 READ (four pages) through the same reader command.
constexpr std::uint8_t kMifareBlockBytes = qv::mifare::kBlockBytes;

// Puts `data` (cut to what `expected` asks for, 0 = all) and its status word's data part into
// `out`; returns the status word under the Le rules of GET DATA.
std::uint16_t AnswerWithData(std::span<const std::uint8_t> data, std::uint32_t expected,
                             std::span<std::uint8_t> out, std::size_t& stored) {
  if (expected != 0 && expected < data.size())
    return static_cast<std::uint16_t>(sw::kWrongLe | data.size());
  if (data.size() > out.size()) return sw::kWrongLength;
  std::copy(data.begin(), data.end(), out.begin());
  stored = data.size();
  return expected > data.size() ? sw::kEndOfData : sw::kSuccess;
}

}  // namespace

std::uint16_t Channel::AnswerPseudoApdu(const PseudoCommand& command, slot::Powered& powered,
                                        std::span<std::uint8_t> out, std::size_t& stored) {
  return std::visit(
      [&](const auto& decoded) -> std::uint16_t {
        using T = std::decay_t<decltype(decoded)>;
        if constexpr (std::is_same_v<T, std::uint16_t>) {
          return decoded;  // refused by its format
        } else if constexpr (std::is_same_v<T, GetData> || std::is_same_v<T, ReadBinary>) {
          return Answer(decoded, powered, out, stored);
        } else {
          return Answer(decoded, powered);
        }
      },
      command);
}

std::uint16_t Channel::Answer(const GetData& command, const slot::Powered& powered,
                              std::span<std::uint8_t> out, std::size_t& stored) {
  if (!command.historical) return AnswerWithData(powered.card.Uid(), command.expected, out, stored);
  // Historical bytes come from a card's answer to select, which a storage card does not have;
  // an ISO 14443-4 card's are not given by the reader. Either way they are not available.
  return sw::kFunctionNotSupported;
}

// The key slots are the reader's, so a key may be loaded whatever card is in the field.
std::uint16_t Channel::Answer(const LoadKey& command, slot::Powered&) {
  keys_[command.keyNumber] = command.key;
  return sw::kSuccess;
}

std::uint16_t Channel::Answer(const Authenticate& command, slot::Powered& powered) {
  const FieldCard& card = powered.card;
  if (!card.IsMifareClassic()) return sw::kCommandIncompatible;
  const std::optional<MifareKey>& key = keys_[command.keyNumber];
  if (!key) return sw::kReferenceKeyUnusable;
  // A UID too short to give a serial cannot be authenticated: answered as a refused key.
  const std::optional<qv::Reader::CardSerial> serial = qv::Reader::MifareSerialOf(card.Uid());
  if (!serial || QV7200_MifareAuthKey(reader_, command.keyType, key->data(), command.block,
                                      serial->data()) == 0)
    return sw::kNoInformation;
  powered.lastAnswer = slot::Clock::now();
  return sw::kSuccess;
}

std::uint16_t Channel::Answer(const ReadBinary& command, slot::Powered& powered,
                              std::span<std::uint8_t> out, std::size_t& stored) {
  const FieldCard& card = powered.card;
  if (!card.HasBlocks()) return sw::kCommandIncompatible;
  // A Type 2 READ gives 16 bytes from the page asked for, as a Mifare block read does.
  const std::uint8_t blockSize = card.IsTag() ? card.blockSize : kMifareBlockBytes;
  // Le 0 reads the whole block, a smaller Le its start.
  const std::uint8_t expected = command.expected == 0 ? blockSize : command.expected;
  if (expected > blockSize) return sw::kWrongLength;
  std::array<std::uint8_t, kMaxBlockBytes> block{};
  if (card.IsTag()) {
    if (command.block >= card.blockCount) return sw::kWrongParameters;
    if (!ReadTagBlock(reader_, card, command.block, block)) return sw::kSecurityNotSatisfied;
  } else {
    std::uint8_t length = kMifareBlockBytes;
    if (QV7200_MifareRead(reader_, command.block, block.data(), &length) == 0 ||
        length < expected) {
      if (card.IsType2()) SelectAgain();
      return sw::kSecurityNotSatisfied;
    }
  }
  powered.lastAnswer = slot::Clock::now();
  std::copy_n(block.begin(), expected, out.begin());
  stored = expected;
  return sw::kSuccess;
}

std::uint16_t Channel::Answer(const UpdateBinary& command, slot::Powered& powered) {
  const FieldCard& card = powered.card;
  if (!card.HasBlocks()) return sw::kCommandIncompatible;
  if (card.IsTag()) {
    if (command.length != card.blockSize) return sw::kWrongLength;
    if (command.block >= card.blockCount) return sw::kWrongParameters;
    if (!WriteTagBlock(reader_, card, command.block, command.bytes()))
      return sw::kSecurityNotSatisfied;
  } else {
    // A Type 2 tag takes one page: the reader's block write carries it as a COMPATIBILITY WRITE,
    // whose 16 bytes the tag writes the first 4 of.
    const std::uint8_t size =
        card.IsType2() ? std::uint8_t{qv::type2::kPageBytes} : kMifareBlockBytes;
    if (command.length != size) return sw::kWrongLength;
    std::array<std::uint8_t, kMifareBlockBytes> block{};
    std::copy_n(command.data.begin(), size, block.begin());
    if (QV7200_MifareWrite(reader_, command.block, block.data(), kMifareBlockBytes) == 0) {
      if (card.IsType2()) SelectAgain();
      return sw::kSecurityNotSatisfied;
    }
  }
  powered.lastAnswer = slot::Clock::now();
  return sw::kSuccess;
}

// A Type 2 tag that refused a command (a locked page, a page beyond its memory) has gone back to
// idle and takes no further command until it is selected again.
void Channel::SelectAgain() {
  CardInfo info{};
  QV7200_ListCard(reader_, QV_SEARCH_TYPE_A, &info, QV_REQUEST_WAKE_UP);
}

}  // namespace qvifd
