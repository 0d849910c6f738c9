// SPDX-License-Identifier: MIT
#include "link/capture_file.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace qv {
namespace {

constexpr char kApplication[] = "qvlib";

// The captures open in this process, by path.
std::mutex registryMutex;
CaptureFile* openCaptures = nullptr;

std::uint64_t MicrosecondsSince1970() {
  return platform::GetSystemTimePreciseAsFileTime() / 10 - pcapng::kFileTimeToUnixMicroseconds;
}

}  // namespace

CaptureFile* CaptureFile::Take(const char* path, platform::Error* error) {
  std::lock_guard lock(registryMutex);
  for (CaptureFile* open = openCaptures; open != nullptr; open = open->next_) {
    if (std::strcmp(open->path_, path) != 0) continue;
    ++open->users_;
    return open;
  }
  CaptureFile* capture = new (std::nothrow) CaptureFile;
  if (capture == nullptr) {
    *error = platform::kErrorNotEnoughMemory;
    return nullptr;
  }
  *error = platform::OpenTraceOutput(path, &capture->output_);
  if (*error != 0) {
    delete capture;
    return nullptr;
  }
  std::snprintf(capture->path_, sizeof capture->path_, "%s", path);
  capture->users_ = 1;
  capture->next_ = openCaptures;
  openCaptures = capture;
  pcapng::Block header(pcapng::kSectionHeaderBlock);
  pcapng::SectionHeader(header, kApplication);
  capture->Write(header);
  return capture;
}

void CaptureFile::Release(CaptureFile* capture) {
  if (capture == nullptr) return;
  std::lock_guard lock(registryMutex);
  if (--capture->users_ > 0) return;
  for (CaptureFile** link = &openCaptures; *link != nullptr; link = &(*link)->next_) {
    if (*link != capture) continue;
    *link = capture->next_;
    break;
  }
  platform::CloseTraceOutput(capture->output_);
  delete capture;
}

std::uint32_t CaptureFile::AddInterface(const char* name, const char* description) {
  pcapng::Block block(pcapng::kInterfaceDescriptionBlock);
  pcapng::InterfaceDescription(block, name, description);
  std::lock_guard lock(mutex_);
  Write(block);
  return interfaces_++;
}

void CaptureFile::WritePacket(std::uint32_t interface, pcapng::Direction direction,
                              const std::uint8_t* bytes, std::uint32_t count, const char* comment) {
  pcapng::Block block(pcapng::kEnhancedPacketBlock);
  std::lock_guard lock(mutex_);
  // Stamped under the lock, so that the packets of one file are in the order of their times.
  pcapng::EnhancedPacket(block, interface, MicrosecondsSince1970(), direction, bytes, count,
                         comment);
  Write(block);
}

void CaptureFile::Write(pcapng::Block& block) {
  platform::WriteTraceOutput(output_, reinterpret_cast<const char*>(block.bytes()), block.size());
}

}  // namespace qv
