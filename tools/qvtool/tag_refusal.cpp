// SPDX-License-Identifier: MIT
#include "tag_refusal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "address_modes.h"
#include "errors.h"
#include "hex.h"
#include "qviso15693.hpp"
#include "tag_uid.h"

namespace qvtool {
namespace {

// The tags that answer an inventory now; none when even that fails.
std::vector<ISO15693TagEntry> TagsInField(const qv::Reader& reader) {
  try {
    return reader.ListISO15693Tags(QV_ISO15693_ANY_AFI);
  } catch (const qv::Error&) {
    return {};
  }
}

std::string UidList(const std::vector<ISO15693TagEntry>& tags) {
  std::string list;
  for (const ISO15693TagEntry& tag : tags) list += (list.empty() ? "" : ", ") + LabelUid(tag.uid);
  return list;
}

// The number of blocks of the tag that `target` addresses, from its system information.
std::optional<unsigned> BlocksOfTag(const qv::Reader& reader, const TagTarget& target) {
  try {
    const std::vector<std::uint8_t> info =
        reader.ISO15693DataControl(QV_ISO15693_SYSTEM_INFORMATION, target.addressMode, target.uid);
    if (const auto parsed = qv::iso15693::ParseSystemInformation(info)) return parsed->blockCount;
  } catch (const qv::Error&) {
  }
  return std::nullopt;
}

// The first of the target's blocks whose lock status is set.
std::optional<std::uint32_t> FirstLockedBlock(const qv::Reader& reader, const TagTarget& target) {
  try {
    const std::vector<std::uint8_t> blocks =
        reader.ISO15693Read(QV_ISO15693_READ_BLOCKS_WITH_SECURITY, target.addressMode, target.uid,
                            *target.firstBlock, target.blockCount);
    constexpr std::size_t kStride = 1 + 4;  // lock status, then the block's 4 bytes
    for (std::size_t offset = 0; offset + kStride <= blocks.size(); offset += kStride)
      if (blocks[offset] != 0) return *target.firstBlock + offset / kStride;
  } catch (const qv::Error&) {
  }
  return std::nullopt;
}

// Why the one tag that the command reached refused it, where its memory tells: what that means
// and a note; nullopt when the memory does not tell.
std::optional<std::pair<std::string, std::string>> BlockReason(const qv::Reader& reader,
                                                               const TagTarget& target) {
  if (!target.firstBlock) return std::nullopt;
  if (const std::optional<unsigned> blocks = BlocksOfTag(reader, target);
      blocks && *target.firstBlock + target.blockCount > *blocks) {
    return std::pair{
        "the tag has no block " + std::to_string(std::max(*target.firstBlock, *blocks)),
        "the tag has " + std::to_string(*blocks) + " blocks, 0 to " + std::to_string(*blocks - 1)};
  }
  if (!target.changesBlocks) return std::nullopt;
  if (const std::optional<std::uint32_t> locked = FirstLockedBlock(reader, target)) {
    return std::pair{"block " + std::to_string(*locked) + " is locked",
                     "a locked block's data can no longer be changed, and it cannot be locked "
                     "again"};
  }
  return std::nullopt;
}

}  // namespace

void ThrowTagRefusal(const qv::Reader& reader, const qv::Error& refusal, const TagTarget& target) {
  const std::vector<ISO15693TagEntry> tags = TagsInField(reader);
  if (target.uid != nullptr) {
    const bool present = std::any_of(tags.begin(), tags.end(), [&](const ISO15693TagEntry& tag) {
      return std::equal(target.uid->begin(), target.uid->end(), tag.uid);
    });
    if (!present) {
      const std::string uid = LabelUid(*target.uid);
      throw ExplainedError(refusal, "no tag with UID " + uid + " answered",
                           {tags.empty() ? "no tag answers in the field"
                                         : "the tags in the field: " + UidList(tags)},
                           true);
    }
  } else if (tags.empty()) {
    throw ExplainedError(refusal, "no tag answered", {"no tag answers in the field"}, true);
  } else if (target.addressMode == kNonAddressed && tags.size() > 1) {
    throw ExplainedError(
        refusal, std::to_string(tags.size()) + " tags answered at once",
        {"a request without --uid reaches every tag in the field: address one with -u UID "
         "(the tags: " +
         UidList(tags) + ")"});
  } else if (target.addressMode == kSelected) {
    throw ExplainedError(refusal, "",
                         {"no tag may be selected: a selection ends with each command (closing "
                          "the reader switches its field off), so address the tag with -u UID"});
  }
  if (const auto reason = BlockReason(reader, target))
    throw ExplainedError(refusal, reason->first, {reason->second});
  throw refusal;
}

}  // namespace qvtool
