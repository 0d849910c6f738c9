// SPDX-License-Identifier: MIT
/* The version resource of QVLIB.dll: file and product version 1.2.0.0, the file's name. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "qvlib.h"

// Finds the DLL file through the loader, reads its version resource from disk into a heap block
// and checks the fixed numbers, then the strings. The string lookup builds its path from the first
// language and code page pair of the translation table, so that table must be readable before a
// string can be found. Pointers returned by the queries point into the block, which is therefore
// freed last.
static int StringValueIs(void* info, const char* name, const char* expected) {
  WORD* translation = NULL;
  UINT size = 0;
  if (!VerQueryValueA(info, "\\VarFileInfo\\Translation", (void**)&translation, &size) ||
      size < 4) {
    return 0;
  }
  char path[96];
  snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", translation[0], translation[1],
           name);
  char* value = NULL;
  if (!VerQueryValueA(info, path, (void**)&value, &size)) return 0;
  const int same = strcmp(value, expected) == 0;
  if (!same) Note("  %s is \"%s\"", name, value);
  return same;
}

void RunVersionChecks(void) {
  char path[MAX_PATH];
  HMODULE module = LoadLibraryA("QVLIB.dll");
  CHECK(module != NULL && GetModuleFileNameA(module, path, sizeof path) > 0);
  if (module == NULL) return;
  // The path is already copied and the resource is read from the file, so the module need not stay
  // loaded.
  FreeLibrary(module);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  CHECK(size > 0);
  void* info = size > 0 ? malloc(size) : NULL;
  if (info == NULL || !GetFileVersionInfoA(path, 0, size, info)) {
    CHECK(!"version resource readable");
    free(info);
    return;
  }

  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixedSize = 0;
  CHECK(VerQueryValueA(info, "\\", (void**)&fixed, &fixedSize) && fixedSize >= sizeof *fixed);
  if (fixed != NULL) {
    // The high word is the major number and the low word the minor: 0x00010002 is 1.2.
    CHECK(fixed->dwFileVersionMS == 0x00010002 && fixed->dwFileVersionLS == 0);
    CHECK(fixed->dwProductVersionMS == 0x00010002 && fixed->dwProductVersionLS == 0);
    CHECK(fixed->dwFileType == VFT_DLL);
  }
  CHECK(StringValueIs(info, "FileVersion", "1.2.0.0"));
  CHECK(StringValueIs(info, "ProductVersion", "1.2.0.0"));
  CHECK(StringValueIs(info, "OriginalFilename", "QVLIB.dll"));
  CHECK(StringValueIs(info, "InternalName", "QVLIB.dll"));
  free(info);
}
