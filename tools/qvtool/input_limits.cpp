// SPDX-License-Identifier: MIT
#include "input_limits.h"

#include <cstdint>
#include <fstream>

#include "errors.h"

namespace qvtool {

std::vector<std::uint8_t> ReadBoundedFile(const std::string& path, std::size_t limit,
                                          std::string_view what) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("cannot read " + std::string(what) + " " + path);
  // One byte past the limit tells a file at the limit from a longer one.
  std::vector<std::uint8_t> bytes(limit + 1);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) throw UsageError("cannot read " + std::string(what) + " " + path);
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() > limit) {
    throw UsageError(std::string(what) + " " + path + " is longer than " + std::to_string(limit) +
                     " bytes, the most qvtool reads of it");
  }
  return bytes;
}

std::vector<std::string> ReadBoundedLines(std::istream& in, std::string_view where,
                                          std::size_t lineLimit, std::size_t limit) {
  std::streambuf& source = *in.rdbuf();
  std::vector<std::string> lines;
  std::string text;
  std::size_t total = 0;
  for (int c = source.sbumpc(); c != std::char_traits<char>::eof(); c = source.sbumpc()) {
    if (++total > limit) {
      throw UsageError(std::string(where) + " is longer than " + std::to_string(limit) +
                       " bytes, the most qvtool reads of it");
    }
    if (c == '\n') {
      lines.push_back(std::move(text));
      text.clear();
      continue;
    }
    if (text.size() == lineLimit) {
      throw UsageError(std::string(where) + " line " + std::to_string(lines.size() + 1) +
                       " is longer than " + std::to_string(lineLimit) +
                       " bytes, the most qvtool reads of a line");
    }
    text += static_cast<char>(c);
  }
  if (!text.empty()) lines.push_back(std::move(text));
  return lines;
}

std::optional<std::string> ReadBoundedLine(std::istream& in, std::string_view where,
                                           std::size_t lineLimit) {
  std::streambuf& source = *in.rdbuf();
  std::string text;
  int c = source.sbumpc();
  if (c == std::char_traits<char>::eof()) return std::nullopt;
  for (; c != std::char_traits<char>::eof() && c != '\n'; c = source.sbumpc()) {
    if (text.size() == lineLimit) {
      throw UsageError(std::string(where) + " is longer than " + std::to_string(lineLimit) +
                       " bytes, the most qvtool reads of a line");
    }
    text += static_cast<char>(c);
  }
  return text;
}

}  // namespace qvtool
