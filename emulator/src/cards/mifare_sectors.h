// SPDX-License-Identifier: MIT
// The sector layout of Mifare Classic memory: sectors 0 to 31 of 4 blocks (all of a 1K card's
// 16), then, on a 4K card, sectors 32 to 39 of 16 blocks from block 128. The last block of each
// sector is its trailer.
#pragma once

#include <cstddef>

namespace qvemu::mifare {

inline constexpr std::size_t kBlockBytes = 16;
inline constexpr std::size_t k1kBytes = 1024;
inline constexpr std::size_t k4kBytes = 4096;
inline constexpr unsigned kSmallSectorBlocks = 4;
inline constexpr unsigned kLargeSectorBlocks = 16;
inline constexpr unsigned kSmallSectors = 32;
inline constexpr unsigned kFirstLargeSectorBlock = kSmallSectors * kSmallSectorBlocks;

// The sectors of a card of `memoryBytes` (1K or 4K).
constexpr unsigned sectorCount(std::size_t memoryBytes) {
  return memoryBytes == k4kBytes ? 40 : 16;
}

constexpr unsigned sectorOf(unsigned block) {
  return block < kFirstLargeSectorBlock
             ? block / kSmallSectorBlocks
             : kSmallSectors + (block - kFirstLargeSectorBlock) / kLargeSectorBlocks;
}

constexpr unsigned blocksIn(unsigned sector) {
  return sector < kSmallSectors ? kSmallSectorBlocks : kLargeSectorBlocks;
}

constexpr unsigned firstBlockOf(unsigned sector) {
  return sector < kSmallSectors
             ? sector * kSmallSectorBlocks
             : kFirstLargeSectorBlock + (sector - kSmallSectors) * kLargeSectorBlocks;
}

constexpr unsigned trailerOf(unsigned sector) {
  return firstBlockOf(sector) + blocksIn(sector) - 1;
}

}  // namespace qvemu::mifare
