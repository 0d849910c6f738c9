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

namespace qv::test {

// The bytes a hex word spells; "-" (no bytes) gives none.
inline std::vector<std::uint8_t> FromHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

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
