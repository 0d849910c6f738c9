// SPDX-License-Identifier: MIT
#include "discovery/reader_list.h"

#include <cstring>

namespace qv {

bool ReaderList::Fits(std::size_t length) const {
  // The path, its zero byte and the list's closing zero byte must all fit in the area; the
  // room left (kCapacity - length_) is never below 1, the closing zero byte.
  return !closed_ && length < kCapacity - length_ - 1;
}

bool ReaderList::Append(const char* path, std::size_t length) {
  if (!Fits(length)) {
    closed_ = true;
    return false;
  }
  std::memcpy(area_ + length_, path, length);
  length_ += length + 1;  // the zero bytes are already there: the area starts cleared
  return true;
}

std::uint32_t ReaderList::Size() const {
  return length_ == 0 ? 0 : static_cast<std::uint32_t>(length_ + 1);
}

}  // namespace qv
