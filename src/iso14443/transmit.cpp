// SPDX-License-Identifier: MIT
// APDU exchange: one command APDU cut into pieces of the card's segment size, the reply data of
// every piece gathered into the caller's buffer. Nothing on this path allocates.
#include <algorithm>
#include <cstring>

#include "iso14443/card_connection.h"
#include "link/commands.h"
#include "link/link.h"
#include "platform/platform.h"
#include "reader/reader.h"

namespace qv {
namespace {

constexpr std::uint32_t kMinCommandLength = 4;
constexpr std::uint32_t kMinResponseCapacity = 2;
constexpr std::uint32_t kStatusWordLength = 2;
constexpr std::uint32_t kExchangeSpacing = 5;  // milliseconds between two exchanges of one card
constexpr std::uint8_t kLastPiece = command::kApduPiece;
constexpr std::uint8_t kMorePieces = command::kApduPiece | command::kMoreFollows;
// The longest response APDU to a short command: 256 data bytes and the status word. A reader that
// passes such a response whole sends more than the link's usual 256 bytes in one reply, so each
// piece's reply is gathered with room for it.
constexpr std::uint32_t kPieceReplyCapacity = 258;
using PieceReply = BasicLinkResponse<kPieceReplyCapacity>;

// Milliseconds between two clock readings, whichever comes first: the magnitude of their signed
// 32-bit difference, computed without overflow.
std::uint32_t Distance(std::uint32_t now, std::uint32_t then) {
  const std::uint32_t forward = now - then;
  return std::min(forward, 0u - forward);
}

}  // namespace

std::uint32_t CardConnection::SpacingLeft() const {
  const std::uint32_t distance = Distance(platform::TimeGetTime(), lastExchange);
  return distance < kExchangeSpacing ? kExchangeSpacing - distance : 0;
}

std::uint32_t CardConnection::CheckTransmit(const std::uint8_t* sendBuffer,
                                            std::uint32_t sendLength,
                                            const std::uint8_t* receiveBuffer,
                                            const std::uint32_t* receiveLength) const {
  // The link flag is tested before the arguments: a closed link is reported whatever the
  // arguments are, so a caller may learn whether a card's link is open from an APDU with none
  // (the PC/SC driver's presence probe does, sending nothing to the card).
  if ((StateFlags() & kLinkOpenFlag) == 0) return QV_SCARD_W_REMOVED_CARD;
  // A null receiveLength has no capacity to read and nowhere to report to: a bad argument.
  if (receiveBuffer == nullptr || sendBuffer == nullptr || sendLength < kMinCommandLength ||
      receiveLength == nullptr || *receiveLength < kMinResponseCapacity) {
    return QV_ERROR_INVALID_PARAMETER;
  }
  // A segment size of 0 (a state read back from the reader may carry one) would send empty
  // pieces for as long as the reader asks for more: refused before anything is sent.
  if (MaxSegment() == 0) return QV_SCARD_E_UNSUPPORTED_FEATURE;
  return 0;
}

std::uint32_t CardConnection::Transmit(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                       std::uint8_t* receiveBuffer, std::uint32_t* receiveLength) {
  const std::uint32_t maxSegment = MaxSegment();
  SwitchTo();

  const std::uint32_t capacity = *receiveLength;
  std::uint32_t result = 0;
  std::uint32_t total = 0;   // reply bytes gathered
  std::uint32_t copied = 0;  // of them, the leading replies that fitted the buffer
  std::uint32_t left = sendLength;
  const std::uint8_t* next = sendBuffer;
  LinkRequest request;
  PieceReply response;
  for (;;) {
    const std::uint32_t piece = std::min(left, maxSegment);
    left -= piece;
    request.command = left == 0 ? kLastPiece : kMorePieces;
    request.length = piece;
    std::memcpy(request.payload, next, piece);
    next += piece;
    const std::uint32_t error = Transact(*reader, request, response);
    // A reply cut at the capacity and a reader still held by a cancelled operation say nothing
    // of the card's link, which stays open; every other failure is the link's.
    if (error != 0) result = ReportedLinkFailure(error, QV_SCARD_W_UNRESPONSIVE_CARD);
    if (error != 0 && error != QV_ERROR_MORE_DATA) {
      if (result == QV_SCARD_W_UNRESPONSIVE_CARD) LoseLink();
      break;
    }
    // The part of a cut reply that came is kept like any reply.
    const std::uint32_t n = response.length;
    // Once one reply has not fitted, total is past the capacity and no later reply fits.
    if (n != 0 && total == copied && n <= capacity - total) {
      std::memcpy(receiveBuffer + total, response.data, n);
      copied += n;
    }
    total += n;
    if (error != 0 || left == 0 || response.status != command::kSendNextFrame) break;
  }
  lastExchange = platform::TimeGetTime();

  // Fewer than two bytes carry no status word, so they are no response APDU: the card did not
  // answer the command. The link may still work, or the reader may have ended it (a protocol
  // error of the card's): the state read back says which, so that a closed link is reported as
  // such from the next APDU on rather than as a card that does not answer, again and again.
  if (result == 0 && total < kStatusWordLength) {
    result = QV_SCARD_W_UNRESPONSIVE_CARD;
    SaveState();
  }
  if (result == QV_ERROR_MORE_DATA) {
    // No buffer would hold the whole response: the caller learns what it holds of it.
    *receiveLength = copied;
    return result;
  }
  if (capacity < total) result = QV_SCARD_E_INSUFFICIENT_BUFFER;
  *receiveLength = total;
  return result;
}

}  // namespace qv
