// SPDX-License-Identifier: MIT
/* The test program's checks: each CHECK counts one pass or one failure and prints failures. */
#ifndef QVLIB_WINDOWS_TEST_CHECK_H
#define QVLIB_WINDOWS_TEST_CHECK_H

#include <stdint.h>

void Check(int passed, const char* what, const char* file, int line);
#define CHECK(condition) Check((condition) != 0, #condition, __FILE__, __LINE__)
/* A result of 0 (or NULL) and the last-error code it left. */
#define CHECK_FAILS_WITH(result, code)                                                          \
  do {                                                                                          \
    int failed_ = !(result);                                                                    \
    uint32_t error_ = QVLIB_GetLastError();                                                     \
    CHECK(failed_&& error_ == (code));                                                          \
    if (!failed_ || error_ != (code)) Note("  last-error code 0x%08lx", (unsigned long)error_); \
  } while (0)

void Note(const char* format, ...);

void RunExportChecks(void);
void RunVersionChecks(void);
/* The COM-port path: qv7200Port and qv8800Port are served by the emulator, silentPort answers
 * nothing. */
void RunSerialChecks(const char* qv7200Port, const char* qv8800Port, const char* silentPort);
/* Both list exports with nothing to list. */
void CheckEmptyReaderLists(void);
/* The card and tag commands on the emulator's default QV7200 field, at a COM port or USB path. */
void RunCardChecks(const char* qv7200Path);
/* The USB path through the wine test driver: the emulator's default readers at their interface
 * paths, its control channel through the bridge on 127.0.0.1:bridgePort; the serial ports of
 * the two readers registered as port devices too. */
void RunUsbChecks(unsigned short bridgePort, const char* usb7200, const char* usb8800,
                  const char* port7200, const char* port8800);
/* The relay of the wine test driver ends while the reader of `family` ("QV7200" or "QV8800") is
 * open at `path`: scripts/test-windows.sh stops it once the program has printed that it opened
 * the reader, and then makes `signalFile`. Every call on the open reader fails with the gone
 * driver's ERROR_DEVICE_NOT_CONNECTED until the close, and an open without a relay fails. */
void RunRelayGoneChecks(const char* family, const char* path, const char* signalFile);
/* Sends one line to the emulator's control channel; whether it answered "ok". */
void SetEmulatorBridgePort(unsigned short port);
int EmulatorCommand(const char* line);

#endif
