// SPDX-License-Identifier: MIT
#include "outside_text.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>

#include "hex.h"

namespace qvtool {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

struct DecodedCharacter {
  char32_t value;
  std::size_t length;  // bytes of its UTF-8 form
};

// The character that starts `bytes`, or nullopt where they do not start with a well-formed UTF-8
// sequence (the ranges of each lead byte as Unicode's table of well-formed sequences gives them).
std::optional<DecodedCharacter> DecodeFirst(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return DecodedCharacter{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return std::nullopt;
    value = value << 6 | (next & 0x3F);
  }
  return DecodedCharacter{value, length};
}

// Characters a terminal acts on, or that hide or reorder the text around them.
bool Unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

std::string ByteEscape(std::uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  return text;
}

std::string CharacterEscape(char32_t c) {
  if (c < 0x100) return ByteEscape(static_cast<std::uint8_t>(c));
  char text[16];
  std::snprintf(text, sizeof text, "\\u{%04X}", static_cast<unsigned>(c));
  return text;
}

// Calls `character(text, value)` for each well-formed character of `bytes` and `stray(byte)` for
// each byte that starts no well-formed sequence.
template <typename Character, typename Stray>
void ForEachCharacter(std::string_view bytes, Character&& character, Stray&& stray) {
  while (!bytes.empty()) {
    if (const std::optional<DecodedCharacter> decoded = DecodeFirst(bytes)) {
      character(bytes.substr(0, decoded->length), decoded->value);
      bytes.remove_prefix(decoded->length);
    } else {
      stray(static_cast<std::uint8_t>(bytes.front()));
      bytes.remove_prefix(1);
    }
  }
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  bool valid = true;
  ForEachCharacter(
      bytes, [](std::string_view, char32_t) {}, [&](std::uint8_t) { valid = false; });
  return valid;
}

std::string RepairedUtf8(std::string_view bytes) {
  std::string text;
  ForEachCharacter(
      bytes, [&](std::string_view character, char32_t) { text += character; },
      [&](std::uint8_t) { text += kReplacementCharacter; });
  return text;
}

void PutOutsideText(Json& record, const std::string& key, std::string_view bytes) {
  if (IsValidUtf8(bytes)) {
    record[key] = std::string(bytes);
    return;
  }
  record[key] = RepairedUtf8(bytes);
  record[key + "_utf8"] = false;
  record[key + "_hex"] =
      ToHex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string ForTerminal(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  ForEachCharacter(
      text,
      [&](std::string_view character, char32_t value) {
        if (Unprintable(value)) {
          shown += CharacterEscape(value);
        } else {
          shown += character;
        }
      },
      [&](std::uint8_t byte) { shown += ByteEscape(byte); });
  return shown;
}

}  // namespace qvtool
