// SPDX-License-Identifier: MIT
#include "iso14443/card_registry.h"

#include "iso14443/card_connection.h"

namespace qv {

CardRegistry& CardRegistry::Instance() {
  // Never destroyed: exports may still run while static objects are torn down at exit.
  static CardRegistry* registry = new CardRegistry;
  return *registry;
}

void CardRegistry::Clear() {
  std::lock_guard lock(mutex_);
  table_.Clear();
}

void* CardRegistry::Add(CardConnection* connection) {
  std::lock_guard lock(mutex_);
  return table_.Add(connection);
}

CardConnection* CardRegistry::FindLocked(const void* handle) const {
  CardConnection* connection = table_.Find(handle);
  // The tag stays a second test; a connection is removed here before its memory goes.
  return connection != nullptr && connection->typeTag == kCardConnectionTag ? connection : nullptr;
}

CardConnection* CardRegistry::Find(const void* handle) {
  std::lock_guard lock(mutex_);
  return FindLocked(handle);
}

const void* CardRegistry::ReaderOf(const void* handle) {
  std::lock_guard lock(mutex_);
  const CardConnection* connection = FindLocked(handle);
  // A registered connection's reader lives: the reader's teardown destroys it first. Callers
  // know a reader by its handle, which is then looked up (and held) like any reader handle.
  return connection == nullptr ? nullptr : connection->reader->handle;
}

void CardRegistry::Remove(const void* handle) {
  std::lock_guard lock(mutex_);
  table_.Remove(handle);
}

}  // namespace qv
