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

struct LinkResponse {
  std::uint8_t status = 0;  // status of the last reply frame read
  std::uint32_t length = 0;
  std::uint8_t data[kLinkCapacity] = {};
};

// Sends `request` as one or more frames and gathers the reply frames into `response`, holding the
// reader's link lock for the whole exchange. Returns 0 when every frame went out whole and every
// announced reply byte came back; the caller still judges the status and length. A reply longer
// than kLinkCapacity fails with ERROR_MORE_DATA (its first bytes stored); while a cancelled USB
// operation has not completed, every exchange fails at once with ERROR_IO_INCOMPLETE. After a
// failed or cut exchange the next one first drains the reader's leftovers. Allocates nothing.
std::uint32_t Transact(Reader& reader, const LinkRequest& request, LinkResponse& response);

// What a failed exchange reports where a command folds link failures into one code of its own
// (`commandFailure`): a reply cut at the link's capacity and a reader still held by a cancelled
// operation keep their own codes, which tell the caller more.
inline std::uint32_t ReportedLinkFailure(std::uint32_t linkError, std::uint32_t commandFailure) {
  const bool telling = linkError == QV_ERROR_MORE_DATA || linkError == QV_ERROR_IO_INCOMPLETE;
  return telling ? linkError : commandFailure;
}

}  // namespace qv
