// SPDX-License-Identifier: MIT
/* qvlib_windows_test [QV7200-PORT QV8800-PORT SILENT-PORT [BRIDGE-PORT QV7200-USB QV8800-USB]]
 *
 * Checks QVLIB.dll from its own directory: the export table and the version resource always, the
 * COM-port path with a card exchange when the three ports are given (\\.\COMn), and the USB
 * path with the card exchange when the test driver's two interface paths and the bridge's TCP
 * port are given too. Ends with "N passed, N failed".
 *
 * qvlib_windows_test --relay-gone QV7200|QV8800 USB-PATH SIGNAL-FILE
 *
 * Checks a reader whose driver goes away under an open handle: the relay of the wine test driver,
 * which scripts/test-windows.sh ends once this has opened the reader. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

static unsigned passedCount;
static unsigned failedCount;

void Check(int passed, const char* what, const char* file, int line) {
  if (passed) {
    ++passedCount;
    return;
  }
  ++failedCount;
  printf("FAILED %s:%d: %s\n", file, line, what);
  fflush(stdout);
}

void Note(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
  printf("\n");
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--relay-gone") == 0) {
    RunRelayGoneChecks(argv[2], argv[3], argv[4]);
    printf("%u passed, %u failed\n", passedCount, failedCount);
    return failedCount == 0 ? 0 : 1;
  }
  RunExportChecks();
  RunVersionChecks();
  if (argc == 4 || argc == 7) {
    RunSerialChecks(argv[1], argv[2], argv[3]);
    RunCardChecks(argv[1]);
  }
  if (argc == 4) CheckEmptyReaderLists();
  if (argc == 7) {
    RunUsbChecks((unsigned short)atoi(argv[4]), argv[5], argv[6], argv[1], argv[2]);
    RunCardChecks(argv[5]);
  }
  printf("%u passed, %u failed\n", passedCount, failedCount);
  return failedCount == 0 ? 0 : 1;
}
