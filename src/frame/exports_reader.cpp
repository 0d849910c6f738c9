// Open, close and memory release of both families.
#include <new>

#include "control/scan_thread.h"
#include "frame/export_helpers.h"
#include "frame/retired_readers.h"

namespace qv {
namespace {

// A full registry would hand out a handle that no later call, not even its close, accepts; the
// open fails instead before the device is touched.
constexpr std::uint32_t kErrorTooManyReaders = 4;  // ERROR_TOO_MANY_OPEN_FILES

QVReaderHandle OpenReader(Family family, const char* path) {
  ReaderRegistry& registry = ReaderRegistry::Instance();
  const std::size_t slot = registry.Reserve();
  if (slot == ReaderRegistry::kNoSlot) {
    platform::SetLastError(kErrorTooManyReaders);
    return nullptr;
  }
  Reader* reader = new (std::nothrow) Reader;
  if (reader == nullptr) {
    registry.CancelReservation(slot);
    return nullptr;
  }
  if (std::uint32_t error = OpenDevice(*reader, path, family)) {
    delete reader;
    registry.CancelReservation(slot);
    platform::SetLastError(error);
    return nullptr;
  }
  registry.Fill(slot, reader);
  return reader;
}

std::uint32_t CloseReader(Family family, QVReaderHandle handle) {
  // Closing from inside the reader's own scan callback would wait for the callback's thread to
  // end: refused while the reader is still registered, so it stays open and usable.
  if (ScanCallbackRunsFor(handle) && ValidateReader(family, handle) != nullptr) {
    platform::SetLastError(QV_ERROR_BUSY);
    return 0;
  }
  Reader* reader = ReaderRegistry::Instance().Remove(handle, TypeTagOf(family));
  if (reader == nullptr) {
    platform::SetLastError(QV_SCARD_E_INVALID_HANDLE);
    return 0;
  }
  DestroyClosedReader(reader);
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
