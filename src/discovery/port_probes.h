// SPDX-License-Identifier: MIT
// Probing serial ports for a reader of one family, several ports at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/registry.h"
#include "reader/family.h"

namespace qv {

// Each probe holds a reader slot while it runs, so more probes at once than there are slots
// would only wait for one another.
inline constexpr std::size_t kPortsProbedAtOnce = ReaderRegistry::kSlots;

// One port to probe and what its probe found.
struct PortProbe {
  const char* path = nullptr;  // "\\.\NAME", zero-terminated
  bool answered = false;
  std::uint32_t openError = 0;  // the last-error code the failed open left, 0 when it answered
};

// Probes `count` ports (at most kPortsProbedAtOnce) at once, each by a full open and close of
// `family`, and returns when every probe has ended. A port whose probe found no free reader slot
// (the other probes held them) is probed again alone afterwards, so the outcome of each port is the
// one a probe of it alone gives.
void ProbePorts(Family family, PortProbe* probes, std::size_t count);

}  // namespace qv
