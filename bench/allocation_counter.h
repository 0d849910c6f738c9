// SPDX-License-Identifier: MIT
// Counts the heap allocations of the whole process: linking allocation_counter.cpp replaces the
// global operator new with one that counts.
#pragma once

#include <cstdint>

namespace qv::bench {

std::uint64_t Allocations();

}  // namespace qv::bench
