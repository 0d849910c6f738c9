// SPDX-License-Identifier: MIT
/*
 * A Windows application of QVLIB.dll, linked through an import library: QVLIB.lib with
 * Microsoft's toolchain (or Clang in its mode with lld-link), libQVLIB.dll.a with MinGW. It opens
 * the QV7200 on the serial port named last on its command line, reads the reader's information,
 * switches the RF field on and closes the reader, checking each result and last-error code.
 *
 * It uses kernel32 alone, without the C runtime, so that it builds where only the compiler and
 * the import libraries are at hand: under Microsoft's compiler without the SDK's headers the few
 * kernel32 functions it calls are declared here, as <windows.h> declares them; MinGW's compilers
 * take them from <windows.h>, which qvlib.h includes there.
 */
#include <qvlib.h>

#if defined(_MSC_VER)
typedef unsigned long DWORD;
__declspec(dllimport) void* __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, DWORD count,
                                              DWORD* written, void* overlapped);
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
/* Declared by qvlib.h too: the same declaration as <windows.h>'s, so all three mix. */
__declspec(dllimport) DWORD __stdcall GetLastError(void);
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#endif

static int failures;

static void print(const char* text) {
  DWORD length = 0, written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
}

static void print_number(uint32_t value) {
  char digits[11];
  int at = 10;
  digits[at] = '\0';
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  print(digits + at);
}

static void check(int ok, const char* what) {
  print(ok ? "ok   " : "FAIL ");
  print(what);
  print("\n");
  if (!ok) ++failures;
}

/* The last word of the command line: the port, which the test gives without spaces. */
static const char* last_argument(void) {
  const char* line = GetCommandLineA();
  const char* word = line;
  for (const char* at = line; *at != '\0'; ++at)
    if (*at == ' ' && at[1] != ' ' && at[1] != '\0') word = at + 1;
  return word;
}

int main(void) {
  const char* port = last_argument();
  ReaderInfo info;
  QVReaderHandle reader;

  QVLIB_SetLastError(1234u);
  check(QVLIB_GetLastError() == 1234u && GetLastError() == 1234u, "last-error wrappers");

  check(QV8800_OpenReader(port) == NULL && QVLIB_GetLastError() == QV_ERROR_INVALID_HANDLE,
        "QV8800_OpenReader refuses the QV7200 with ERROR_INVALID_HANDLE");
  reader = QV7200_OpenReader(port);
  check(reader != NULL, "QV7200_OpenReader");
  check(QV7200_GetReaderInfo(reader, &info) == 1u && info.model[0] == 'Q' && info.model[5] == '0' &&
            info.version >= 7u,
        "QV7200_GetReaderInfo");
  check(QV7200_SwitchRFField(reader, QV_RF_ON) == 1u, "QV7200_SwitchRFField on");
  check(QV7200_CloseReader(reader) == 1u, "QV7200_CloseReader");
  check(QV7200_CloseReader(reader) == 0u && QVLIB_GetLastError() == QV_SCARD_E_INVALID_HANDLE,
        "a second close fails with SCARD_E_INVALID_HANDLE");

  print("reader version ");
  print_number(info.version);
  print(failures == 0 ? "\nexample passed\n" : "\nexample FAILED\n");
  return failures == 0 ? 0 : 1;
}
