// SPDX-License-Identifier: MIT
// What the 13.56 MHz reader remembers of the cards it talks to: the type A card it selected,
// the one protocol state it holds loaded, and the Mifare keys in its EEPROM.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "bytes.h"
#include "cards/card.h"

namespace qvemu {

// The 5-byte protocol state of an activated card (layout in docs/emulator.md).
using ProtocolState = std::array<std::uint8_t, 5>;

namespace protocol_state {
inline constexpr std::uint8_t kLinkOpen = 0x10;      // byte 0
inline constexpr std::uint8_t kTypeB = 0x80;         // byte 0
inline constexpr std::uint8_t kNad = 0x01;           // byte 0
inline constexpr std::uint8_t kHighBitRates = 0x02;  // byte 0
inline constexpr std::uint8_t kBlockNumber = 0x20;  // byte 0: the reader's ISO 14443-4 block number
inline constexpr std::size_t kFlags = 0, kActivationNumber = 1, kCid = 2, kFwi = 3, kMaxSegment = 4;
}  // namespace protocol_state

struct Iso14443Reader {
  std::shared_ptr<Card> selected;       // the type A card that the last search selected
  std::optional<ProtocolState> loaded;  // the protocol state the reader holds
  std::uint8_t activations = 0;         // numbers each activation, 1 to 255 and round again
  // The rest of a response too long for one reply, for GET RESPONSE on the same link.
  Bytes pendingResponse;
  std::optional<ProtocolState> pendingFor;

  // Firmware choices a scenario may change (docs/emulator.md, reader keys).
  // A response longer than one reply goes out in parts through GET RESPONSE ("61 xx"); when
  // false, whole in one reply of as many frames as it takes.
  bool splitLongResponses = true;
  // The Mifare authentication commands select the card named by their serial when it is not
  // the selected one (after a refusal sent it back to idle, or another search); when false, they
  // reach only the card that the last search selected, and a card that left its selection must
  // be found by a search again.
  bool authenticationSelectsBySerial = true;
  // The block commands (26 read, 27 write) serve a Type 2 tag without an authentication: the
  // block is a page address, a read answers the tag's READ (four pages), a write of 16 bytes
  // is its COMPATIBILITY WRITE (the first four written). When false, they refuse such a tag
  // as any card that is no Mifare Classic card.
  bool type2BlockCommands = true;
};

// The reader's EEPROM keys: 32 numbers for each key type, erased to FF FF FF FF FF FF.
struct MifareKeyStore {
  static constexpr std::size_t kNumbers = 32;
  using Key = std::array<std::uint8_t, 6>;
  std::array<std::array<Key, kNumbers>, 2> keys = [] {
    std::array<std::array<Key, kNumbers>, 2> erased{};
    for (auto& type : erased)
      for (Key& key : type) key.fill(0xFF);
    return erased;
  }();
};

}  // namespace qvemu
