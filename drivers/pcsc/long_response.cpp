// SPDX-License-Identifier: MIT
#include "long_response.h"

#include <algorithm>

namespace qvifd {
namespace {

constexpr std::size_t kHeader = 4;
constexpr std::uint8_t kMoreData = 0x61;
constexpr std::size_t kStatusWord = 2;

bool EndsWithMoreData(const std::uint8_t* response, std::uint32_t length) {
  return length >= kStatusWord && response[length - 2] == kMoreData;
}

// The bytes a 61 xx announces: xx, or 256 and more for 00.
std::size_t Announced(std::uint8_t xx) {
  return xx == 0 ? 256 : xx;
}

}  // namespace

std::size_t ExpectedLength(std::span<const std::uint8_t> command) {
  if (command.size() <= kHeader) return 0;
  const auto body = command.subspan(kHeader);
  if (body.size() == 1) return body[0] == 0 ? 256 : body[0];  // case 2, short
  if (body[0] != 0) {                                         // short Lc
    const std::size_t lc = body[0];
    if (body.size() == 2 + lc) return body.back() == 0 ? 256 : body.back();  // case 4
    return 0;
  }
  // Extended: 00 and two bytes of Le (case 2), or 00, two bytes of Lc, the data and two of Le.
  const auto extendedLe = [](std::uint8_t high, std::uint8_t low) -> std::size_t {
    const std::size_t le = (static_cast<std::size_t>(high) << 8) | low;
    return le == 0 ? 65536 : le;
  };
  if (body.size() == 3) return extendedLe(body[1], body[2]);
  if (body.size() < 3) return 0;
  const std::size_t lc = (static_cast<std::size_t>(body[1]) << 8) | body[2];
  if (body.size() == 3 + lc + 2) return extendedLe(body[body.size() - 2], body.back());
  return 0;
}

void ResponseQueue::Start(std::span<const std::uint8_t> reply) {
  Clear();
  if (reply.size() < kStatusWord) return;
  const std::size_t data = reply.size() - kStatusWord;
  queued_.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(data));
  status_ = static_cast<std::uint16_t>(reply[data] << 8 | reply[data + 1]);
  // Only a part cut at the reader's limit continues; a card's own 61 xx goes to the client.
  readerCut_ = data == kReaderPartData && reply[data] == kMoreData;
}

void ResponseQueue::Clear() {
  queued_.clear();
  status_ = 0;
  readerCut_ = false;
}

// One more part of what the reader cut, no more than `wanted` bytes of it.
bool ResponseQueue::FetchPart(std::size_t wanted, const CardExchange& exchange) {
  const std::size_t ask = std::min({Announced(status_ & 0xFF), wanted, std::size_t{256}});
  const std::uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, static_cast<std::uint8_t>(ask)};
  std::uint8_t part[256 + kStatusWord];
  std::uint32_t partLength = sizeof part;
  if (!exchange(getResponse, part, &partLength) || partLength < kStatusWord) return false;
  const std::size_t data = partLength - kStatusWord;
  queued_.insert(queued_.end(), part, part + data);
  status_ = static_cast<std::uint16_t>(part[data] << 8 | part[data + 1]);
  readerCut_ = EndsWithMoreData(part, partLength);
  return true;
}

// The card's own status word once everything queued is given; while bytes are left, 61 xx
// announcing them and what the card still holds.
std::uint16_t ResponseQueue::StatusAfter() const {
  if (queued_.empty()) return status_;
  std::size_t left = queued_.size();
  if ((status_ >> 8) == kMoreData) left += Announced(status_ & 0xFF);
  return static_cast<std::uint16_t>(kMoreData << 8 | (left >= 256 ? 0 : left));
}

bool ResponseQueue::Deliver(std::size_t expected, const CardExchange& exchange, std::uint8_t* out,
                            std::uint32_t capacity, std::uint32_t* length) {
  const std::size_t room = capacity - kStatusWord;
  const std::size_t wanted = std::min(expected == 0 ? queued_.size() : expected, room);
  while (queued_.size() < wanted && readerCut_) {
    if (!FetchPart(wanted - queued_.size(), exchange)) return false;
  }
  const std::size_t given = std::min(wanted, queued_.size());
  std::copy_n(queued_.begin(), given, out);
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(given));
  const std::uint16_t status = StatusAfter();
  out[given] = static_cast<std::uint8_t>(status >> 8);
  out[given + 1] = static_cast<std::uint8_t>(status & 0xFF);
  *length = static_cast<std::uint32_t>(given + kStatusWord);
  return true;
}

bool IsGetResponse(std::span<const std::uint8_t> command) {
  constexpr std::uint8_t kGetResponse = 0xC0;
  return command.size() == kHeader + 1 && command[1] == kGetResponse && command[2] == 0 &&
         command[3] == 0;
}

}  // namespace qvifd
