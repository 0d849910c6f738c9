// SPDX-License-Identifier: MIT
// The reader's ISO 14443 commands: searching and halting cards, activation under a CID, the
// one loaded protocol state, and APDUs to the loaded card (layouts in docs/emulator.md).
#include <algorithm>

#include "cards/iso14443_card.h"
#include "cards/type_a_card.h"
#include "cards/type_b_card.h"
#include "firmware.h"
#include "link/commands.h"

namespace qvemu {

namespace {

namespace cmd = qv::command;
namespace ps = protocol_state;

constexpr std::uint8_t kWakeUp = 1;
constexpr std::uint8_t kReservedCid = 15;
constexpr std::uint8_t kCidCount = 15;  // 0 to 14
// A reply carries at most this many data bytes, what the host's link takes in one exchange.
constexpr std::size_t kMaxResponseBytes = 256;
constexpr std::size_t kResponseChunk = kMaxResponseBytes - 2;  // data before "61 xx"

struct FoundCard {
  Iso14443Card* card = nullptr;
  std::shared_ptr<Card> owner;
  explicit operator bool() const { return card != nullptr; }
};

// The visible ISO 14443 cards of one type, in the order they entered the field.
std::vector<FoundCard> visibleCards(const ReaderState& state, bool typeB) {
  std::vector<FoundCard> out;
  for (const FieldObject* object : state.visible())
    if (auto* card = cardAs<Iso14443Card>(object->card); card && card->typeB() == typeB)
      out.push_back({card, object->card});
  return out;
}

// The selected type A card, while it is still visible and selected.
FoundCard selectedCard(const ReaderState& state) {
  for (const FoundCard& found : visibleCards(state, false))
    if (found.owner == state.iso14443.selected &&
        found.card->state() == Iso14443Card::State::kActive && !found.card->linked())
      return found;
  return {};
}

FoundCard readyTypeB(const ReaderState& state, std::span<const std::uint8_t> record) {
  for (const FoundCard& found : visibleCards(state, true))
    if (found.card->isNamedBy(record) && found.card->state() == Iso14443Card::State::kReady &&
        !found.card->linked())
      return found;
  return {};
}

// A type B wake-up (WUPB) brings every halted card of a matching AFI back to the ready state,
// where later requests find it too: type B has no READY* state that falls back to HALT.
void wakeHaltedTypeB(const ReaderState& state, std::uint8_t afi) {
  for (const FoundCard& found : visibleCards(state, true))
    if (found.card->state() == Iso14443Card::State::kHalt && !found.card->linked() &&
        static_cast<TypeBCard*>(found.card)->matchesAfi(afi))
      found.card->setState(Iso14443Card::State::kIdle);
}

// The card whose link the protocol state describes, while it is in the field with that link.
Iso14443Card* linkedCard(const ReaderState& state, const ProtocolState& loaded) {
  const bool typeB = (loaded[ps::kFlags] & ps::kTypeB) != 0;
  for (const FoundCard& found : visibleCards(state, typeB))
    if (found.card->linked() && found.card->cid() == (loaded[ps::kCid] & 0x0F) &&
        found.card->activationNumber() == loaded[ps::kActivationNumber])
      return found.card;
  return nullptr;
}

// The first card in field order that answers a request (REQA) or a wake-up (WUPA), leaving out
// `silent`.
FoundCard firstAnswering(const ReaderState& state, bool wakeUp, const Iso14443Card* silent) {
  for (const FoundCard& found : visibleCards(state, false))
    if (found.card != silent && found.card->answersSearch(wakeUp)) return found;
  return {};
}

// A request (REQA) reaches idle cards, a wake-up (WUPA) halted ones too. Every card that
// answers goes to READY (READY* from HALT) and anticollision selects one, the first in field
// order; the others take the SELECT of another UID as unexpected and fall back to IDLE, or to
// HALT from READY*. So a wake-up never leaves a halted card awake but the one it selects.
Reply searchTypeA(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 1 || payload[0] > kWakeUp) return refuse(status::kBadPayload);
  const bool wakeUp = payload[0] == kWakeUp;
  // The card selected before takes the request as an unexpected command in ACTIVE: it falls
  // back to IDLE (HALT from ACTIVE*) without answering it, so another card answers. Only when
  // none does, the reader repeats the request, as readers do, and the card reached the first
  // time silently answers this one.
  const FoundCard previous = selectedCard(state);
  if (previous) previous.card->endSelection();
  state.iso14443.selected.reset();
  FoundCard found = firstAnswering(state, wakeUp, previous.card);
  if (!found && previous) found = firstAnswering(state, wakeUp, nullptr);
  if (!found) return refuse(status::kNothingPresent);
  found.card->select();
  state.iso14443.selected = found.owner;
  return accept(found.card->record());
}

// Payload: request mode, AFI (0: every card), then two bytes of slot parameters.
Reply searchTypeB(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 4 || payload[0] > kWakeUp) return refuse(status::kBadPayload);
  if (payload[0] == kWakeUp) wakeHaltedTypeB(state, payload[1]);
  for (const FoundCard& found : visibleCards(state, true)) {
    auto* card = static_cast<TypeBCard*>(found.card);
    if (!card->answersSearch(payload[0] == kWakeUp) || !card->matchesAfi(payload[1])) continue;
    card->setState(Iso14443Card::State::kReady);
    return accept(card->record());
  }
  return refuse(status::kNothingPresent);
}

// A card takes HLTA without an answer, so the reader cannot tell whether one was there to take
// it: the halt is reported sent whenever the field is on.
Reply haltTypeA(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  if (!state.rfOn) return refuse(status::kNothingPresent);
  if (FoundCard selected = selectedCard(state)) selected.card->setState(Iso14443Card::State::kHalt);
  state.iso14443.selected.reset();
  return accept();
}

// HLTB reaches the type B card with that PUPI once it has answered a search: in the ready
// state, and in the active state after ATTRIB too, where it ends the card's link.
Reply haltTypeB(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 4) return refuse(status::kBadPayload);
  for (const FoundCard& found : visibleCards(state, true)) {
    Iso14443Card& card = *found.card;
    if (!std::equal(payload.begin(), payload.end(), card.uid().begin())) continue;
    if (card.linked()) {
      card.deselect();
      return accept();
    }
    if (card.state() == Iso14443Card::State::kReady) {
      card.setState(Iso14443Card::State::kHalt);
      return accept();
    }
  }
  return refuse(status::kNothingPresent);
}

// The requested CID when no other linked card in the field holds it, else the lowest free one.
std::optional<std::uint8_t> assignCid(const ReaderState& state, std::uint8_t requested) {
  std::array<bool, kCidCount> used{};
  for (bool typeB : {false, true})
    for (const FoundCard& found : visibleCards(state, typeB))
      if (found.card->linked() && found.card->cid() < kCidCount) used[found.card->cid()] = true;
  if (!used[requested]) return requested;
  const auto free = std::find(used.begin(), used.end(), false);
  if (free == used.end()) return std::nullopt;
  return static_cast<std::uint8_t>(free - used.begin());
}

ProtocolState protocolStateOf(const Iso14443Card& card) {
  const Iso14443Protocol& p = card.protocol();
  ProtocolState out{};
  out[ps::kFlags] =
      static_cast<std::uint8_t>(ps::kLinkOpen | (card.typeB() ? ps::kTypeB : 0) |
                                (p.nad ? ps::kNad : 0) | (p.highBitRates ? ps::kHighBitRates : 0));
  out[ps::kActivationNumber] = card.activationNumber();
  out[ps::kCid] = card.cid();
  out[ps::kFwi] = p.fwi;
  out[ps::kMaxSegment] = p.maxSegment();
  return out;
}

// Payload: the card record with the requested CID in the low nibble of its type byte.
Reply activate(ReaderState& state, const Bytes& payload) {
  if (payload.empty() || payload.size() > 12) return refuse(status::kBadPayload);
  const std::uint8_t type = payload[0] & 0xF0, requestedCid = payload[0] & 0x0F;
  if (requestedCid == kReservedCid) return refuse(status::kBadPayload);
  FoundCard found;
  if (type == TypeACard::kRecordType) {
    found = selectedCard(state);
    if (found && !found.card->isNamedBy(payload)) found = {};
  } else if (type == TypeBCard::kRecordType) {
    found = readyTypeB(state, payload);
  } else {
    return refuse(status::kBadPayload);
  }
  if (!found) return refuse(status::kNothingPresent);
  if (!found.card->speaksIso14443_4()) return refuse(status::kNotCapable);
  const auto cid = assignCid(state, requestedCid);
  if (!cid) return refuse(status::kNoFreeCid);
  Iso14443Reader& reader = state.iso14443;
  if (++reader.activations == 0) reader.activations = 1;
  found.card->link(*cid, reader.activations);
  if (!found.card->typeB()) reader.selected.reset();
  reader.loaded = protocolStateOf(*found.card);
  return accept(Bytes(reader.loaded->begin(), reader.loaded->end()));
}

Reply loadState(ReaderState& state, const Bytes& payload) {
  if (payload.size() != 5) return refuse(status::kBadPayload);
  ProtocolState loaded;
  std::copy(payload.begin(), payload.end(), loaded.begin());
  state.iso14443.loaded = loaded;
  return accept();
}

// The loaded state, its link flag cleared once its card has gone (out of the field, field
// off, or deselected).
Reply readState(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  auto& loaded = state.iso14443.loaded;
  if (!loaded) return refuse(status::kNoLink);
  if ((*loaded)[ps::kFlags] & ps::kLinkOpen && !linkedCard(state, *loaded))
    (*loaded)[ps::kFlags] &= static_cast<std::uint8_t>(~ps::kLinkOpen);
  return accept(Bytes(loaded->begin(), loaded->end()));
}

// Ends the loaded card's link: the card is deselected and halts.
Reply endLink(ReaderState& state, const Bytes& payload) {
  if (!payload.empty()) return refuse(status::kBadPayload);
  auto& loaded = state.iso14443.loaded;
  if (!loaded || !((*loaded)[ps::kFlags] & ps::kLinkOpen)) return refuse(status::kNoLink);
  (*loaded)[ps::kFlags] &= static_cast<std::uint8_t>(~ps::kLinkOpen);
  Iso14443Card* card = linkedCard(state, *loaded);
  if (!card) return refuse(status::kNothingPresent);
  card->deselect();
  return accept();
}

// The reader's frame size (FSD) is 256: a response reaches it in blocks of at most this many
// bytes, the frame less its PCB, CID and two CRC bytes.
constexpr std::size_t kReaderBlockBytes = 256 - 4;

// The block exchanges that carry one APDU over ISO 14443-4: each command piece but the last is a
// chained I-block that the card acknowledges, the last one the card answers with the first block
// of its response, and each further block of a chained response follows the reader's
// acknowledgement.
std::size_t blockExchanges(std::size_t commandPieces, std::size_t responseBytes) {
  const std::size_t responseBlocks =
      std::max<std::size_t>(1, (responseBytes + kReaderBlockBytes - 1) / kReaderBlockBytes);
  return std::max<std::size_t>(commandPieces, 1) + responseBlocks - 1;
}

bool readerBlockNumber(const ProtocolState& loaded) {
  return (loaded[ps::kFlags] & ps::kBlockNumber) != 0;
}

// ISO 14443-4 block numbers: the reader's starts at 0 and the card's at 1; the card toggles its
// own on each block it receives, and the reader takes a block whose number equals its own and
// then toggles. Between exchanges the two differ, so a loaded state whose number equals the
// card's is a copy of the link from before its last exchanges: the card's answer would come with
// a block number the reader does not expect.
bool blockNumbersAgree(const ProtocolState& loaded, const Iso14443Card& card) {
  return readerBlockNumber(loaded) != card.blockNumber();
}

void advanceBlockNumbers(ProtocolState& loaded, Iso14443Card& card, std::size_t exchanges) {
  card.toggleBlockNumber(exchanges);
  if (exchanges % 2 != 0) loaded[ps::kFlags] ^= ps::kBlockNumber;
}

// A block of the wrong number is a protocol error, which the reader ends by deselecting the card
// (S(DESELECT)); the link is closed.
Reply protocolError(ProtocolState& loaded, Iso14443Card& card) {
  card.deselect();
  loaded[ps::kFlags] &= static_cast<std::uint8_t>(~ps::kLinkOpen);
  return refuse(status::kNoLink);
}

bool isGetResponse(const Bytes& apdu) {
  return apdu.size() == 5 && apdu[0] == 0x00 && apdu[1] == 0xC0 && apdu[2] == 0 && apdu[3] == 0;
}

// A response longer than one reply goes out in parts as a T=0 card sends them: data, then
// "61 xx" (xx: bytes still waiting, 00 for 256 or more), the rest through GET RESPONSE.
// A reader that does not split passes every response on whole.
Reply partOfResponse(Iso14443Reader& reader, Bytes response, std::size_t wanted) {
  reader.pendingResponse.clear();
  reader.pendingFor.reset();
  if (!reader.splitLongResponses || response.size() <= std::min(wanted + 2, kMaxResponseBytes))
    return accept(std::move(response));
  const std::size_t part = std::min({wanted, kResponseChunk, response.size() - 2});
  Bytes reply(response.begin(), response.begin() + static_cast<std::ptrdiff_t>(part));
  reader.pendingResponse.assign(response.begin() + static_cast<std::ptrdiff_t>(part),
                                response.end());
  reader.pendingFor = reader.loaded;
  const std::size_t waiting = reader.pendingResponse.size() - 2;
  reply.push_back(0x61);
  reply.push_back(static_cast<std::uint8_t>(waiting >= 256 ? 0 : waiting));
  return accept(std::move(reply));
}

// The whole command APDU (pieces 149 are gathered by the link, each answered with 127) goes
// to the loaded card; a card that does not answer leaves the host without a reply.
Reply apdu(ReaderState& state, const Bytes& payload) {
  Iso14443Reader& reader = state.iso14443;
  auto& loaded = reader.loaded;
  if (!loaded || !((*loaded)[ps::kFlags] & ps::kLinkOpen)) return refuse(status::kNoLink);
  if (payload.empty()) return refuse(status::kBadPayload);
  Iso14443Card* card = linkedCard(state, *loaded);
  // A piece longer than the card's frames takes is refused, as the card would refuse it.
  if (card && state.longestFrame > card->protocol().maxSegment())
    return refuse(status::kBadPayload);
  if (card && isGetResponse(payload) && reader.pendingFor == loaded) {
    const std::size_t wanted = payload[4] == 0 ? 256 : payload[4];
    return partOfResponse(reader, reader.pendingResponse, wanted);
  }
  if (card && !blockNumbersAgree(*loaded, *card)) return protocolError(*loaded, *card);
  std::optional<Bytes> response = card ? card->exchange(payload) : std::nullopt;
  if (!response) {
    (*loaded)[ps::kFlags] &= static_cast<std::uint8_t>(~ps::kLinkOpen);
    return Reply{0, {}, true};
  }
  advanceBlockNumbers(*loaded, *card, blockExchanges(state.requestFrames, response->size()));
  return partOfResponse(reader, std::move(*response), kMaxResponseBytes);
}

}  // namespace

void defineIso14443Commands(CommandTable& table) {
  table.define(cmd::kLoadCardState, loadState);
  table.define(cmd::kReadCardState, readState);
  table.define(cmd::kSearchTypeA, searchTypeA);
  table.define(cmd::kHaltTypeA, haltTypeA);
  table.define(cmd::kSearchTypeB, searchTypeB);
  table.define(cmd::kHaltTypeB, haltTypeB);
  table.define(cmd::kActivateCard, activate);
  table.define(cmd::kApduPiece, apdu);
  table.define(cmd::kEndCardLink, endLink);
}

}  // namespace qvemu
