// SPDX-License-Identifier: MIT
// ISO 15693 UIDs as the tool's user reads and writes them: in label order, the most significant
// byte (E0) first, while the library holds them in the order they travel (qv::Reader::TagUid).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "qvlib.hpp"

namespace qvtool {

// "E004010012345678": a UID as labels print it, from its link order (least significant first).
std::string LabelUid(std::span<const std::uint8_t, 8> linkOrder);

// A --uid argument: 16 hex digits in label order. Throws UsageError for anything else.
qv::Reader::TagUid LinkUid(const std::string& text);

}  // namespace qvtool
