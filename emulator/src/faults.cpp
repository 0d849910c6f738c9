// SPDX-License-Identifier: MIT
#include "faults.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qvemu {

namespace {

constexpr std::array<std::pair<FaultKind, const char*>, 7> kNames{{
    {FaultKind::kNone, "clear"},
    {FaultKind::kDrop, "drop"},
    {FaultKind::kTruncate, "truncate"},
    {FaultKind::kDelay, "delay"},
    {FaultKind::kGarbage, "garbage"},
    {FaultKind::kSilent, "silent"},
    {FaultKind::kHangup, "hangup"},
}};

}  // namespace

const char* faultName(FaultKind kind) {
  for (const auto& [k, name] : kNames)
    if (k == kind) return name;
  return "?";
}

std::optional<FaultKind> faultFromName(const std::string& name) {
  for (const auto& [k, n] : kNames)
    if (name == n) return k;
  if (name == "none") return FaultKind::kNone;
  return std::nullopt;
}

void FaultInjector::arm(FaultKind kind, std::chrono::milliseconds delay) {
  kind_ = kind;
  delay_ = delay;
}

bool FaultInjector::apply(Transmission& transmission) {
  const FaultKind kind =
      std::exchange(kind_, kind_ == FaultKind::kSilent ? kind_ : FaultKind::kNone);
  transmission.delay = {};
  transmission.hangup = false;
  switch (kind) {
    case FaultKind::kNone:
      break;
    case FaultKind::kDrop:
    case FaultKind::kSilent:
      return false;
    case FaultKind::kTruncate:
      truncate(transmission.frames);
      break;
    case FaultKind::kDelay:
      transmission.delay = delay_;
      break;
    case FaultKind::kGarbage:
      scramble(transmission.frames);
      break;
    case FaultKind::kHangup:
      transmission.frames.clear();
      transmission.hangup = true;
      break;
  }
  return true;
}

// Keeps the first half of the reply's bytes (at least one), as if the line failed mid-reply.
void FaultInjector::truncate(FrameBuffer& frames) {
  const std::size_t keep = std::max<std::size_t>(1, frames.bytes.size() / 2);
  frames.bytes.resize(std::min(keep, frames.bytes.size()));
  // The frame the cut falls in ends at the cut; the frames after it are gone.
  const auto cut = std::find_if(frames.ends.begin(), frames.ends.end(),
                                [&](std::size_t end) { return end >= frames.bytes.size(); });
  if (cut != frames.ends.end()) {
    *cut = frames.bytes.size();
    frames.ends.erase(cut + 1, frames.ends.end());
  }
}

// Replaces every byte by noise; each byte is flipped in at least one bit, so nothing of the
// real reply survives by chance.
void FaultInjector::scramble(FrameBuffer& frames) {
  for (std::uint8_t& b : frames.bytes) {
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 17;
    noise_ ^= noise_ << 5;
    b = static_cast<std::uint8_t>(b ^ (noise_ | 1u));
  }
}

}  // namespace qvemu
