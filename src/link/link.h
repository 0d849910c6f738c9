// SPDX-License-Identifier: MIT
// The framed command/response exchange with a reader.
#pragma once

#include <cstdint>

#include "qvlib.h"

namespace qv {

class Reader;

inline constexpr std::uint32_t kLinkCapacity = 256;  // payload and data bytes of one exchange

struct LinkRequest {
  std::uint8_t command = 0;  // bit 7 may be set by the caller to chain requests of its own
  std::uint32_t length = 0;  // 0 to kLinkCapacity
  std::uint8_t payload[kLinkCapacity] = {};
};

// A reply record that stores up to kCapacity data bytes. Every command takes its reply in a
// LinkResponse; a longer record serves a reply that may pass the link's usual capacity.
template <std::uint32_t kCapacity>
struct BasicLinkResponse {
  static_assert(kCapacity >= kLinkCapacity);
  std::uint8_t status = 0;  // status of the last reply frame read
  std::uint32_t length = 0;
  std::uint8_t data[kCapacity] = {};
};
using LinkResponse = BasicLinkResponse<kLinkCapacity>;

// Where an exchange gathers its reply: the fields of one response record.
struct ReplyStore {
  std::uint8_t& status;
  std::uint32_t& length;
  std::uint8_t* data;
  std::uint32_t capacity;
};

// Sends `request` as one or more frames and gathers the reply frames into `reply`, holding the
// reader's link lock for the whole exchange. Returns 0 when every frame went out whole and every
// announced reply byte came back; the caller still judges the status and length. A reply longer
// than the store's capacity fails with ERROR_MORE_DATA (its first bytes stored, the rest of its
// frames read and dropped); while a cancelled USB operation has not completed, every exchange
// fails at once with ERROR_IO_INCOMPLETE. After a failed exchange, or a cut one whose last frame
// was not read, the next one first drains the reader's leftovers. Allocates nothing.
std::uint32_t TransactInto(Reader& reader, const LinkRequest& request, const ReplyStore& reply);

template <std::uint32_t kCapacity>
std::uint32_t Transact(Reader& reader, const LinkRequest& request,
                       BasicLinkResponse<kCapacity>& response) {
  return TransactInto(reader, request,
                      ReplyStore{response.status, response.length, response.data, kCapacity});
}

// What a failed exchange reports where a command folds link failures into one code of its own
// (`commandFailure`): a reply cut at the link's capacity and a reader still held by a cancelled
// operation keep their own codes, which tell the caller more.
inline std::uint32_t ReportedLinkFailure(std::uint32_t linkError, std::uint32_t commandFailure) {
  const bool telling = linkError == QV_ERROR_MORE_DATA || linkError == QV_ERROR_IO_INCOMPLETE;
  return telling ? linkError : commandFailure;
}

}  // namespace qv
