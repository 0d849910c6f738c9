// SPDX-License-Identifier: MIT
// A platform backend for benchmarks only: one in-memory device that answers from a prepared
// buffer and events that are plain flags, so that what a benchmark times is the library alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::bench {

// The bytes the device gives back, cut into the chunks that one USB read returns at most (a
// serial read takes its bytes across chunks). Every purge or flush starts the replies again.
struct PreparedReplies {
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::size_t kMostChunks = 16;
  std::uint8_t bytes[kCapacity] = {};
  std::size_t chunkEnd[kMostChunks] = {};  // end offset of each chunk in `bytes`
  std::size_t chunks = 0;

  // Appends one reply frame; on USB its bytes go in chunks of 64.
  void AddFrame(std::uint8_t status, std::size_t dataBytes, bool usb);
};

void SetReplies(const PreparedReplies& replies);

}  // namespace qv::bench
