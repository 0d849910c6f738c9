// SPDX-License-Identifier: MIT
/* Every export of the table by name and by its ordinal, and nothing at the other ordinals. */
#include "check.h"
#include "qvlib.h"

struct ExportEntry {
  unsigned ordinal;
  const char* name;
};

static const struct ExportEntry kExports[] = {
#include "export_table.inc"
};
enum { kExportCount = sizeof kExports / sizeof kExports[0] };

static int InTable(unsigned ordinal) {
  for (int i = 0; i < kExportCount; ++i) {
    if (kExports[i].ordinal == ordinal) return 1;
  }
  return 0;
}

static void* ProcByOrdinal(HMODULE module, unsigned ordinal) {
  return (void*)(uintptr_t)GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
}

void RunExportChecks(void) {
  HMODULE module = LoadLibraryA("QVLIB.dll");
  CHECK(module != NULL);
  if (module == NULL) return;

  for (int i = 0; i < kExportCount; ++i) {
    void* byName = (void*)(uintptr_t)GetProcAddress(module, kExports[i].name);
    void* byOrdinal = ProcByOrdinal(module, kExports[i].ordinal);
    CHECK(byName != NULL && byName == byOrdinal);
    if (byName == NULL || byName != byOrdinal) Note("  export %s", kExports[i].name);
  }
  /* The empty ordinals 13 to 16, the ones not implemented yet, and those past the table. */
  for (unsigned ordinal = 1; ordinal <= 64; ++ordinal) {
    if (InTable(ordinal)) continue;
    CHECK(ProcByOrdinal(module, ordinal) == NULL);
    if (ProcByOrdinal(module, ordinal) != NULL) Note("  ordinal %u", ordinal);
  }
  /* Names carry no decoration and no C++ mangling. */
  CHECK(GetProcAddress(module, "QV7200_OpenReader@4") == NULL);
  CHECK(GetProcAddress(module, "_QV7200_OpenReader") == NULL);
  FreeLibrary(module);
}
