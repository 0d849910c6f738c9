// SPDX-License-Identifier: MIT
// How much qvtool reads of the files it is given: each bound is what its command can use, so a
// file past it (or a stream without end, such as /dev/zero) is a usage error, never a memory
// hog. The man page and docs/qvtool.md give the same figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvtool {

// apdu --script: a line holds the longest APDU (65544 bytes) in hex even with a separator and a
// 0x before every byte, and a pattern for its response; a script holds some ninety thousand
// short APDUs.
inline constexpr std::size_t kScriptLineLimit = 512 * 1024;
inline constexpr std::size_t kScriptLimit = 1024 * 1024;
// mifare -K: a key file holds a key of 12 hex digits a line, with comments; some ten thousand
// keys are more than any dictionary of default keys.
inline constexpr std::size_t kKeyFileLineLimit = 4096;
inline constexpr std::size_t kKeyFileLimit = 1024 * 1024;
// mifare restore: the largest raw image, a 4K card's 256 blocks of 16 bytes.
inline constexpr std::size_t kImageFileLimit = 4096;
// ndef write --mime: the content of a record in a message, which a message TLV's two length
// bytes bound to 65535 bytes.
inline constexpr std::size_t kNdefContentLimit = 65535;

// profile: an answer to a prompt is empty, "s", or a word more; a line past this is no answer.
inline constexpr std::size_t kPromptAnswerLimit = 256;

// The whole of the file at `path`, of at most `limit` bytes. Throws UsageError when it cannot be
// read or is longer, naming `what` it is ("the image file").
std::vector<std::uint8_t> ReadBoundedFile(const std::string& path, std::size_t limit,
                                          std::string_view what);

// The lines of `in`, each without its end of line. Throws UsageError naming `where` as soon as a
// line passes `lineLimit` bytes or the whole passes `limit`.
std::vector<std::string> ReadBoundedLines(std::istream& in, std::string_view where,
                                          std::size_t lineLimit, std::size_t limit);

// One line of `in`, without its end of line; nullopt at the end of input. Throws UsageError
// naming `where` as soon as the line passes `lineLimit` bytes.
std::optional<std::string> ReadBoundedLine(std::istream& in, std::string_view where,
                                           std::size_t lineLimit);

}  // namespace qvtool
