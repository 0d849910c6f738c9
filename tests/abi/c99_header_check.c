// SPDX-License-Identifier: MIT
/* A C99 caller that includes only the public header, takes the address of every export and
 * calls the ones that need no reader; the header's error names and argument constants work in C. */
#include <string.h>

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
  if (QVLIB_GetLastError() != 0) return 3;
  if (strcmp(QVLIB_ErrorName(QV_SCARD_E_NO_SMARTCARD), "SCARD_E_NO_SMARTCARD") != 0 ||
      strcmp(QVLIB_ErrorMeaning(QV_SCARD_E_NO_SMARTCARD), "no card or tag present") != 0 ||
      strcmp(QVLIB_ErrorName(QV_ERROR_SUCCESS), "ERROR_SUCCESS") != 0 ||
      strcmp(QVLIB_ErrorName(0x12345u), "UNKNOWN_ERROR") != 0)
    return 4;
  /* The constants are plain integer constant expressions, usable where C needs one. */
  switch (QV_MIFARE_KEY_B) {
    case QV_MIFARE_KEY_A:
      return 5;
    case QV_MIFARE_KEY_B:
      break;
  }
  return (QV_SEARCH_ANY == (QV_SEARCH_TYPE_A | QV_SEARCH_TYPE_B)) ? 0 : 6;
}
