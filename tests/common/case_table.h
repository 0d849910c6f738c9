// SPDX-License-Identifier: MIT
// The tables of cases in tests/common/cases, which the C++ and the Python tests both read: one
// case a line, words split by spaces, bytes in hex.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hex_bytes.h"

namespace qv::test {

// The lines of a table, comments and blank lines left out, split in words.
inline std::vector<std::vector<std::string>> ReadCases(const std::string& name) {
  std::ifstream file(std::string(QVLIB_CASES_DIR) + "/" + name);
  EXPECT_TRUE(file) << "cannot read the table " << name;
  std::vector<std::vector<std::string>> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string>& row = cases.emplace_back();
    for (std::string word; words >> word;) row.push_back(word);
  }
  EXPECT_FALSE(cases.empty()) << name;
  return cases;
}

}  // namespace qv::test
