// SPDX-License-Identifier: MIT
#include <cstring>
#include <new>

#include "link/commands.h"
#include "link/link.h"
#include "reader/reader.h"
#include "reader/serial_setup.h"

namespace qv {
namespace {

constexpr char kSerialPrefix[] = "\\\\.\\";  // the four characters \\.\ of a serial port path
constexpr std::uint16_t kMinimumVersion = 7;
// The identity test reads data bytes 0 to 9; a shorter reply fails like any other mismatch.
constexpr std::uint32_t kIdentityBytesRead = 10;

bool IsSerialPath(const char* path) {
  return std::strncmp(path, kSerialPrefix, 4) == 0;
}

std::uint32_t CreateEvents(Reader& reader) {
  if (std::uint32_t error = platform::CreateEventA(true, false, &reader.overlapped.event)) {
    return error;
  }
  // The link lock is free while signalled; an auto-reset event makes the wait take it in the
  // same step, so two threads can never both pass it.
  return platform::CreateEventA(false, true, &reader.linkLock);
}

bool IdentityMatches(const LinkResponse& reply, Family family) {
  if (reply.length < kIdentityBytesRead) return false;
  if (std::memcmp(reply.data, IdentityOf(family), 6) != 0) return false;
  const std::uint16_t version = static_cast<std::uint16_t>(reply.data[8] | (reply.data[9] << 8));
  return version >= kMinimumVersion;
}

std::uint32_t Identify(Reader& reader, Family family) {
  LinkRequest request;
  request.command = command::kReaderInfo;
  LinkResponse reply;
  if (Transact(reader, request, reply) != 0 || reply.status != 0) return QV_ERROR_INVALID_HANDLE;
  return IdentityMatches(reply, family) ? 0 : QV_ERROR_INVALID_HANDLE;
}

std::uint32_t ConfigureAndIdentify(Reader& reader, Family family) {
  if (std::uint32_t error = CreateEvents(reader)) return error;
  if (!reader.isUsb) {
    if (std::uint32_t error = SetUpSerialPort(reader)) return error;
  }
  return Identify(reader, family);
}

std::unique_ptr<char[]> CopyPath(const char* path) {
  const std::size_t size = std::strlen(path) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
  if (copy) std::memcpy(copy.get(), path, size);
  return copy;
}

}  // namespace

std::uint32_t OpenDevice(Reader& reader, const char* path, Family family) {
  reader.ReleaseDevice();
  if (path == nullptr) return QV_ERROR_INVALID_PARAMETER;
  if (std::uint32_t error = platform::CreateFileA(path, &reader.device)) {
    reader.device = nullptr;
    return error;
  }
  reader.isUsb = IsSerialPath(path) ? 0 : 1;
  // Read at each open, so that a program may turn the trace on for the readers it opens next.
  reader.trace = FrameTrace::FromEnvironment(path, family);
  if (std::uint32_t error = ConfigureAndIdentify(reader, family)) {
    reader.ReleaseDevice();
    return error;
  }
  if (family == Family::kQV8800) reader.typeTag = kQV8800Tag;
  // Without memory for the copy the reader still opens; it just reports no path.
  reader.path = CopyPath(path);
  return 0;
}

}  // namespace qv
