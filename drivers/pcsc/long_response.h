// SPDX-License-Identifier: MIT
// Responses longer than the reader carries in one reply. The reader passes such a response on in
// parts, as a T=0 reader does: 254 data bytes and 61 xx (xx the bytes still waiting, 00 for 256
// or more), the rest for GET RESPONSE. A T=1 client expects the whole response, so the driver
// gathers the parts itself, up to what the client asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qvifd {

// The data bytes of the reader's parts.
inline constexpr std::size_t kReaderPartData = 254;

// The most response data bytes a command APDU asks for: its Le (short 00 = 256, extended 0000 =
// 65536), 0 when it has none.
std::size_t ExpectedLength(std::span<const std::uint8_t> command);

// One exchange with the card: the command, the response buffer, its capacity in *length on entry
// and the response length on return; false when the exchange failed.
using CardExchange =
    std::function<bool(std::span<const std::uint8_t>, std::uint8_t*, std::uint32_t*)>;

// A client never gets more response data than its command asked for (its Le) and its buffer
// holds: the response is cut there and 61 xx announces the rest (xx the bytes left, 00 for 256 or
// more), as a T=0 card answers. The rest is kept for the client's GET RESPONSE: the bytes cut
// off, then the parts the reader still holds. Any other command drops it, as a card does.
class ResponseQueue {
 public:
  // The reader's first reply (data and status word) to a client's command.
  void Start(std::span<const std::uint8_t> reply);
  // Whether a GET RESPONSE of the client is answered from here.
  bool Holds() const { return !queued_.empty(); }
  void Clear();

  // Up to `expected` bytes (0: a command without Le, which gets the reader's reply as it came)
  // and their status word into `out`, of `capacity` bytes, at least 2; *length the bytes stored.
  // The parts the reader cut are fetched with GET RESPONSE as far as they are wanted. False when
  // one failed (the response is then unusable).
  bool Deliver(std::size_t expected, const CardExchange& exchange, std::uint8_t* out,
               std::uint32_t capacity, std::uint32_t* length);

 private:
  bool FetchPart(std::size_t wanted, const CardExchange& exchange);
  std::uint16_t StatusAfter() const;

  std::vector<std::uint8_t> queued_;  // response data not yet given to the client
  std::uint16_t status_ = 0;          // the card's last status word
  bool readerCut_ = false;            // status_ is the 61 xx of a part the reader cut
};

// Whether a command is a GET RESPONSE (INS C0, P1-P2 00 00) with a short Le.
bool IsGetResponse(std::span<const std::uint8_t> command);

}  // namespace qvifd
