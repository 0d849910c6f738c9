#include "frame/library_entry.h"

#include "frame/registry.h"

namespace qv {

void OnProcessAttach() { ReaderRegistry::Instance().Clear(); }

void OnProcessDetach() { ReaderRegistry::Instance().ReleaseAtDetach(); }

}  // namespace qv
