// SPDX-License-Identifier: MIT
/* Watches card presence on a reader of the given family: prints each notification of the scan
 * callback, and stops after COUNT notifications (default 1) or SECONDS seconds (default 30). */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep, which strict C11 does not declare */
#endif
#include <qvlib.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
static void sleep_ms(unsigned ms) {
  Sleep(ms);
}
#else
static void sleep_ms(unsigned ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}
#endif

static atomic_uint notifications;

/* Runs on the library's scan thread. */
static void QVAPI on_card(void* reader, uint32_t value) {
  (void)reader;
  printf("card presence: value 0x%08X\n", (unsigned)value);
  fflush(stdout);
  atomic_fetch_add(&notifications, 1);
}

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "qv7200") != 0 && strcmp(argv[1], "qv8800") != 0)) {
    fprintf(stderr, "usage: %s qv7200|qv8800 PATH [COUNT [SECONDS]]\n", argv[0]);
    return 2;
  }
  const int is_qv8800 = strcmp(argv[1], "qv8800") == 0;
  const char* path = argv[2];
  unsigned count = argc > 3 ? (unsigned)atoi(argv[3]) : 1;
  unsigned seconds = argc > 4 ? (unsigned)atoi(argv[4]) : 30;

  QVReaderHandle reader = is_qv8800 ? QV8800_OpenReader(path) : QV7200_OpenReader(path);
  if (reader == NULL) {
    fprintf(stderr, "open failed: %s\n", QVLIB_ErrorMeaning(QVLIB_GetLastError()));
    return 1;
  }
  /* a reader sees cards only while its RF field is on */
  uint32_t ok =
      is_qv8800 ? QV8800_SwitchRFField(reader, QV_RF_ON) && QV8800_ScanCard(reader, 0, 0, on_card)
                : QV7200_SwitchRFField(reader, QV_RF_ON) && QV7200_ScanCard(reader, 0, 0, on_card);
  if (!ok) {
    fprintf(stderr, "scan failed: %s\n", QVLIB_ErrorName(QVLIB_GetLastError()));
  } else {
    printf("watching %s for %u notification(s), at most %u s\n", path, count, seconds);
    fflush(stdout);
    for (unsigned waited = 0; atomic_load(&notifications) < count && waited < seconds * 10;
         ++waited) {
      sleep_ms(100);
    }
    /* stop the scan here, on the main thread, never from inside the callback */
    ok = is_qv8800 ? QV8800_StopScanCard(reader) : QV7200_StopScanCard(reader);
  }
  if (is_qv8800) {
    QV8800_CloseReader(reader);
  } else {
    QV7200_CloseReader(reader);
  }
  return ok && atomic_load(&notifications) >= count ? 0 : 1;
}
