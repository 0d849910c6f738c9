// SPDX-License-Identifier: MIT
#include "discovery/list_readers.h"

#include <cstring>

#include "discovery/enumerate.h"
#include "platform/platform.h"

namespace qv {
namespace {

// *size 0: the caller asked for a block of the library's heap holding the whole list.
std::uint32_t DeliverInNewBlock(const ReaderList& readers, char** destination,
                                std::uint32_t* size) {
  const std::uint32_t listSize = readers.Size();
  void* block = platform::HeapAlloc(listSize);
  // No block: nothing is stored and *size stays 0, since a non-zero size would invite the
  // caller to try again with its pointer variable taken for a buffer of that size.
  if (block == nullptr) return 0;
  std::memcpy(block, readers.Data(), listSize);
  *destination = static_cast<char*>(block);
  *size = listSize;
  return 1;
}

// *size n > 0: as much of the list as the caller's n bytes take, and the size it needs.
std::uint32_t DeliverInBuffer(const ReaderList& readers, void* buffer, std::uint32_t* size) {
  const std::uint32_t listSize = readers.Size();
  const bool fits = *size >= listSize;
  std::memcpy(buffer, readers.Data(), fits ? listSize : *size);
  *size = listSize;
  return fits ? 1 : 0;
}

// The outcome of one call once the list is assembled.
std::uint32_t DeliverList(const ReaderList& readers, void* list, std::uint32_t* size) {
  if (readers.IsEmpty()) {
    *size = 0;
    return 0;
  }
  if (*size == 0) return DeliverInNewBlock(readers, static_cast<char**>(list), size);
  return DeliverInBuffer(readers, list, size);
}

}  // namespace

std::uint32_t ListReaders(Family family, void* list, std::uint32_t* size) {
  // Both arguments are the caller's memory; without either there is nowhere to report to.
  if (list == nullptr || size == nullptr) return 0;
  ReaderList readers;
  EnumerateReaders(family, readers);
  return DeliverList(readers, list, size);
}

}  // namespace qv
