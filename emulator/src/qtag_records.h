// SPDX-License-Identifier: MIT
// The reply records of the 2.4 GHz tag queries (layouts in docs/emulator.md).
#pragma once

#include <cstdint>
#include <vector>

#include "bytes.h"
#include "field.h"

namespace qvemu {

inline constexpr unsigned kQtagBandCount = 16;

// Per tag: id (4), signal (1), data length (1), the band's data.
Bytes singleBandRecords(const std::vector<const FieldObject*>& tags, std::uint8_t band);
// Per tag: id (4), signal (1), band count (1), then per band: band (1), length (1), data.
Bytes fullBandRecords(const std::vector<const FieldObject*>& tags);
// Tag count (1), then per tag: id (4), signal (1), mask of the bands holding data (2, LE).
Bytes scanResultRecords(const std::vector<const FieldObject*>& tags);

}  // namespace qvemu
