// SPDX-License-Identifier: MIT
// The list operation shared by both families' list exports.
#pragma once

#include <cstdint>

#include "reader/family.h"

namespace qv {

// Enumerates the readers and delivers the list as the value behind `size` asks: 0, a new block
// whose address goes to *(char**)list; n > 0, a caller buffer of n bytes. Returns the export's
// result, 1 or 0. Never sets the last-error code itself.
std::uint32_t ListReaders(Family family, void* list, std::uint32_t* size);

}  // namespace qv
