// SPDX-License-Identifier: MIT
// The shape every export shares: validate the handle, run the operation, turn its code into
// 1, or 0 with the last-error code.
//
// Top of the library frame: only the export wrappers (exports_*.cpp) include this; the subsystems
// below them include the base (registry.h, handle_table.h, library_entry.h) and never this file.
#pragma once

#include <cstdint>
#include <mutex>

#include "frame/registry.h"
#include "platform/platform.h"
#include "qvlib.h"
#include "reader/family.h"
#include "reader/reader.h"

namespace qv {

// A reader held for the length of one export's call: a close on another thread waits for it.
class ReaderHold {
 public:
  ReaderHold(const void* handle, std::uint32_t typeTag)
      : reader_(ReaderRegistry::Instance().Acquire(handle, typeTag)) {}
  ~ReaderHold() {
    if (reader_ != nullptr) ReaderRegistry::Instance().Release(reader_);
  }
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;

  Reader* get() const { return reader_; }

 private:
  Reader* reader_;
};

// 1 for success; otherwise the code becomes the last-error code and the result is 0.
inline std::uint32_t ExportResult(std::uint32_t code) {
  if (code == 0) return 1;
  platform::SetLastError(code);
  return 0;
}

// Validates `handle` for `family` and runs `operation` on the reader, which is held for the call
// so that a close on another thread waits for it. An invalid handle gives 0 with
// SCARD_E_INVALID_HANDLE, and nothing runs.
template <typename Operation>
std::uint32_t RunOnReader(Family family, const void* handle, Operation&& operation) {
  ReaderHold hold(handle, TypeTagOf(family));
  if (hold.get() == nullptr) return ExportResult(QV_SCARD_E_INVALID_HANDLE);
  return ExportResult(operation(*hold.get()));
}

// As RunOnReader, with the export's argument test after the handle's: arguments that fail it give
// ERROR_INVALID_PARAMETER and nothing is sent.
template <typename Operation>
std::uint32_t RunOnReaderChecked(Family family, const void* handle, bool argumentsValid,
                                 Operation&& operation) {
  return RunOnReader(family, handle, [&](Reader& reader) {
    return argumentsValid ? operation(reader) : QV_ERROR_INVALID_PARAMETER;
  });
}

// Runs a QV7200 operation that uses the card connections or addresses the cards and tags in the
// field, with the reader's card lock held: such calls take turns with each other and with every
// call on a card handle, so a disconnect, or a connect into a card's slot, waits for the call in
// flight on that card, and no card or tag command lands between the pieces of an APDU.
template <typename Operation>
std::uint32_t RunOnReaderCards(const void* handle, Operation&& operation) {
  return RunOnReader(Family::kQV7200, handle, [&](Reader& reader) {
    std::lock_guard cards(reader.cardLock);
    return operation(reader);
  });
}

// As RunOnReaderCards, with the export's argument test after the handle's.
template <typename Operation>
std::uint32_t RunOnReaderCardsChecked(const void* handle, bool argumentsValid,
                                      Operation&& operation) {
  return RunOnReaderCards(handle, [&](Reader& reader) {
    return argumentsValid ? operation(reader) : QV_ERROR_INVALID_PARAMETER;
  });
}

}  // namespace qv
