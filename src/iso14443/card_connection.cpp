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

// Sends a command whose reply is not looked at.
void SendUnexamined(Reader& reader, std::uint8_t command, const std::uint8_t* payload,
                    std::uint32_t length) {
  LinkRequest request;
  request.command = command;
  request.length = length;
  if (length != 0) std::memcpy(request.payload, payload, length);
  LinkResponse response;
  Transact(reader, request, response);
}

bool IsConnectableType(std::uint8_t type) {
  const unsigned highBits = type & QV_CARD_TYPE_MASK;
  return highBits == QV_CARD_TYPE_A || highBits == QV_CARD_TYPE_B;
}

// Reads the protocol state loaded in the reader (command 8); false unless a state of the expected
// length came with status 0.
bool ReadLoadedState(Reader& reader, std::uint8_t (&state)[kProtocolStateSize]) {
  LinkRequest request;
  request.command = command::kReadCardState;
  LinkResponse response;
  if (Transact(reader, request, response) != 0) return false;
  if (response.status != 0 || response.length != kProtocolStateSize) return false;
  std::memcpy(state, response.data, kProtocolStateSize);
  return true;
}

bool HeldByConnection(const Reader& reader, const std::uint8_t* state) {
  return std::any_of(reader.connections.begin(), reader.connections.end(), [&](auto* held) {
    if (held == nullptr) return false;
    std::uint8_t own[kProtocolStateSize];
    held->StateForReader(own);
    return std::memcmp(own, state, kProtocolStateSize) == 0;
  });
}

// After an activation whose outcome is not known (a lost or garbled reply, a refusal that may be
// noise), the reader may hold the new card's link with its state loaded. The loaded state is read
// back; an open link that is no connection's state is that card's, and is ended, so that the card
// answers the next search. The state of a connection suspended before the activation is left.
void EndStrayLink(Reader& reader) {
  std::uint8_t loaded[kProtocolStateSize];
  if (!ReadLoadedState(reader, loaded)) return;
  if ((loaded[0] & kLinkOpenFlag) == 0 || HeldByConnection(reader, loaded)) return;
  SendUnexamined(reader, command::kEndCardLink, nullptr, 0);
}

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
  if (!ReadLoadedState(*reader, protocolState)) return false;
  linkInDoubt = false;
  return true;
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
    EndStrayLink(*reader);
    return error;
  }
  if (response.status != 0 || response.length != kProtocolStateSize) {
    EndStrayLink(*reader);
    return QV_SCARD_E_UNSUPPORTED_FEATURE;
  }
  const std::uint8_t assigned = response.data[2] & kCidMask;
  // CID 15 has no slot, and a segment size of 0 would let no APDU byte through: the card is not
  // usable as reported, so the activation fails like any reply that is not as required. The
  // reader has activated the card all the same, so its link is ended first: a card left active
  // answers no search until the field is reset.
  if (assigned >= kCardSlots || response.data[4] == 0) {
    SendUnexamined(*reader, command::kEndCardLink, nullptr, 0);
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
  if ((StateFlags() & kLinkOpenFlag) != 0 || linkInDoubt) {
    SendUnexamined(*reader, command::kEndCardLink, nullptr, 0);
  }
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
