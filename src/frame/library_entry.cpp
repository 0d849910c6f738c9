// SPDX-License-Identifier: MIT
#include "frame/library_entry.h"

#include "frame/registry.h"
#include "iso14443/card_registry.h"

namespace qv {

void OnProcessAttach() {
  ReaderRegistry::Instance().Clear();
  CardRegistry::Instance().Clear();
}

void OnProcessDetach() {
  ReaderRegistry::Instance().ReleaseAtDetach();
}

}  // namespace qv
