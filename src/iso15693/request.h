// SPDX-License-Identifier: MIT
// Building ISO 15693 requests field by field, and the reply check with its copy-out that all but
// the inventory share.
#pragma once

#include <cstdint>

#include "link/link.h"
#include "qvlib.h"

namespace qv {

inline LinkRequest Iso15693Request(std::uint8_t command) {
  LinkRequest request;
  request.command = command;
  return request;
}

// Appends the low byte of `value`; the caller has made sure it fits.
inline void AppendByte(LinkRequest& request, std::uint32_t value) {
  request.payload[request.length++] = static_cast<std::uint8_t>(value & 0xFF);
}

void AppendBytes(LinkRequest& request, const std::uint8_t* bytes, std::uint32_t count);

// Appends the address-mode byte and, in the addressed mode, the UID. Returns
// SCARD_E_INVALID_PARAMETER when the addressed mode comes without a UID.
std::uint32_t AppendAddress(LinkRequest& request, std::uint32_t addressMode,
                            const std::uint8_t* uid);

// Copies an accepted reply into (`buffer`, `*length`) as the header of iso15693.h describes.
std::uint32_t CopyOut(const LinkResponse& response, std::uint8_t* buffer, std::uint32_t* length);

// Sends `request`, checks the reply and copies it out.
std::uint32_t ExchangeAndCopyOut(Reader& reader, const LinkRequest& request, std::uint8_t* buffer,
                                 std::uint32_t* length);

}  // namespace qv
