// SPDX-License-Identifier: MIT
#include "apdu_script.h"

#include <fstream>
#include <iostream>
#include <utility>

#include "errors.h"
#include "hex.h"
#include "input_limits.h"

namespace qvtool {
namespace {

// The shortest command APDU (CLA INS P1 P2), and the longest: an extended-length case 4.
constexpr std::size_t kShortestCommand = 4;
// Header, three-byte extended Lc, data and two-byte Le: 65544 bytes, the limit ParseApduLine's
// message gives.
constexpr std::size_t kLongestCommand = 4 + 3 + 65535 + 2;

// Returns a view into the caller's text, so that text must outlive it. Stripping '\r' lets scripts
// with CRLF line ends parse.
std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Collects bytes in head_ until a '*', then in tail_. Separators may even split a byte's two
// digits, since `high` survives them.
std::optional<ResponsePattern> ResponsePattern::Parse(std::string_view text) {
  ResponsePattern pattern;
  pattern.text_ = Trimmed(text);
  std::vector<PatternByte>* part = &pattern.head_;
  int high = -2;  // the first digit of a byte being read (-1: '?'), or -2 between bytes
  bool groupStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == ':') {
      groupStart = true;
      continue;
    }
    // A 0x before a group of digits, as in ParseHex.
    if (std::exchange(groupStart, false) && HexPrefixLength(text.substr(i)) > 0) {
      ++i;
      continue;
    }
    if (c == '*') {
      // A second '*' is refused, as is one between the two digits of a byte.
      if (pattern.anyBytesBetween_ || high != -2) return std::nullopt;
      pattern.anyBytesBetween_ = true;
      part = &pattern.tail_;
      continue;
    }
    const int nibble = c == '?' ? -1 : HexDigitValue(c);
    if (c != '?' && nibble < 0) return std::nullopt;
    if (high == -2) {
      high = nibble;
      continue;
    }
    // A '?' clears its half of the mask and leaves zero in the value: "9?" gives value 0x90 with
    // mask 0xF0, which matches 0x90 to 0x9F.
    const std::uint8_t mask = (high < 0 ? 0x00 : 0xF0) | (nibble < 0 ? 0x00 : 0x0F);
    const int value = (high < 0 ? 0 : high << 4) | (nibble < 0 ? 0 : nibble);
    part->push_back({static_cast<std::uint8_t>(value), mask});
    high = -2;
  }
  // A digit left without its partner, as in "900", fails the whole pattern.
  if (high != -2 || pattern.text_.empty()) return std::nullopt;
  // Two bytes alone are the status word: the data before it may be anything.
  if (!pattern.anyBytesBetween_ && pattern.head_.size() == 2) {
    // "9000" thus becomes an empty head and a two-byte tail, while "9000*" keeps its head because
    // the '*' was written out.
    pattern.tail_ = std::move(pattern.head_);
    pattern.head_.clear();
    pattern.anyBytesBetween_ = true;
  }
  return pattern;
}

// `bytes` must be at least as long as `pattern`; Matches ensures this before both calls.
bool ResponsePattern::MatchAt(std::span<const PatternByte> pattern,
                              std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((bytes[i] & pattern[i].mask) != pattern[i].value) return false;
  }
  return true;
}

bool ResponsePattern::Matches(std::span<const std::uint8_t> response) const {
  if (!anyBytesBetween_) return response.size() == head_.size() && MatchAt(head_, response);
  // Head and tail may not overlap: "6F * 9000" needs three bytes or more, and 6F 90 00 matches
  // with nothing in between. The test also keeps first() and last() within the response.
  if (response.size() < head_.size() + tail_.size()) return false;
  return MatchAt(head_, response.first(head_.size())) &&
         MatchAt(tail_, response.last(tail_.size()));
}

std::optional<ApduStep> ParseApduLine(std::string_view line, std::string_view where) {
  line = Trimmed(line.substr(0, line.find('#')));
  if (line.empty()) return std::nullopt;
  if (line == "reset" || line == "RESET") return ApduStep{{}, std::nullopt, 0, true};
  const std::size_t equals = line.find('=');
  const std::string_view commandText = Trimmed(line.substr(0, equals));
  const std::string prefix = std::string(where) + ": ";
  const std::optional<std::vector<std::uint8_t>> command = ParseHex(commandText);
  if (!command) {
    throw UsageError(prefix + "\"" + std::string(commandText) +
                     "\" is not an APDU in hex: " + WhyNotHex(commandText) +
                     " (pairs of hex digits; spaces, colons and a 0x prefix allowed)");
  }
  if (command->size() < kShortestCommand || command->size() > kLongestCommand) {
    throw UsageError(prefix + "an APDU has 4 to 65544 bytes, not " +
                     std::to_string(command->size()));
  }
  ApduStep step{*command, std::nullopt, 0};
  if (equals != std::string_view::npos) {
    const std::string_view patternText = Trimmed(line.substr(equals + 1));
    step.expected = ResponsePattern::Parse(patternText);
    if (!step.expected) {
      throw UsageError(prefix + "\"" + std::string(patternText) +
                       "\" is not a response pattern: hex digits, '?' for any digit, at most "
                       "one '*' for any bytes (e.g. 9000, 90??, 6F * 9000)");
    }
    if (!step.expected->CanMatch()) {
      throw UsageError(prefix + "the pattern \"" + std::string(patternText) +
                       "\" is one byte, which no response matches: every response ends with "
                       "a two-byte status word (e.g. 9000, 90??, 6F * 9000)");
    }
  }
  return step;
}

std::vector<ApduStep> ReadApduScript(const std::string& path) {
  std::ifstream file;
  if (path != "-") {
    file.open(path);
    if (!file) throw UsageError("cannot read the APDU script " + path);
  }
  std::istream& in = path == "-" ? std::cin : file;
  std::vector<ApduStep> steps;
  const std::vector<std::string> lines =
      ReadBoundedLines(in, "the APDU script " + path, kScriptLineLimit, kScriptLimit);
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    if (std::optional<ApduStep> step =
            ParseApduLine(lines[number - 1], path + " line " + std::to_string(number))) {
      step->line = number;
      steps.push_back(std::move(*step));
    }
  }
  return steps;
}

}  // namespace qvtool
