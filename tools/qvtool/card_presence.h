// SPDX-License-Identifier: MIT
// Card-presence notifications handed from the library's scan thread to the main thread. The
// callback only queues them; printing and every further library call happen on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "qvlib.h"

namespace qvtool {

struct CardPresence {
  void* reader;
  std::uint32_t value;
  std::chrono::steady_clock::time_point when;
};

// The callback to give QV7200_ScanCard / QV8800_ScanCard: queues each notification.
void QVAPI QueueCardPresence(void* reader, std::uint32_t value);

// The oldest queued notification, waiting for one until `deadline`.
std::optional<CardPresence> NextCardPresence(std::chrono::steady_clock::time_point deadline);

// Drops every queued notification.
void ClearCardPresence();

}  // namespace qvtool
