// SPDX-License-Identifier: MIT
// The address modes of the ISO 15693 calls: every tag in the field, the selected tag, or the tag
// with the given UID.
#pragma once

#include <cstdint>

#include "qvlib.h"

namespace qvtool {

inline constexpr std::uint32_t kNonAddressed = QV_ISO15693_NON_ADDRESSED;
inline constexpr std::uint32_t kSelected = QV_ISO15693_SELECTED;
inline constexpr std::uint32_t kAddressed = QV_ISO15693_ADDRESSED;

}  // namespace qvtool
