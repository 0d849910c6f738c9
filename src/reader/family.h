// SPDX-License-Identifier: MIT
// The two reader families and what tells them apart.
#pragma once

#include <cstdint>

namespace qv {

enum class Family { kQV7200, kQV8800 };

inline constexpr std::uint32_t kQV7200Tag = 0x8DF65EAD;
inline constexpr std::uint32_t kQV8800Tag = 0x8CF65EAE;

constexpr std::uint32_t TypeTagOf(Family family) {
  return family == Family::kQV7200 ? kQV7200Tag : kQV8800Tag;
}

// The six identity characters a reader of the family answers to command 0.
constexpr const char* IdentityOf(Family family) {
  return family == Family::kQV7200 ? "QV7200" : "QV8800";
}

}  // namespace qv
