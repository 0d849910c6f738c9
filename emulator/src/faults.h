// SPDX-License-Identifier: MIT
// Faults injected on the wire: what happens to the next reply (or to all, while silent).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "bytes.h"
#include "frame_codec.h"
#include "qvemu/emulator.h"

namespace qvemu {

const char* faultName(FaultKind kind);
std::optional<FaultKind> faultFromName(const std::string& name);

// One reply as it leaves the reader: its frames after any fault, when, and what follows it.
struct Transmission {
  FrameBuffer frames;
  std::chrono::milliseconds delay{0};
  bool hangup = false;  // the link goes down instead of carrying the reply
};

class FaultInjector {
 public:
  // Arms a fault; every kind but kSilent applies to one reply only, kNone clears.
  void arm(FaultKind kind, std::chrono::milliseconds delay = {});
  FaultKind armed() const { return kind_; }
  // While silent the reader neither acts on requests nor answers them.
  bool silent() const { return kind_ == FaultKind::kSilent; }

  // Turns the transmission's frames, in place, into what goes on the wire; false when nothing is
  // sent.
  bool apply(Transmission& transmission);

 private:
  static void truncate(FrameBuffer& frames);
  void scramble(FrameBuffer& frames);

  FaultKind kind_ = FaultKind::kNone;
  std::chrono::milliseconds delay_{0};
  std::uint32_t noise_ = 0x2545F491u;  // xorshift state of the garbage bytes
};

}  // namespace qvemu
