// Feeds arbitrary reader replies to the link exchange, over both transports. The exchange must
// never read or write out of bounds, never store more than its capacity, and always end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fake/fake_platform.h"
#include "frame/library_entry.h"
#include "frame/registry.h"
#include "link/link.h"
#include "qvlib.h"
#include "reader/reader.h"

namespace {

constexpr const char* kSerial = "\\\\.\\COM5";
constexpr const char* kUsb = "\\\\?\\usb#fuzz";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using qv::fake::FakePlatform;
  FakePlatform& fake = FakePlatform::Get();
  fake.Reset();
  qv::OnProcessAttach();
  const bool usb = data[0] & 1;
  const std::uint32_t requestLength = data[1];  // up to 255: one frame, or two with bit 7
  const char* path = usb ? kUsb : kSerial;
  fake.AddDevice(path);
  QVReaderHandle handle = QV7200_OpenReader(path);
  if (handle == nullptr) return 0;

  // The rest of the input is the reader's answer: USB messages of up to 64 bytes, or a stream.
  qv::fake::Reply reply;
  const std::uint8_t* at = data + 2;
  std::size_t left = size - 2;
  while (left > 0) {
    const std::size_t chunk = usb ? std::min<std::size_t>(left, 1 + (at[0] % 64)) : left;
    reply.chunks.emplace_back(at, at + chunk);
    at += chunk;
    left -= chunk;
  }
  fake.Device(path).script = {reply, reply};
  fake.Device(path).silent = true;

  qv::LinkRequest request;
  request.command = 0x30;
  request.length = requestLength + (data[0] & 2 ? 256 - 255 : 0);
  qv::LinkResponse response;
  // A handle is looked up, never followed: the registry gives the reader behind it.
  qv::ReaderRegistry& registry = qv::ReaderRegistry::Instance();
  qv::Reader* reader = registry.Acquire(handle, qv::kQV7200Tag);
  if (reader == nullptr) __builtin_trap();
  qv::Transact(*reader, request, response);
  registry.Release(reader);
  if (response.length > qv::kLinkCapacity) __builtin_trap();
  QV7200_CloseReader(handle);
  return 0;
}
