// SPDX-License-Identifier: MIT
/*
 * The start of the example in an MSVC-ABI build without the C runtime (linked with /nodefaultlib
 * and /entry:qv_entry): it runs main and ends the process with main's result. The compiler may
 * turn a structure's initialisation into a call of memset, which the runtime would provide.
 */
#include <stddef.h>

int main(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

void* memset(void* block, int value, size_t size) {
  unsigned char* byte = (unsigned char*)block;
  while (size-- != 0) *byte++ = (unsigned char)value;
  return block;
}

void __cdecl qv_entry(void) {
  ExitProcess((unsigned int)main());
}
