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

// Milliseconds between two clock readings, whichever comes first: the magnitude of their signed
// 32-bit difference, computed without overflow.
std::uint32_t Distance(std::uint32_t now, std::uint32_t then) {
  const std::uint32_t forward = now - then;
  return std::min(forward, 0u - forward);
}

// Sleeps until the card's last exchange is at least the spacing away.
void WaitForSpacing(std::uint32_t lastExchange) {
  for (std::uint32_t distance = Distance(platform::TimeGetTime(), lastExchange);
       distance < kExchangeSpacing; distance = Distance(platform::TimeGetTime(), lastExchange)) {
    platform::Sleep(kExchangeSpacing - distance);
  }
}

}  // namespace

std::uint32_t CardConnection::Transmit(const std::uint8_t* sendBuffer, std::uint32_t sendLength,
                                       std::uint8_t* receiveBuffer, std::uint32_t* receiveLength) {
  if ((StateFlags() & kLinkOpenFlag) == 0) return QV_SCARD_W_REMOVED_CARD;
  // A null receiveLength has no capacity to read and nowhere to report to: a bad argument.
  if (receiveBuffer == nullptr || sendBuffer == nullptr || sendLength < kMinCommandLength ||
      receiveLength == nullptr || *receiveLength < kMinResponseCapacity) {
    return QV_ERROR_INVALID_PARAMETER;
  }
  // A segment size of 0 (a state read back from the reader may carry one) would send empty
  // pieces for as long as the reader asks for more: refused before anything is sent.
  const std::uint32_t maxSegment = MaxSegment();
  if (maxSegment == 0) return QV_SCARD_E_UNSUPPORTED_FEATURE;

  SwitchTo();
  reader->activeConnection = this;
  WaitForSpacing(lastExchange);

  const std::uint32_t capacity = *receiveLength;
  std::uint32_t result = 0;
  std::uint32_t total = 0;
  std::uint32_t left = sendLength;
  const std::uint8_t* next = sendBuffer;
  LinkRequest request;
  LinkResponse response;
  for (;;) {
    const std::uint32_t piece = std::min(left, maxSegment);
    left -= piece;
    request.command = left == 0 ? kLastPiece : kMorePieces;
    request.length = piece;
    std::memcpy(request.payload, next, piece);
    next += piece;
    if (Transact(*reader, request, response) != 0) {
      protocolState[0] &= static_cast<std::uint8_t>(~kLinkOpenFlag);
      result = QV_SCARD_W_UNRESPONSIVE_CARD;
      break;
    }
    const std::uint32_t n = response.length;
    // Once one reply has not fitted, total is past the capacity and no later reply fits.
    if (n != 0 && total <= capacity && n <= capacity - total) {
      std::memcpy(receiveBuffer + total, response.data, n);
    }
    total += n;
    if (left == 0 || response.status != command::kSendNextFrame) break;
  }
  lastExchange = platform::TimeGetTime();

  // Fewer than two bytes carry no status word, so they are no response APDU: the card did not
  // answer the command, though the link still works (its flag stays as it is).
  if (result == 0 && total < kStatusWordLength) result = QV_SCARD_W_UNRESPONSIVE_CARD;
  if (capacity < total) result = QV_SCARD_E_INSUFFICIENT_BUFFER;
  *receiveLength = total;
  return result;
}

}  // namespace qv
