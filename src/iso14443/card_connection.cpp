// SPDX-License-Identifier: MIT
#include "iso14443/card_connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "iso14443/card_registry.h"
#include "link/commands.h"
#include "link/link.h"
#include "platform/platform.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint8_t kCidMask = 0x0F;
constexpr std::uint8_t kPupiLength = 4;
constexpr std::size_t kUidSize = sizeof(CardProperties::uid);

// Sends a command whose reply is not looked at; the exchange's own code says whether the reader
// answered at all.
std::uint32_t SendUnexamined(Reader& reader, std::uint8_t command, const std::uint8_t* payload,
                             std::uint32_t length) {
  LinkRequest request;
  request.command = command;
  request.length = length;
  if (length != 0) std::memcpy(request.payload, payload, length);
  LinkResponse response;
  return Transact(reader, request, response);
}

// Ends the link of the loaded card. When the reader does not answer, it may not have acted on the
// command either (a reader that has stopped answering acts on nothing), and the card may keep its
// link: the next listing or connect reads the loaded state back and ends it then.
void EndLoadedLink(Reader& reader) {
  if (SendUnexamined(reader, command::kEndCardLink, nullptr, 0) != 0) {
    reader.strayLinkPossible = true;
  }
}

bool IsConnectableType(std::uint8_t type) {
  const unsigned highBits = type & QV_CARD_TYPE_MASK;
  return highBits == QV_CARD_TYPE_A || highBits == QV_CARD_TYPE_B;
}

// What a read-back of the loaded state (command 8) gave.
enum class ReadBack {
  kState,     // a state of the expected length, with status 0
  kNoState,   // an answer that carries no state
  kNoAnswer,  // the exchange failed: the reader may not have heard, or acted on, anything
};

// Reads the protocol state loaded in the reader into `state`, which is left alone unless a state
// came.
ReadBack ReadLoadedState(Reader& reader, std::uint8_t (&state)[kProtocolStateSize]) {
  LinkRequest request;
  request.command = command::kReadCardState;
  LinkResponse response;
  if (Transact(reader, request, response) != 0) return ReadBack::kNoAnswer;
  if (response.status != 0 || response.length != kProtocolStateSize) return ReadBack::kNoState;
  std::memcpy(state, response.data, kProtocolStateSize);
  return ReadBack::kState;
}

// The live connection whose card a loaded state with an open link belongs to, or null. A state
// is known by its CID, not by all its bytes: the reader moves a loaded card's state on with every
// exchange (its block number), so a connection's copy may be older than what the reader holds
// when the read-back that suspended it was lost. The CID asked for by the activation under way is
// no connection's: its slot has been emptied, and an open link under it is the new card's.
CardConnection* OwnerOfLoadedState(Reader& reader, const std::uint8_t (&state)[kProtocolStateSize],
                                   std::uint8_t activatingCid) {
  const std::uint8_t cid = state[2] & kCidMask;
  if (cid >= kCardSlots || cid == activatingCid) return nullptr;
  return reader.connections[cid];
}

// After an activation whose outcome is not known (a lost or garbled reply, a refusal that may be
// noise), the reader may hold the new card's link with its state loaded. The loaded state is read
// back: a connection's state (a connection suspended before the activation, whose card the
// reader still holds) is taken as that connection's current state and left loaded; an open link
// that is no connection's is the new card's, and is ended, so that the card answers the next
// search.
void EndStrayLink(Reader& reader, std::uint8_t activatingCid) {
  std::uint8_t loaded[kProtocolStateSize];
  const ReadBack readBack = ReadLoadedState(reader, loaded);
  // Unanswered, it is not known: the next listing or connect looks again.
  reader.strayLinkPossible = readBack == ReadBack::kNoAnswer;
  if (readBack != ReadBack::kState || (loaded[0] & kLinkOpenFlag) == 0) return;
  if (CardConnection* owner = OwnerOfLoadedState(reader, loaded, activatingCid)) {
    owner->TakeLoadedState(loaded);
    return;
  }
  EndLoadedLink(reader);
}

// No connection is being activated.
constexpr std::uint8_t kNoActivation = kCardSlots;

}  // namespace

CardConnection* CardConnection::Create(Reader& owner, const std::uint8_t* record,
                                       std::uint8_t length) {
  CardConnection* connection = new (std::nothrow) CardConnection(owner, record, length);
  if (connection == nullptr) return nullptr;
  connection->handle = CardRegistry::Instance().Add(connection);
  if (connection->handle == nullptr) {
    delete connection;
    return nullptr;
  }
  return connection;
}

CardConnection::CardConnection(Reader& owner, const std::uint8_t* record, std::uint8_t length)
    : reader(&owner), recordLength(std::min(length, kCardRecordSize)) {
  std::copy_n(record, recordLength, cardRecord);
}

CardConnection::~CardConnection() {
  if (handle != nullptr) CardRegistry::Instance().Remove(handle);
  typeTag = kDestroyedCardTag;
}

bool CardConnection::SaveState() {
  // A read-back only reads, so one that got no answer is asked once more: the state the reader
  // holds moves on with every exchange, and a copy left behind would be loaded back stale (the
  // reader then takes the card's next block for a protocol error and ends its link).
  ReadBack readBack = ReadLoadedState(*reader, protocolState);
  if (readBack == ReadBack::kNoAnswer) readBack = ReadLoadedState(*reader, protocolState);
  if (readBack != ReadBack::kState) return false;
  linkInDoubt = false;
  return true;
}

void CardConnection::TakeLoadedState(const std::uint8_t (&state)[kProtocolStateSize]) {
  std::memcpy(protocolState, state, kProtocolStateSize);
  linkInDoubt = false;
  reader->activeConnection = this;
}

void CardConnection::StateForReader(std::uint8_t (&state)[kProtocolStateSize]) const {
  std::memcpy(state, protocolState, kProtocolStateSize);
  if (linkInDoubt) state[0] |= kLinkOpenFlag;
}

void CardConnection::RestoreState() {
  std::uint8_t state[kProtocolStateSize];
  StateForReader(state);
  SendUnexamined(*reader, command::kLoadCardState, state, kProtocolStateSize);
}

void CardConnection::LoseLink() {
  protocolState[0] &= static_cast<std::uint8_t>(~kLinkOpenFlag);
  linkInDoubt = true;
}

void CardConnection::SwitchTo() {
  CardConnection* loaded = reader->activeConnection;
  if (loaded == this) return;
  if (loaded != nullptr) loaded->SaveState();
  RestoreState();
  reader->activeConnection = this;
}

std::uint32_t CardConnection::Activate(std::uint8_t& slot) {
  LinkRequest request;
  request.command = command::kActivateCard;
  request.length = recordLength;
  std::memcpy(request.payload, cardRecord, recordLength);
  request.payload[0] = static_cast<std::uint8_t>(cardRecord[0] | slot);
  LinkResponse response;
  const std::uint32_t error = Transact(*reader, request, response);
  lastExchange = platform::TimeGetTime();
  if (error != 0) {
    EndStrayLink(*reader, slot);
    return error;
  }
  if (response.status != 0 || response.length != kProtocolStateSize) {
    EndStrayLink(*reader, slot);
    return QV_SCARD_E_UNSUPPORTED_FEATURE;
  }
  const std::uint8_t assigned = response.data[2] & kCidMask;
  // CID 15 has no slot, and a segment size of 0 would let no APDU byte through: the card is not
  // usable as reported, so the activation fails like any reply that is not as required. The
  // reader has activated the card all the same, so its link is ended first: a card left active
  // answers no search until the field is reset.
  if (assigned >= kCardSlots || response.data[4] == 0) {
    EndLoadedLink(*reader);
    return QV_SCARD_E_UNSUPPORTED_FEATURE;
  }
  cid = assigned;
  slot = assigned;
  std::memcpy(protocolState, response.data, kProtocolStateSize);
  reader->activeConnection = this;
  return 0;
}

void CardConnection::Disconnect() {
  SwitchTo();
  // A link in doubt is ended too, its outcome ignored like every deselect's: the card may still
  // hold it, and a card with an open link answers no search.
  if ((StateFlags() & kLinkOpenFlag) != 0 || linkInDoubt) EndLoadedLink(*reader);
  reader->activeConnection = nullptr;
  reader->connections[cid] = nullptr;
}

std::uint32_t CardConnection::QueryProperties(CardProperties* props) const {
  if (props == nullptr) return QV_ERROR_INVALID_PARAMETER;
  const std::uint8_t flags = StateFlags();
  props->type = (flags & kTypeBFlag) != 0 ? QV_CARD_TYPE_B : QV_CARD_TYPE_A;
  // A type B identifier is the PUPI; a type A one is the rest of the record, which never gives
  // more than the field holds (an empty record gives none).
  const std::size_t afterType = recordLength == 0 ? 0 : recordLength - 1u;
  props->uidLength = props->type == QV_CARD_TYPE_B
                         ? kPupiLength
                         : static_cast<std::uint8_t>(std::min(afterType, kUidSize));
  std::memcpy(props->uid, cardRecord + 1, props->uidLength);
  props->stateBit0 = flags & 0x01;
  props->stateBit1 = (flags >> 1) & 0x01;
  props->cid = cid;
  props->stateByte3 = protocolState[3];
  props->devicePath = reader->path.get();
  return 0;
}

void SuspendActiveConnection(Reader& reader) {
  // A link whose end the reader never answered is ended now, before another card is addressed.
  if (reader.strayLinkPossible) EndStrayLink(reader, kNoActivation);
  if (reader.activeConnection == nullptr) return;
  reader.activeConnection->SaveState();
  reader.activeConnection = nullptr;
}

void RefreshActiveConnection(Reader& reader) {
  if (reader.activeConnection == nullptr) return;
  if (!reader.activeConnection->SaveState()) reader.activeConnection = nullptr;
}

std::uint32_t ConnectCard(Reader& reader, const CardInfo* info, std::uint8_t* slot,
                          CardConnection*& connected) {
  // A null record or slot has nothing to read or report through; refused like a bad slot.
  if (info == nullptr || slot == nullptr) return QV_SCARD_E_INVALID_VALUE;
  if (!IsConnectableType(info->type)) return QV_SCARD_E_INVALID_TARGET;
  if (*slot >= kCardSlots) return QV_SCARD_E_INVALID_VALUE;
  // No listing has found a card on this reader yet, so there is no card to connect.
  if (reader.lastCardLength == 0) return QV_SCARD_E_NO_SMARTCARD;

  if (CardConnection* occupant = reader.connections[*slot]) DisconnectCard(occupant);
  SuspendActiveConnection(reader);

  CardConnection* connection =
      CardConnection::Create(reader, reader.lastCard, reader.lastCardLength);
  if (connection == nullptr) return QV_SCARD_E_NO_MEMORY;
  if (std::uint32_t error = connection->Activate(*slot)) {
    delete connection;
    return error;
  }
  // The reader may assign a CID other than the one asked for; a card held under it is dropped
  // without a deselect, since the reader has just given its CID away.
  delete reader.connections[connection->cid];
  reader.connections[connection->cid] = connection;
  connected = connection;
  return 0;
}

void DisconnectCard(CardConnection* connection) {
  connection->Disconnect();
  delete connection;
}

}  // namespace qv
