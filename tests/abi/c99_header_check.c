/* A C99 caller that includes only the public header, takes the address of every export and
 * calls the ones that need no reader. */
#include "qvlib.h"

int main(void) {
  uint32_t size = 0;
  char* list = 0;
  ScanCallback callback = 0;
  (void)callback;
  (void)QV7200_ListReaders;
  if (QV7200_FreeMemory(0) != 1 || QV8800_FreeMemory(0) != 1) return 1;
  if (QV7200_CloseReader(0) != 0 || QVLIB_GetLastError() != QV_SCARD_E_INVALID_HANDLE) return 2;
  QVLIB_SetLastError(0);
  (void)list;
  (void)size;
  return QVLIB_GetLastError() == 0 ? 0 : 3;
}
