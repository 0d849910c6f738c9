// SPDX-License-Identifier: MIT
// The reader's Mifare Classic commands: its EEPROM key store, and authentication, block and
// value operations on the Mifare Classic card it has selected; the block commands serve a
// selected Type 2 tag too (layouts in docs/emulator.md).
#include <algorithm>

#include "cards/mifare_classic_card.h"
#include "cards/type2_tag.h"
#include "firmware.h"
#include "link/commands.h"

namespace qvemu {

namespace {

namespace cmd = qv::command;

using Key = MifareClassicCard::Key;

Reply answer(MifareResult result, Bytes data = {}) {
  return Reply{static_cast<std::uint8_t>(result), std::move(data)};
}

// The key store's row for a key type (0x60 key A, 0x61 key B), or nullopt.
std::optional<std::size_t> keyRow(std::uint8_t keyType) {
  if (keyType == MifareClassicCard::kKeyTypeA) return 0;
  if (keyType == MifareClassicCard::kKeyTypeB) return 1;
  return std::nullopt;
}

std::int32_t signedLe32(const std::uint8_t* bytes) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
}

// The card the reader selected, when it is still in the field; nullptr otherwise.
Iso14443Card* selectedCard(ReaderState& state) {
  for (const FieldObject* object : state.visible())
    if (object->card && object->card == state.iso14443.selected)
      return cardAs<Iso14443Card>(object->card);
  return nullptr;
}

// Runs `operation` on the selected Mifare Classic card, or refuses when there is none.
template <typename Operation>
Reply withSelectedCard(ReaderState& state, Operation operation) {
  Iso14443Card* selected = selectedCard(state);
  if (!selected) return refuse(status::kNothingPresent);
  auto* card = dynamic_cast<MifareClassicCard*>(selected);
  if (!card) return refuse(status::kNotCapable);
  if (card->state() != Iso14443Card::State::kActive) return refuse(status::kNothingPresent);
  return operation(*card);
}

// The block commands: `type2` on a selected Type 2 tag when the firmware serves such tags
// through them, else `mifare` as on any other card.
template <typename Mifare, typename Type2>
Reply withSelectedBlockCard(ReaderState& state, Mifare mifare, Type2 type2) {
  auto* tag = dynamic_cast<Type2Tag*>(selectedCard(state));
  if (!tag || !state.iso14443.type2BlockCommands) return withSelectedCard(state, mifare);
  if (tag->state() != Iso14443Card::State::kActive) return refuse(status::kNothingPresent);
  return type2(*tag);
}

// Command 27 carries 16 bytes for either kind of card.
static_assert(MifareClassicCard::kBlockBytes == type2::kReadBytes);

// A Type 2 tag's NAK does not say why (a locked page, a page beyond its memory): the reader
// reports it as the refusal of a Mifare Classic card's access conditions.
Reply type2Answer(bool acknowledged, Bytes data = {}) {
  return acknowledged ? accept(std::move(data)) : answer(MifareResult::kAccessDenied);
}

// Payload: key type, key number, the 6 key bytes.
Reply saveKey(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 8) return refuse(status::kBadPayload);
  const auto row = keyRow(payload[0]);
  if (!row || payload[1] >= MifareKeyStore::kNumbers) return refuse(status::kBadPayload);
  std::copy(payload.begin() + 2, payload.end(), state.mifareKeys.keys[*row][payload[1]].begin());
  return accept();
}

// The serial a type A card authenticates with: its UID's last four bytes.
bool carriesSerial(const Iso14443Card& card, const std::uint8_t* serial) {
  const Bytes& uid = card.uid();
  return uid.size() >= 4 && std::equal(uid.end() - 4, uid.end(), serial);
}

// Makes the card with `serial` the selected one, as a reader does that addresses a card by its
// serial: a wake-up, then the select of that card alone (the other cards that answered fall
// back to their idle or halt state). The card selected before, if another, leaves its selection.
void selectBySerial(ReaderState& state, const std::uint8_t* serial) {
  Iso14443Reader& reader = state.iso14443;
  for (const FieldObject* object : state.visible()) {
    auto* card = cardAs<Iso14443Card>(object->card);
    if (!card || object->card != reader.selected || card->state() != Iso14443Card::State::kActive)
      continue;
    if (carriesSerial(*card, serial)) return;
    card->endSelection();
  }
  reader.selected.reset();
  for (const FieldObject* object : state.visible()) {
    auto* card = cardAs<Iso14443Card>(object->card);
    if (!card || card->typeB() || card->linked() || !carriesSerial(*card, serial)) continue;
    if (card->state() != Iso14443Card::State::kIdle && card->state() != Iso14443Card::State::kHalt)
      continue;
    card->select();
    reader.selected = object->card;
    return;
  }
}

Reply authenticate(ReaderState& state, std::uint8_t keyType, const Key& key, std::uint8_t block,
                   const std::uint8_t* serial) {
  if (!keyRow(keyType)) return refuse(status::kBadPayload);
  if (state.iso14443.authenticationSelectsBySerial) selectBySerial(state, serial);
  return withSelectedCard(state, [&](MifareClassicCard& card) {
    return answer(
        card.authenticate(keyType, key, block, std::span<const std::uint8_t, 4>(serial, 4)));
  });
}

// Payload: key type, card serial (4), key number, block.
Reply authenticateStoredKey(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 7) return refuse(status::kBadPayload);
  const auto row = keyRow(payload[0]);
  if (!row || payload[5] >= MifareKeyStore::kNumbers) return refuse(status::kBadPayload);
  return authenticate(state, payload[0], state.mifareKeys.keys[*row][payload[5]], payload[6],
                      payload.data() + 1);
}

// Payload: key type, card serial (4), the 6 key bytes, block.
Reply authenticateGivenKey(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 12) return refuse(status::kBadPayload);
  Key key;
  std::copy(payload.begin() + 5, payload.begin() + 11, key.begin());
  return authenticate(state, payload[0], key, payload[11], payload.data() + 1);
}

Reply readBlock(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 1) return refuse(status::kBadPayload);
  return withSelectedBlockCard(
      state,
      [&](MifareClassicCard& card) {
        MifareClassicCard::Block block;
        const MifareResult result = card.read(payload[0], block);
        return answer(result,
                      result == MifareResult::kOk ? Bytes(block.begin(), block.end()) : Bytes{});
      },
      [&](Type2Tag& tag) {
        const auto pages = tag.read(payload[0]);
        return type2Answer(pages.has_value(),
                           pages ? Bytes(pages->begin(), pages->end()) : Bytes{});
      });
}

// Payload: block, then its 16 bytes.
Reply writeBlock(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 1 + MifareClassicCard::kBlockBytes) return refuse(status::kBadPayload);
  const auto data = std::span(payload).subspan(1);
  return withSelectedBlockCard(
      state, [&](MifareClassicCard& card) { return answer(card.write(payload[0], data)); },
      [&](Type2Tag& tag) {
        return type2Answer(tag.compatibilityWrite(
            payload[0],
            std::span<const std::uint8_t, type2::kReadBytes>(data.data(), data.size())));
      });
}

// Payload: operation (C1 increment, C0 decrement, C2 restore), block, transfer block, operand
// (4, little-endian).
Reply valueOperation(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 7) return refuse(status::kBadPayload);
  return withSelectedCard(state, [&](MifareClassicCard& card) {
    return answer(
        card.valueOperation(payload[0], payload[1], payload[2], signedLe32(payload.data() + 3)));
  });
}

// Payload: block, initial value (4, little-endian).
Reply initValue(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 5) return refuse(status::kBadPayload);
  return withSelectedCard(state, [&](MifareClassicCard& card) {
    return answer(card.initValue(payload[0], signedLe32(payload.data() + 1)));
  });
}

}  // namespace

void defineMifareCommands(CommandTable& table) {
  table.define(cmd::kMifareSaveKey, saveKey);
  table.define(cmd::kMifareAuthStoredKey, authenticateStoredKey);
  table.define(cmd::kMifareAuthKey, authenticateGivenKey);
  table.define(cmd::kMifareRead, readBlock);
  table.define(cmd::kMifareWrite, writeBlock);
  table.define(cmd::kMifareValueOperation, valueOperation);
  table.define(cmd::kMifareInitValue, initValue);
}

}  // namespace qvemu
