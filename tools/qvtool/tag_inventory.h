// SPDX-License-Identifier: MIT
// Every ISO 15693 tag in the field, though one inventory reply holds 25.
#pragma once

#include <cstdint>
#include <vector>

#include "qvlib.hpp"

namespace qvtool {

struct TagInventory {
  std::vector<ISO15693TagEntry> tags;
  bool more = false;  // tags answered that are not listed
};

// The tags that answer an inventory for `afi`. With more than one reply holds and `everyRound`,
// the tags listed are sent to quiet and the inventory made again until every tag is listed; the
// tags quieted so are reset to ready at the end (a tag that was selected is then no longer
// selected). Without `everyRound`, one inventory: its 25 tags, and `more`.
TagInventory ListTags(const qv::Reader& reader, std::uint32_t afi, bool everyRound);

}  // namespace qvtool
