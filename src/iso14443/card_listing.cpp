// SPDX-License-Identifier: MIT
#include "iso14443/card_listing.h"

#include <cstring>

#include "iso14443/card_connection.h"
#include "link/commands.h"
#include "link/link.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint32_t kSearchTypeAFlag = 0x01;
constexpr std::uint32_t kSearchTypeBFlag = 0x02;
// The one type byte whose identifier is the PUPI alone: type B's, exactly.
constexpr std::uint8_t kTypeBRecord = QV_CARD_TYPE_B;
constexpr std::uint8_t kPupiLength = 4;

// Bytes of the record's identifier: the PUPI of a type B record, the rest of any other.
std::uint32_t IdentifierLength(const std::uint8_t* record, std::uint32_t length) {
  return record[0] == kTypeBRecord ? kPupiLength : length - 1;
}

// A reply that would not fit the reader's record or the caller's identifier field is not taken
// as a card: cutting it would describe, and later activate, a card other than the one that
// answered.
bool FitsCardRecord(const LinkResponse& response) {
  return response.length <= kCardRecordSize &&
         IdentifierLength(response.data, response.length) <= sizeof(CardInfo::uid);
}

// One search command; true when it found a card, whose record is then in `response`.
bool Search(Reader& reader, std::uint8_t command, std::uint32_t requestMode,
            LinkResponse& response) {
  LinkRequest request;
  request.command = command;
  request.payload[0] = requestMode == 1 ? 1 : 0;  // wake-up when 1, plain request otherwise
  if (command == command::kSearchTypeB) {
    request.payload[2] = 0x01;
    request.length = 4;
  } else {
    request.length = 1;
  }
  if (Transact(reader, request, response) != 0) return false;
  return response.status == 0 && response.length != 0 && FitsCardRecord(response);
}

void KeepCard(Reader& reader, const LinkResponse& response, CardInfo& info) {
  std::memcpy(reader.lastCard, response.data, response.length);
  reader.lastCardLength = static_cast<std::uint8_t>(response.length);
  info.type = response.data[0];
  info.uidLength = static_cast<std::uint8_t>(IdentifierLength(response.data, response.length));
  // The bytes of a PUPI that a short type B record lacks are the zeros of the response.
  std::memcpy(info.uid, response.data + 1, info.uidLength);
}

}  // namespace

std::uint32_t ListCard(Reader& reader, std::uint32_t searchFlags, CardInfo* info,
                       std::uint32_t requestMode) {
  if (info == nullptr) return QV_SCARD_E_INVALID_VALUE;
  // A listing that searches nothing only reads the loaded card's state back. Its card stays
  // loaded, so every such call reads the link flag anew: the way to follow an idle connected card
  // without an exchange with it.
  if ((searchFlags & (kSearchTypeAFlag | kSearchTypeBFlag)) == 0) {
    RefreshActiveConnection(reader);
    return QV_SCARD_E_NO_SMARTCARD;
  }
  SuspendActiveConnection(reader);
  // A response of its own for each search, so that a short record is never completed with
  // bytes of the other search's reply.
  LinkResponse typeA;
  LinkResponse typeB;
  const LinkResponse* found = nullptr;
  if ((searchFlags & kSearchTypeAFlag) != 0 &&
      Search(reader, command::kSearchTypeA, requestMode, typeA)) {
    found = &typeA;
  } else if ((searchFlags & kSearchTypeBFlag) != 0 &&
             Search(reader, command::kSearchTypeB, requestMode, typeB)) {
    found = &typeB;
  }
  if (found == nullptr) return QV_SCARD_E_NO_SMARTCARD;
  KeepCard(reader, *found, *info);
  return 0;
}

std::uint32_t HaltCard(Reader& reader, const CardInfo* info) {
  // A null record names no card type; refused like a null record for listing.
  if (info == nullptr) return QV_SCARD_E_INVALID_VALUE;
  const unsigned type = info->type & QV_CARD_TYPE_MASK;
  if (type > QV_CARD_TYPE_B) return QV_SCARD_E_INVALID_TARGET;
  LinkRequest request;
  if (type == QV_CARD_TYPE_B) {
    request.command = command::kHaltTypeB;
    request.length = kPupiLength;
    std::memcpy(request.payload, info->uid, kPupiLength);
  } else {
    request.command = command::kHaltTypeA;
  }
  LinkResponse response;
  if (std::uint32_t error = Transact(reader, request, response)) return error;
  return response.status == 0 ? 0 : QV_SCARD_F_COMM_ERROR;
}

}  // namespace qv
