// SPDX-License-Identifier: MIT
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

// What the thread and its handle share; a closed handle leaves it to a thread still running.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
};

// A thread of the library runs the library's code: once one has been created, the shared object
// stays mapped for the rest of the process, so a dlclose while it runs cannot pull its code away.
// (Linked into a program, there is nothing to unload and the pin finds nothing to hold.)
void KeepLibraryLoaded() {
  static std::once_flag pinned;
  std::call_once(pinned, [] {
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &self) == 0) return;
    if (self.dli_fname == nullptr) return;
    dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

}  // namespace

struct Thread {
  std::thread thread;
  std::shared_ptr<ThreadState> state;
};

Error CreateThread(ThreadStart start, void* parameter, Thread** thread) {
  if (start == nullptr || thread == nullptr) return kErrorInvalidParameter;
  auto* created = new (std::nothrow) Thread;
  if (created == nullptr) return kErrorNotEnoughMemory;
  try {
    KeepLibraryLoaded();
    created->state = std::make_shared<ThreadState>();
    created->thread = std::thread([start, parameter, state = created->state] {
      start(parameter);
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    });
  } catch (...) {
    // No thread or no memory for its state: what CreateThread reports then. No exception may
    // leave the library.
    delete created;
    return kErrorNotEnoughMemory;
  }
  *thread = created;
  return 0;
}

std::uint32_t WaitForThread(Thread* thread, std::uint32_t milliseconds) {
  if (thread == nullptr || !thread->state) return kWaitFailed;
  std::unique_lock lock(thread->state->mutex);
  const auto ended = [&] { return thread->state->done; };
  if (milliseconds == kInfinite) {
    thread->state->ended.wait(lock, ended);
    return kWaitObject0;
  }
  return thread->state->ended.wait_for(lock, std::chrono::milliseconds(milliseconds), ended)
             ? kWaitObject0
             : kWaitTimeout;
}

// Closing the handle of a running thread lets it run on, as on Windows; an ended one is joined.
void CloseThread(Thread* thread) {
  if (thread == nullptr) return;
  if (thread->thread.joinable()) {
    bool done = false;
    {
      std::lock_guard lock(thread->state->mutex);
      done = thread->state->done;
    }
    if (done && thread->thread.get_id() != std::this_thread::get_id()) {
      thread->thread.join();
    } else {
      thread->thread.detach();
    }
  }
  delete thread;
}

}  // namespace qv::platform
