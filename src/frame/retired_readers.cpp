#include "frame/retired_readers.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <new>

#include "reader/reader.h"

namespace qv {
namespace {

// More than the registry holds, so even closing every open reader and opening them again gives
// new addresses.
constexpr std::size_t kRetainedBlocks = 16;

struct RetiredBlocks {
  std::mutex mutex;
  std::array<void*, kRetainedBlocks> blocks{};
  std::size_t next = 0;

  // Keeps `block` and hands back the oldest one kept, which may now be released.
  void* Exchange(void* block) {
    std::lock_guard lock(mutex);
    void* oldest = blocks[next];
    blocks[next] = block;
    next = (next + 1) % kRetainedBlocks;
    return oldest;
  }
};

RetiredBlocks& Retired() {
  static RetiredBlocks* retired = new RetiredBlocks;  // outlives exports run at exit
  return *retired;
}

}  // namespace

void DestroyClosedReader(Reader* reader) {
  reader->~Reader();
  ::operator delete(Retired().Exchange(static_cast<void*>(reader)));
}

}  // namespace qv
