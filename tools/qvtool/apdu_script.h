// SPDX-License-Identifier: MIT
// APDUs as qvtool apdu takes them: one a line, with an optional expectation of the response.
//
//   # comment                        (a '#' starts a comment anywhere on a line)
//   00A4000C023F00 = 9000            the status word must be 90 00
//   00 84 00 00 08 = 90??            '?' matches any hex digit
//   00B0000004 = DEADBEEF 9000       a pattern longer than two bytes is the whole response
//   00B2010C00 = 70 * 9000           '*' matches any number of bytes (once in a pattern)
//   00A4040007A0000000031010         no expectation: any response is accepted
//   reset                            the field off and on, the card connected again
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

// A pattern for a response APDU: bytes with wildcard hex digits, and at most one '*'.
class ResponsePattern {
 public:
  // nullopt when `text` is not a pattern.
  static std::optional<ResponsePattern> Parse(std::string_view text);

  bool Matches(std::span<const std::uint8_t> response) const;
  // False for a pattern that no response can match: one byte without '*' (every response ends
  // with a two-byte status word).
  bool CanMatch() const { return anyBytesBetween_ || head_.size() >= 2; }
  // The pattern as written: "90??", "70 * 9000".
  const std::string& text() const { return text_; }

 private:
  // A byte to compare under a mask: 0xFF compares both digits, 0x0F the low one only, ...
  struct PatternByte {
    std::uint8_t value;
    std::uint8_t mask;
  };
  static bool MatchAt(std::span<const PatternByte> pattern, std::span<const std::uint8_t> bytes);

  std::vector<PatternByte> head_;  // before '*', or the whole pattern without one
  std::vector<PatternByte> tail_;  // after '*'
  bool anyBytesBetween_ = false;
  std::string text_;
};

// One APDU to send and what its response must match.
struct ApduStep {
  std::vector<std::uint8_t> command;
  std::optional<ResponsePattern> expected;
  std::size_t line = 0;  // its line in a script, 0 for one from the command line
  bool reset = false;    // a field reset and reconnection, no command
};

// Parses one line; nullopt for a line with only a comment or blanks. Throws UsageError, its
// message starting with `where`, for a line that is neither.
std::optional<ApduStep> ParseApduLine(std::string_view line, std::string_view where);

// The steps of a script file ("-": standard input). Throws UsageError naming the file and line.
std::vector<ApduStep> ReadApduScript(const std::string& path);

}  // namespace qvtool
