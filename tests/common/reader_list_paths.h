// SPDX-License-Identifier: MIT
// Reading the double-zero-terminated reader lists of the list exports in tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qvlib.h"

namespace qvtest {

using Paths = std::vector<std::string>;
using ListExport = std::uint32_t(QVAPI*)(void*, std::uint32_t*);

// The paths of a list of `size` bytes; fails the test if the list is not closed by its second
// zero byte exactly at its end.
inline Paths Split(const char* list, std::uint32_t size) {
  Paths paths;
  std::uint32_t at = 0;
  while (at < size && list[at] != '\0') {
    paths.emplace_back(list + at);
    at += static_cast<std::uint32_t>(paths.back().size()) + 1;
  }
  EXPECT_EQ(at + 1, size) << "the list does not end where its size says";
  return paths;
}

// The list the export allocates (a zero size), as paths; the block is released again.
inline Paths ListByAllocation(ListExport list = QV7200_ListReaders) {
  char* block = nullptr;
  std::uint32_t size = 0;
  if (list(&block, &size) != 1) return {};
  Paths paths = Split(block, size);
  QV7200_FreeMemory(block);
  return paths;
}

}  // namespace qvtest
