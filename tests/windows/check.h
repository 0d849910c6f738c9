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
/* The card and tag commands on the emulator's default QV7200 field. */
void RunCardChecks(const char* qv7200Port);

#endif
