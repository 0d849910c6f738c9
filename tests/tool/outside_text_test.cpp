// SPDX-License-Identifier: MIT
// Text from outside the tool: the UTF-8 check at the edges of well-formed sequences, the
// repair, the JSON fields that flag it, and what a terminal gets.
#include "outside_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qvtool {
namespace {

struct Utf8Case {
  std::string_view bytes;
  bool valid;
};

TEST(OutsideText, TellsWellFormedUtf8FromEverythingElse) {
  using namespace std::string_view_literals;
  const Utf8Case cases[] = {
      {""sv, true},
      {"ascii \x7F"sv, true},
      {"\xC2\x80 \xDF\xBF"sv, true},          // the ends of the two-byte range
      {"\xE0\xA0\x80 \xEF\xBF\xBF"sv, true},  // three bytes
      {"\xED\x9F\xBF \xEE\x80\x80"sv, true},  // either side of the surrogates
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"sv, true},
      {"\x80"sv, false},              // a continuation byte alone
      {"\xC0\xAF"sv, false},          // an overlong '/'
      {"\xC1\xBF"sv, false},          // overlong
      {"\xE0\x9F\xBF"sv, false},      // overlong three bytes
      {"\xED\xA0\x80"sv, false},      // a surrogate
      {"\xF0\x8F\xBF\xBF"sv, false},  // overlong four bytes
      {"\xF4\x90\x80\x80"sv, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80"sv, false},
      {"\xE2\x82"sv, false},  // cut short
      {"\xC3("sv, false},     // a lead byte without its continuation
      {"\xFF"sv, false},
  };
  for (const Utf8Case& c : cases)
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(OutsideText, RepairsEachBadByteAndFlagsTheField) {
  Json record;
  PutOutsideText(record, "uri", "a\xFF\xC0\xAFz\xE2\x82");
  EXPECT_EQ(record["uri"], "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(record["uri_utf8"], false);
  EXPECT_EQ(record["uri_hex"], "61 FF C0 AF 7A E2 82");
  Json good;
  PutOutsideText(good, "text",
                 "Gr\xC3\xBC"
                 "ezi");
  EXPECT_EQ(good, (Json{{"text",
                         "Gr\xC3\xBC"
                         "ezi"}}));
}

TEST(OutsideText, LeavesATerminalNothingToActOn) {
  EXPECT_EQ(ForTerminal("Gr\xC3\xBC"
                        "ezi \\\\.\\ttyUSB0"),
            "Gr\xC3\xBC"
            "ezi \\\\.\\ttyUSB0");
  EXPECT_EQ(ForTerminal("\x1B]0;x\x07\x1B[2J"), "\\x1B]0;x\\x07\\x1B[2J");
  EXPECT_EQ(ForTerminal(std::string_view("a\0b\n\x7F", 5)), "a\\x00b\\x0A\\x7F");
  EXPECT_EQ(ForTerminal("\xC2\x9B"
                        "31m \xC2\x85"),
            "\\x9B31m \\x85");  // C1 controls as UTF-8
  EXPECT_EQ(ForTerminal("\x9B"
                        "31m"),
            "\\x9B31m");  // and as a raw byte
  EXPECT_EQ(ForTerminal("\xE2\x80\xAE"
                        "exe \xE2\x80\x8B \xEF\xBB\xBF \xE2\x81\xA6"),
            "\\u{202E}exe \\u{200B} \\u{FEFF} \\u{2066}");
}

}  // namespace
}  // namespace qvtool
