// SPDX-License-Identifier: MIT
// The one reading of an ISO 15693 system information, against the table that the Python
// package's reading is checked against too.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qviso15693.hpp"

namespace {

struct Case {
  std::string line;
  std::vector<std::uint8_t> answer;
  bool cut = false;
  std::optional<unsigned> dsfid, afi, blocks, blockSize, icReference;
};

std::optional<unsigned> FieldOf(const std::string& word) {
  if (word == "-") return std::nullopt;
  return static_cast<unsigned>(std::stoul(word));
}

std::vector<Case> ReadCases() {
  std::ifstream file(std::string(QVLIB_CASES_DIR) + "/system_information.txt");
  std::vector<Case> cases;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    Case c;
    c.line = line;
    const std::size_t bar = line.find('|');
    std::istringstream answer(line.substr(0, bar));
    for (std::string byte; answer >> byte;)
      c.answer.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    std::istringstream fields(line.substr(bar + 1));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    c.cut = words == std::vector<std::string>{"cut"};
    if (!c.cut) {
      EXPECT_EQ(words.size(), 5u) << line;
      words.resize(5, "-");
      c.dsfid = FieldOf(words[0]);
      c.afi = FieldOf(words[1]);
      c.blocks = FieldOf(words[2]);
      c.blockSize = FieldOf(words[3]);
      c.icReference = FieldOf(words[4]);
    }
    cases.push_back(c);
  }
  return cases;
}

template <typename T>
std::optional<unsigned> Widened(const std::optional<T>& field) {
  if (!field) return std::nullopt;
  return static_cast<unsigned>(*field);
}

TEST(SystemInformation, reads_the_fields_its_flags_announce_and_refuses_a_cut_answer) {
  const std::vector<Case> cases = ReadCases();
  ASSERT_GE(cases.size(), 10u) << "the table of cases was not found";
  for (const Case& c : cases) {
    // A copy the exact size of the answer: a read past its end shows under ASan.
    const std::vector<std::uint8_t> exact(c.answer);
    const auto info = qv::iso15693::ParseSystemInformation(exact);
    if (c.cut) {
      EXPECT_FALSE(info) << c.line;
      continue;
    }
    ASSERT_TRUE(info) << c.line;
    EXPECT_EQ(info->flags, c.answer[0]) << c.line;
    EXPECT_TRUE(std::equal(info->uid.begin(), info->uid.end(), c.answer.begin() + 1)) << c.line;
    EXPECT_EQ(Widened(info->dsfid), c.dsfid) << c.line;
    EXPECT_EQ(Widened(info->afi), c.afi) << c.line;
    EXPECT_EQ(info->blockCount, c.blocks) << c.line;
    EXPECT_EQ(info->blockSize, c.blockSize) << c.line;
    EXPECT_EQ(Widened(info->icReference), c.icReference) << c.line;
  }
}

TEST(SystemInformation, every_prefix_of_a_whole_answer_is_refused_without_a_read_past_it) {
  const std::vector<std::uint8_t> whole{0x0F, 0x78, 0x56, 0x34, 0x12, 0x00, 0x01,
                                        0x04, 0xE0, 0x07, 0x42, 0x1B, 0x03, 0x09};
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + length);
    EXPECT_FALSE(qv::iso15693::ParseSystemInformation(prefix)) << length << " bytes";
  }
  EXPECT_TRUE(qv::iso15693::ParseSystemInformation(whole));
}

}  // namespace
