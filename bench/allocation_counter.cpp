// SPDX-License-Identifier: MIT
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Counts heap requests by replacing the global allocation operators: the new forms defined here
// reach one helper that raises a relaxed atomic and calls malloc, while the delete forms only
// free, so the count never falls.
std::atomic<std::uint64_t> allocations{0};

void* Allocate(std::size_t size) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would turn into bad_alloc, so an empty request
  // takes one byte.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace qv::bench {

std::uint64_t Allocations() {
  return allocations.load(std::memory_order_relaxed);
}

}  // namespace qv::bench

void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
