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

std::optional<Transmission> FaultInjector::apply(std::vector<Bytes> frames) {
  const FaultKind kind =
      std::exchange(kind_, kind_ == FaultKind::kSilent ? kind_ : FaultKind::kNone);
  Transmission out{std::move(frames), {}, false};
  switch (kind) {
    case FaultKind::kNone:
      break;
    case FaultKind::kDrop:
    case FaultKind::kSilent:
      return std::nullopt;
    case FaultKind::kTruncate:
      truncate(out.frames);
      break;
    case FaultKind::kDelay:
      out.delay = delay_;
      break;
    case FaultKind::kGarbage:
      scramble(out.frames);
      break;
    case FaultKind::kHangup:
      out.frames.clear();
      out.hangup = true;
      break;
  }
  return out;
}

// Keeps the first half of the reply's bytes (at least one), as if the line failed mid-reply.
void FaultInjector::truncate(std::vector<Bytes>& frames) const {
  std::size_t total = 0;
  for (const Bytes& frame : frames) total += frame.size();
  std::size_t keep = std::max<std::size_t>(1, total / 2);
  std::vector<Bytes> kept;
  for (Bytes& frame : frames) {
    if (keep == 0) break;
    if (frame.size() > keep) frame.resize(keep);
    keep -= frame.size();
    kept.push_back(std::move(frame));
  }
  frames = std::move(kept);
}

// Replaces every byte by noise; each byte is flipped in at least one bit, so nothing of the
// real reply survives by chance.
void FaultInjector::scramble(std::vector<Bytes>& frames) {
  for (Bytes& frame : frames) {
    for (std::uint8_t& b : frame) {
      noise_ ^= noise_ << 13;
      noise_ ^= noise_ >> 17;
      noise_ ^= noise_ << 5;
      b = static_cast<std::uint8_t>(b ^ (noise_ | 1u));
    }
  }
}

}  // namespace qvemu
