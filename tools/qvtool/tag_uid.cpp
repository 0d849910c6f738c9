// SPDX-License-Identifier: MIT
#include "tag_uid.h"

#include <vector>

#include "errors.h"
#include "hex.h"

namespace qvtool {

std::string LabelUid(std::span<const std::uint8_t, 8> linkOrder) {
  return ToCompactHex(qv::Reader::LabelOf(linkOrder));
}

qv::Reader::TagUid LinkUid(const std::string& text) {
  const std::vector<std::uint8_t> bytes = ParseHexArgument(text, "UID");
  if (bytes.size() != 8) throw UsageError("UID \"" + text + "\" is not 8 bytes (16 hex digits)");
  return qv::Reader::TagUidFromLabel(std::span<const std::uint8_t, 8>(bytes.data(), 8));
}

}  // namespace qvtool
