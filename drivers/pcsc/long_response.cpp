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

bool GatherResponse(std::span<const std::uint8_t> command, std::uint8_t* response,
                    std::uint32_t capacity, std::uint32_t* length, const CardExchange& exchange) {
  // Only a part cut at the reader's limit continues; a card's own 61 xx goes to the client.
  if (!EndsWithMoreData(response, *length) || *length != kReaderPartData + kStatusWord) return true;
  const std::size_t room = capacity < kStatusWord ? 0 : capacity - kStatusWord;
  const std::size_t limit = std::min(room, ExpectedLength(command));
  std::size_t gathered = kReaderPartData;
  std::uint8_t waiting = response[*length - 1];
  while (gathered < limit) {
    const std::size_t ask = std::min({Announced(waiting), limit - gathered, std::size_t{256}});
    const std::uint8_t getResponse[] = {0x00, 0xC0, 0x00, 0x00, static_cast<std::uint8_t>(ask)};
    // Each part goes over the 61 xx of the one before.
    std::uint8_t* part = response + gathered;
    std::uint32_t partLength = static_cast<std::uint32_t>(room - gathered + kStatusWord);
    if (!exchange(getResponse, part, &partLength) || partLength < kStatusWord) return false;
    gathered += partLength - kStatusWord;
    *length = static_cast<std::uint32_t>(gathered + kStatusWord);
    if (!EndsWithMoreData(part, partLength)) return true;
    waiting = part[partLength - 1];
  }
  return true;
}

}  // namespace qvifd
