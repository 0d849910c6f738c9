// SPDX-License-Identifier: MIT
#include "bytes.h"

#include <stdexcept>

namespace qvemu {

namespace {

// Converts between bytes and hex text, appends integers low byte first and hashes byte runs.
// parseHex takes its digit values from here, where -1 marks a character that is no hex digit;
// appendLe32 is built on appendLe16.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Bytes parseHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') continue;
    const int digit = hexDigit(c);
    if (digit < 0) throw std::invalid_argument("not a hex digit: '" + std::string(1, c) + "'");
    // A negative high means that no digit waits for its partner. Separators leave it alone, so
    // they may even split a pair: "1 2" gives the one byte 0x12.
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string toHex(std::span<const std::uint8_t> bytes, bool spaced) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (spaced && !out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

void appendLe16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void appendLe32(Bytes& out, std::uint32_t value) {
  // The low half goes first, so 0x11223344 is stored as 44 33 22 11.
  appendLe16(out, static_cast<std::uint16_t>(value));
  appendLe16(out, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 0x811C9DC5u;
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x01000193u;
  }
  return hash;
}

}  // namespace qvemu
