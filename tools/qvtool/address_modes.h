// The address modes of the ISO 15693 calls: every tag in the field, the selected tag, or the tag
// with the given UID.
#pragma once

#include <cstdint>

namespace qvtool {

inline constexpr std::uint32_t kNonAddressed = 0;
inline constexpr std::uint32_t kSelected = 1;
inline constexpr std::uint32_t kAddressed = 2;

}  // namespace qvtool
