// SPDX-License-Identifier: MIT
#include "tag24/qtag.h"

#include <cstring>

#include "link/commands.h"
#include "link/link.h"
#include "qvlib.h"

namespace qv {
namespace {

// Sends `request` and copies the reply into the caller's buffer. A failure of the exchange is
// reported as "nothing found", with nothing stored, except a reply cut at the link's capacity and
// a reader still held by a cancelled operation: their own codes tell the caller what happened.
std::uint32_t QueryTags(Reader& reader, const LinkRequest& request, std::uint8_t* data,
                        std::uint32_t* length) {
  LinkResponse response;
  const std::uint32_t error = Transact(reader, request, response);
  if (error != 0 || response.status != 0 || response.length == 0) {
    *length = 0;
    return ReportedLinkFailure(error, QV_SCARD_E_NO_SMARTCARD);
  }
  const std::uint32_t capacity = *length;
  const std::uint32_t count = response.length < capacity ? response.length : capacity;
  if (count != 0) std::memcpy(data, response.data, count);
  *length = count;
  return response.length > capacity ? QV_SCARD_E_INSUFFICIENT_BUFFER : 0;
}

LinkRequest Query(std::uint8_t command) {
  LinkRequest request;
  request.command = command;
  return request;
}

}  // namespace

std::uint32_t GetQtagFullBand(Reader& reader, std::uint8_t* data, std::uint32_t* length) {
  return QueryTags(reader, Query(command::kQtagFullBand), data, length);
}

std::uint32_t GetQtagSingleBand(Reader& reader, std::uint32_t band, std::uint8_t* data,
                                std::uint32_t* length) {
  LinkRequest request = Query(command::kQtagSingleBand);
  request.length = 1;
  request.payload[0] = static_cast<std::uint8_t>(band & 0xFF);
  return QueryTags(reader, request, data, length);
}

std::uint32_t GetScanResult(Reader& reader, std::uint8_t* data, std::uint32_t* length) {
  return QueryTags(reader, Query(command::kScanResult), data, length);
}

}  // namespace qv
