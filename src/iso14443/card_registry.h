// SPDX-License-Identifier: MIT
// The process-wide table of live card connections that makes card handles checkable.
#pragma once

#include <cstddef>
#include <mutex>

#include "frame/handle_table.h"
#include "frame/registry.h"
#include "reader/reader.h"

namespace qv {

class CardConnection;

class CardRegistry {
 public:
  // Every slot of every reader the registry can hold.
  static constexpr std::size_t kSlots = ReaderRegistry::kSlots * kCardSlots;

  static CardRegistry& Instance();

  // Process attach: no live card handle. Handles given out before stay dead.
  void Clear();
  // A new handle for `connection`, or null when every handle is taken.
  void* Add(CardConnection* connection);
  // The live connection behind `handle`, or null. A handle is looked up, never followed, so a
  // handle whose connection was destroyed fails here without its memory being read.
  CardConnection* Find(const void* handle);
  // The handle of the reader that holds the live connection behind `handle`, or null.
  const void* ReaderOf(const void* handle);
  // Makes `handle` dead for every later Find.
  void Remove(const void* handle);

 private:
  CardRegistry() = default;
  CardConnection* FindLocked(const void* handle) const;

  std::mutex mutex_;
  HandleTable<CardConnection, kSlots> table_{HandleKind::kCard};
};

}  // namespace qv
