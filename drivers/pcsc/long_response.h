// SPDX-License-Identifier: MIT
// Responses longer than the reader carries in one reply. The reader passes such a response on in
// parts, as a T=0 reader does: 254 data bytes and 61 xx (xx the bytes still waiting, 00 for 256
// or more), the rest for GET RESPONSE. A T=1 client expects the whole response, so the driver
// gathers the parts itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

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

// `response` holds the reader's first reply of `*length` bytes, out of `capacity`. Where the
// reader split the response at its limit, the rest is fetched with GET RESPONSE and appended, up
// to what the command asked for and the buffer holds; what is left is announced with 61 xx, as
// the reader would. False when a GET RESPONSE failed (the response is then unusable).
bool GatherResponse(std::span<const std::uint8_t> command, std::uint8_t* response,
                    std::uint32_t capacity, std::uint32_t* length, const CardExchange& exchange);

}  // namespace qvifd
