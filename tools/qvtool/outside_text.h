// SPDX-License-Identifier: MIT
// Text that came from outside the tool (a tag's records, a reader's model, a card's bytes, a
// script's lines) made safe to show: for JSON, valid UTF-8 whatever the bytes were, the bytes
// kept in hex when they were not; for a terminal, no character that a terminal acts on rather
// than shows.
#pragma once

#include <string>
#include <string_view>

#include "output.h"

namespace qvtool {

// Whether `bytes` are well-formed UTF-8: no stray continuation byte, overlong form, surrogate
// or code point past U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

// `bytes` as UTF-8: each byte of an ill-formed sequence replaced by U+FFFD.
std::string RepairedUtf8(std::string_view bytes);

// Sets `record[key]` to `bytes` as text. Bytes that are not valid UTF-8 are given repaired
// (RepairedUtf8), and `key`_utf8 false with `key`_hex the bytes as they came say so.
void PutOutsideText(Json& record, const std::string& key, std::string_view bytes);

// `text` for a terminal: printable characters as they are; control characters (C0, DEL, C1),
// the invisible characters that reorder or hide text (bidirectional controls, zero-width
// characters, line and paragraph separators) and bytes that are not UTF-8 as escapes
// ("\x1B", "\u{202E}"). A backslash stays as it is (device paths are full of them), so an escape
// may look like text that spells one; it never acts on the terminal.
std::string ForTerminal(std::string_view text);

}  // namespace qvtool
