#include "hex.h"

#include <algorithm>

#include "errors.h"

namespace qvtool {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

std::string HexWith(std::span<const std::uint8_t> bytes, std::string_view separator) {
  std::string text;
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::uint8_t byte : bytes) {
    if (!text.empty()) text += separator;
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
  if (!printable || bytes.empty()) return {};
  return std::string(bytes.begin(), bytes.end());
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ':') continue;
    const int value = HexDigitValue(c);
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return bytes;
}

std::vector<std::uint8_t> ParseHexArgument(std::string_view text, std::string_view what) {
  if (std::optional<std::vector<std::uint8_t>> bytes = ParseHex(text)) return *bytes;
  throw UsageError(std::string(what) + " \"" + std::string(text) +
                   "\" is not hex: give pairs of hex digits, spaces and colons allowed");
}

}  // namespace qvtool
