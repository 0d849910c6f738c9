// SPDX-License-Identifier: MIT
#include "tag_inventory.h"

#include <algorithm>

namespace qvtool {
namespace {

bool Listed(const std::vector<ISO15693TagEntry>& tags, const ISO15693TagEntry& tag) {
  return std::any_of(tags.begin(), tags.end(), [&](const ISO15693TagEntry& known) {
    return std::equal(std::begin(known.uid), std::end(known.uid), std::begin(tag.uid));
  });
}

// Makes the quieted tags ready again however the listing ends. A tag that has left the field
// meanwhile cannot be reached and needs no reset, so a failed reset does not hide the list.
class QuietedTags {
 public:
  explicit QuietedTags(const qv::Reader& reader) : reader_(reader) {}
  QuietedTags(const QuietedTags&) = delete;
  QuietedTags& operator=(const QuietedTags&) = delete;
  ~QuietedTags() {
    for (const qv::Reader::TagUid& uid : uids_) {
      try {
        reader_.ISO15693TagControl(QV_ISO15693_RESET_TO_READY, &uid);
      } catch (const qv::Error&) {
      }
    }
  }
  void Quiet(const ISO15693TagEntry& tag) {
    uids_.push_back(qv::Reader::TagUidOf(tag));
    reader_.ISO15693TagControl(QV_ISO15693_STAY_QUIET, &uids_.back());
  }

 private:
  const qv::Reader& reader_;
  std::vector<qv::Reader::TagUid> uids_;
};

}  // namespace

TagInventory ListTags(const qv::Reader& reader, std::uint32_t afi, bool everyRound) {
  TagInventory found;
  found.tags = reader.ListISO15693Tags(afi, &found.more);
  if (!found.more || !everyRound) return found;
  QuietedTags quieted(reader);
  std::vector<ISO15693TagEntry> round = found.tags;
  while (found.more) {
    for (const ISO15693TagEntry& tag : round) quieted.Quiet(tag);
    round = reader.ListISO15693Tags(afi, &found.more);
    const auto known = [&](const ISO15693TagEntry& tag) { return Listed(found.tags, tag); };
    round.erase(std::remove_if(round.begin(), round.end(), known), round.end());
    // A round that lists no new tag ends the listing: listing again would list the same.
    if (round.empty()) break;
    found.tags.insert(found.tags.end(), round.begin(), round.end());
  }
  return found;
}

}  // namespace qvtool
