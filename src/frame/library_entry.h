// SPDX-License-Identifier: MIT
// What the library does when it is loaded into and unloaded from a process. The platform's entry
// point (DllMain on Windows, the shared object's constructor and destructor elsewhere) calls these.
// Base of the library frame, with registry.h and handle_table.h.
#pragma once

namespace qv {

void OnProcessAttach();
void OnProcessDetach();

}  // namespace qv
