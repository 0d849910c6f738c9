// SPDX-License-Identifier: MIT
// The shared object's constructor and destructor: the POSIX counterpart of DllMain's process
// attach and detach.
#include "frame/library_entry.h"

namespace {

__attribute__((constructor)) void AttachToProcess() {
  qv::OnProcessAttach();
}

__attribute__((destructor)) void DetachFromProcess() {
  qv::OnProcessDetach();
}

}  // namespace
