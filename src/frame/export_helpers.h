// The shape every export shares: validate the handle, run the operation, turn its code into
// 1, or 0 with the last-error code.
#pragma once

#include <cstdint>

#include "frame/registry.h"
#include "platform/platform.h"
#include "qvlib.h"
#include "reader/family.h"
#include "reader/reader.h"

namespace qv {

// The registered reader of `family` behind `handle`, or null with SCARD_E_INVALID_HANDLE set.
inline Reader* ValidateReader(Family family, const void* handle) {
  Reader* reader = ReaderRegistry::Instance().Find(handle, TypeTagOf(family));
  if (reader == nullptr) platform::SetLastError(QV_SCARD_E_INVALID_HANDLE);
  return reader;
}

// 1 for success; otherwise the code becomes the last-error code and the result is 0.
inline std::uint32_t ExportResult(std::uint32_t code) {
  if (code == 0) return 1;
  platform::SetLastError(code);
  return 0;
}

// Validates `handle` for `family` and runs `operation` on the reader.
template <typename Operation>
std::uint32_t RunOnReader(Family family, const void* handle, Operation&& operation) {
  Reader* reader = ValidateReader(family, handle);
  if (reader == nullptr) return 0;
  return ExportResult(operation(*reader));
}

// As RunOnReader, with the export's argument test after the handle's: arguments that fail it give
// ERROR_INVALID_PARAMETER and nothing is sent.
template <typename Operation>
std::uint32_t RunOnReaderChecked(Family family, const void* handle, bool argumentsValid,
                                 Operation&& operation) {
  Reader* reader = ValidateReader(family, handle);
  if (reader == nullptr) return 0;
  if (!argumentsValid) return ExportResult(QV_ERROR_INVALID_PARAMETER);
  return ExportResult(operation(*reader));
}

}  // namespace qv
