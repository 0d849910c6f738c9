// SPDX-License-Identifier: MIT
#include "hex.h"

#include <algorithm>

#include "errors.h"

namespace qvtool {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

std::string HexWith(std::span<const std::uint8_t> bytes, std::string_view separator) {
  std::string text;
  // This counts one separator too many, which only costs spare capacity: three bytes with " "
  // reserve 9 characters and use 8.
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::uint8_t byte : bytes) {
    // The separator goes before every byte but the first, so none trails at the end.
    if (!text.empty()) text += separator;
    // The high half comes first: 0xA4 gives index 10, 'A', then index 4, '4'.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace

std::string ToHex(std::span<const std::uint8_t> bytes) {
  return HexWith(bytes, " ");
}

std::string ToCompactHex(std::span<const std::uint8_t> bytes) {
  return HexWith(bytes, "");
}

std::string PrintableText(std::span<const std::uint8_t> bytes) {
  const bool printable = std::all_of(bytes.begin(), bytes.end(),
                                     [](std::uint8_t byte) { return byte >= 0x20 && byte < 0x7F; });
  // all_of is true for an empty range, so emptiness is tested as well. Callers get the same empty
  // string for no bytes and for unprintable ones.
  if (!printable || bytes.empty()) return {};
  return std::string(bytes.begin(), bytes.end());
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::size_t HexPrefixLength(std::string_view text) {
  // Something must follow the prefix, so a bare "0x" gives 0 and its 'x' is then refused as a
  // digit. What follows is not checked here: "0xZZ" still gives 2.
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
}

namespace {

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == ':';
}

// Walks `text` as ParseHex reads it, handing each digit's value to `digit`; returns the offset
// of the first character that is neither a digit nor allowed between digits, or npos.
template <typename Digit>
std::size_t WalkHex(std::string_view text, Digit digit) {
  // True at the start and after each separator, the only places where a 0x is skipped: "00 0xA4"
  // is accepted, while "000xA4" stops at the 'x'.
  bool groupStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsSeparator(text[i])) {
      groupStart = true;
      continue;
    }
    if (groupStart) i += HexPrefixLength(text.substr(i));
    groupStart = false;
    const int value = i < text.size() ? HexDigitValue(text[i]) : -1;
    // The offset counts any prefix already skipped, so "0xZ1" returns 2, the position of the 'Z'.
    if (value < 0) return i;
    digit(value);
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // The first digit of a pair waits here, with -1 meaning none. Separators do not reset it, so "0
  // 0:A4" still gives the bytes 00 A4.
  int high = -1;
  const std::size_t bad = WalkHex(text, [&](int value) {
    if (high < 0) {
      high = value;
    } else {
      // For "A4", high is 10 and value is 4, so 10 << 4 | 4 is 0xA4.
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  });
  // Bytes gathered before a bad character are dropped, and a digit still waiting means an odd
  // count. Text with no digits at all passes and gives an empty vector.
  if (bad != std::string_view::npos || high >= 0) return std::nullopt;
  return bytes;
}

std::string WhyNotHex(std::string_view text) {
  std::size_t digits = 0;
  // Using the same walk as ParseHex keeps the explanation in step with the refusal. A bad
  // character is reported ahead of an odd count, as the count then covers only the digits before
  // it.
  const std::size_t bad = WalkHex(text, [&](int) { ++digits; });
  if (bad != std::string_view::npos) {
    // Offsets start at 0 but people count from 1: in "00A4O" the 'O' is at offset 4 and is
    // reported as character 5.
    return "'" + std::string(1, text[bad]) + "' (character " + std::to_string(bad + 1) +
           ") is not a hex digit";
  }
  if (digits % 2 != 0) return "it has an odd number of hex digits (" + std::to_string(digits) + ")";
  return {};
}

std::vector<std::uint8_t> ParseHexArgument(std::string_view text, std::string_view what) {
  // An empty argument is valid hex and returns no bytes rather than throwing, so a caller that
  // needs data must check the size.
  if (std::optional<std::vector<std::uint8_t>> bytes = ParseHex(text)) return *bytes;
  throw UsageError(std::string(what) + " \"" + std::string(text) + "\" is not hex: " +
                   WhyNotHex(text) + " (give pairs of hex digits; spaces, colons and 0x allowed)");
}

}  // namespace qvtool
