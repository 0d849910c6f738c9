// SPDX-License-Identifier: MIT
// Export wrappers (the top of the library frame): open, close and memory release of both families.
#include <new>

#include "control/scan_thread.h"
#include "frame/export_helpers.h"

namespace qv {
namespace {

// A full registry would hand out a handle that no later call, not even its close, accepts; the
// open fails instead before the device is touched.
constexpr std::uint32_t kErrorTooManyReaders = 4;  // ERROR_TOO_MANY_OPEN_FILES

QVReaderHandle OpenReader(Family family, const char* path) {
  ReaderRegistry& registry = ReaderRegistry::Instance();
  void* handle = registry.Reserve();
  if (handle == nullptr) {
    platform::SetLastError(kErrorTooManyReaders);
    return nullptr;
  }
  Reader* reader = new (std::nothrow) Reader;
  if (reader == nullptr) {
    registry.CancelReservation(handle);
    platform::SetLastError(platform::kErrorNotEnoughMemory);
    return nullptr;
  }
  if (std::uint32_t error = OpenDevice(*reader, path, family)) {
    DestroyReader(reader);
    registry.CancelReservation(handle);
    platform::SetLastError(error);
    return nullptr;
  }
  registry.Fill(handle, reader);
  return handle;
}

std::uint32_t CloseReader(Family family, QVReaderHandle handle) {
  // A close waits for the reader's scan thread, which may itself be waiting for the thread of a
  // scan callback: refused there, the reader stays open and usable.
  if (InsideScanCallback()) {
    const ReaderHold hold(handle, TypeTagOf(family));
    return ExportResult(hold.get() != nullptr ? QV_ERROR_BUSY : QV_SCARD_E_INVALID_HANDLE);
  }
  Reader* reader = ReaderRegistry::Instance().Withdraw(handle, TypeTagOf(family));
  if (reader == nullptr) return ExportResult(QV_SCARD_E_INVALID_HANDLE);
  DestroyReader(reader);
  return 1;
}

}  // namespace
}  // namespace qv

using qv::Family;

extern "C" {

QVReaderHandle QVAPI QV7200_OpenReader(const char* path) {
  return qv::OpenReader(Family::kQV7200, path);
}

QVReaderHandle QVAPI QV8800_OpenReader(const char* path) {
  return qv::OpenReader(Family::kQV8800, path);
}

uint32_t QVAPI QV7200_CloseReader(QVReaderHandle reader) {
  return qv::CloseReader(Family::kQV7200, reader);
}

uint32_t QVAPI QV8800_CloseReader(QVReaderHandle reader) {
  return qv::CloseReader(Family::kQV8800, reader);
}

uint32_t QVAPI QV7200_FreeMemory(void* block) {
  qv::platform::HeapFree(block);
  return 1;
}

uint32_t QVAPI QV8800_FreeMemory(void* block) {
  return QV7200_FreeMemory(block);
}

}  // extern "C"
