// SPDX-License-Identifier: MIT
// The work area in which one enumeration assembles its double-zero-terminated list of paths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

class ReaderList {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // Appends `path` (`length` characters) and its zero byte. A path that would leave no room for
  // the closing zero byte is refused, and the list is closed: later paths are refused too, so
  // the list is always a prefix of what the enumeration found.
  bool Append(const char* path, std::size_t length);
  // Whether a path of `length` characters would still be taken.
  bool Fits(std::size_t length) const;
  // Refuses every later path; for an entry that is too long even to be read.
  void Close() { closed_ = true; }

  // True once an entry was refused for want of room.
  bool IsClosed() const { return closed_; }
  bool IsEmpty() const { return length_ == 0; }
  // Bytes of the whole list, closing zero byte included; 0 when no path was appended.
  std::uint32_t Size() const;
  const char* Data() const { return area_; }

 private:
  char area_[kCapacity] = {};
  std::size_t length_ = 0;  // bytes of the appended paths with their zero bytes
  bool closed_ = false;
};

}  // namespace qv
