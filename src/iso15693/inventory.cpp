// SPDX-License-Identifier: MIT
// The inventory: the tags in the field, as 9-byte entries in the caller's array or a new block.
#include <cstring>

#include "iso15693/iso15693.h"
#include "iso15693/request.h"
#include "link/commands.h"
#include "platform/platform.h"
#include "qvlib.h"

namespace qv {
namespace {

constexpr std::uint8_t kInventoryFixedByte = 0x10;
constexpr std::uint32_t kReplyEntryLength = 10;  // response flags, DSFID, UID

// Each reply entry without its response-flags byte, `count` of them packed at 9-byte intervals.
void CopyEntries(const LinkResponse& response, std::uint8_t* entries, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(entries + kIso15693EntryLength * i, response.data + kReplyEntryLength * i + 1,
                kIso15693EntryLength);
  }
}

// A reply cut at the link's capacity is the reader's list as far as it fitted. The status is
// that of the last frame read, whose continuation bit may still be set.
bool CutListing(std::uint32_t error, const LinkResponse& response) {
  return error == QV_ERROR_MORE_DATA && (response.status & ~command::kMoreFollows) == 0;
}

}  // namespace

std::uint32_t ListISO15693Tag(Reader& reader, std::uint32_t option, void* tags,
                              std::uint32_t* count) {
  LinkRequest request = Iso15693Request(command::kIso15693Inventory);
  AppendByte(request, option);
  AppendByte(request, kInventoryFixedByte);
  LinkResponse response;
  const std::uint32_t error = Transact(reader, request, response);
  // More tags than one reply holds: the call fails with ERROR_MORE_DATA, so that a partial field
  // is never taken for the whole one; a caller's array receives the whole entries that fitted,
  // which it can quiet before it lists again.
  const bool cut = CutListing(error, response);
  if (!cut && (error != 0 || response.status != 0 || response.length == 0)) {
    *count = 0;
    return ReportedLinkFailure(error, QV_SCARD_E_NO_SMARTCARD);
  }
  // A block is handed out on success only: a caller that releases it only then, as a failing
  // call has always allowed, would lose one handed out with the failure.
  if (cut && *count == 0) return QV_ERROR_MORE_DATA;
  std::uint32_t found = response.length / kReplyEntryLength;  // a trailing part entry is ignored
  auto* entries = static_cast<std::uint8_t*>(tags);
  if (*count == 0) {
    void* block = platform::HeapAlloc(std::size_t{found} * kIso15693EntryLength);
    if (block == nullptr) return QV_SCARD_E_NO_MEMORY;  // *count is still 0
    std::memcpy(tags, &block, sizeof block);
    entries = static_cast<std::uint8_t*>(block);
    *count = found;
  }
  std::uint32_t result = 0;
  if (*count < found) {
    // The caller's array is the nearer bound: with room for what came, it would learn of the cut.
    result = QV_SCARD_E_INSUFFICIENT_BUFFER;
    found = *count;
  } else if (cut) {
    result = QV_ERROR_MORE_DATA;
  }
  *count = found;
  CopyEntries(response, entries, found);
  return result;
}

}  // namespace qv
