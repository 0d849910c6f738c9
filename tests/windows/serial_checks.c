// SPDX-License-Identifier: MIT
/* The COM-port path of the real DLL against the emulator: open both families, the serial set-up,
 * synchronisation and identity, reader commands, scanning and close, and the port's faults. */
#include <string.h>

#include "check.h"
#include "qvlib.h"

/* ---- Helpers ----------------------------------------------------------------------------------
 */

static void NoteOpenFailure(QVReaderHandle reader, const char* port) {
  if (reader == NULL) Note("  open %s: last-error code %lu", port, (unsigned long)GetLastError());
}

static volatile LONG callbackCalls;

static void QVAPI CountCallback(void* reader, uint32_t value) {
  (void)reader;
  (void)value;
  InterlockedIncrement(&callbackCalls);
}

enum { kInfoCallsPerThread = 10 };

struct InfoWorker {
  QVReaderHandle reader;
  unsigned failures;
};

static DWORD WINAPI AskInfoRepeatedly(LPVOID parameter) {
  struct InfoWorker* worker = (struct InfoWorker*)parameter;
  for (int i = 0; i < kInfoCallsPerThread; ++i) {
    ReaderInfo info;
    if (QV7200_GetReaderInfo(worker->reader, &info) != 1 || memcmp(info.model, "QV7200", 6) != 0)
      ++worker->failures;
  }
  return 0;
}

/* ---- QV7200 -----------------------------------------------------------------------------------
 */

static void CheckReaderCommands(QVReaderHandle reader) {
  ReaderInfo info;
  memset(&info, 0xEE, sizeof info);
  CHECK(QV7200_GetReaderInfo(reader, &info) == 1);
  CHECK(memcmp(info.model, "QV7200", 6) == 0 && info.version >= 7);
  CHECK(QV7200_SwitchRFField(reader, 1) == 1);
  /* The other family's exports refuse the handle and leave the reader open. */
  CHECK_FAILS_WITH(QV8800_GetReaderInfo(reader, &info), QV_SCARD_E_INVALID_HANDLE);
  CHECK_FAILS_WITH(QV8800_CloseReader(reader), QV_SCARD_E_INVALID_HANDLE);
  CHECK(QV7200_GetReaderInfo(reader, &info) == 1);
}

/* A COM port has no notification request: the scan thread runs until it is stopped, with no
 * callback, and the stop ends it and tells the reader. */
static void CheckScanningOnComPort(QVReaderHandle reader) {
  callbackCalls = 0;
  CHECK(QV7200_ScanCard(reader, 0x12, 0x34, CountCallback) == 1);
  Sleep(100);
  CHECK(QV7200_ScanCard(reader, 0x12, 0x34, CountCallback) == 1);
  CHECK(QV7200_StopScanCard(reader) == 1);
  CHECK(callbackCalls == 0);
  /* A stop with no scan running still sends the stop command. */
  CHECK(QV7200_StopScanCard(reader) == 1);
}

/* Exchanges of two threads on one reader never mix on the wire: every answer is whole. */
static void CheckConcurrentExchanges(QVReaderHandle reader) {
  struct InfoWorker workers[2] = {{reader, 0}, {reader, 0}};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = CreateThread(NULL, 0, AskInfoRepeatedly, &workers[i], 0, NULL);
  CHECK(threads[0] != NULL && threads[1] != NULL);
  if (threads[0] == NULL || threads[1] == NULL) return;
  CHECK(WaitForMultipleObjects(2, threads, TRUE, 30000) == WAIT_OBJECT_0);
  CHECK(workers[0].failures == 0 && workers[1].failures == 0);
  CloseHandle(threads[0]);
  CloseHandle(threads[1]);
}

static void CheckQV7200(const char* port) {
  QVReaderHandle reader = QV7200_OpenReader(port);
  CHECK(reader != NULL);
  NoteOpenFailure(reader, port);
  if (reader == NULL) return;
  CheckReaderCommands(reader);
  CheckScanningOnComPort(reader);
  CheckConcurrentExchanges(reader);
  CHECK(QV7200_CloseReader(reader) == 1);
  CHECK_FAILS_WITH(QV7200_CloseReader(reader), QV_SCARD_E_INVALID_HANDLE);
  CHECK_FAILS_WITH(QV7200_GetReaderInfo(reader, NULL), QV_SCARD_E_INVALID_HANDLE);
}

/* ---- QV8800 -----------------------------------------------------------------------------------
 */

static void CheckQV8800(const char* port) {
  QVReaderHandle reader = QV8800_OpenReader(port);
  CHECK(reader != NULL);
  NoteOpenFailure(reader, port);
  if (reader == NULL) return;

  ReaderInfo info;
  CHECK(QV8800_GetReaderInfo(reader, &info) == 1 && memcmp(info.model, "QV8800", 6) == 0);
  ReaderSerialNo serial;
  memset(&serial, 0, sizeof serial);
  CHECK(QV8800_GetReaderSerialNo(reader, &serial) == 1);
  CHECK(memcmp(serial.bytes, "QV8800-000012345", 16) == 0);
  /* Tags answer only in the field, and the close of an earlier run left it off. */
  CHECK(QV8800_SwitchRFField(reader, 1) == 1);
  uint8_t tags[256];
  uint32_t length = sizeof tags;
  CHECK(QV8800_GetQtagFullBand(reader, tags, &length) == 1 && length > 0);
  CHECK_FAILS_WITH(QV7200_GetReaderInfo(reader, &info), QV_SCARD_E_INVALID_HANDLE);
  CHECK(QV8800_CloseReader(reader) == 1);
}

/* ---- Opens that fail --------------------------------------------------------------------------
 */

/* A reader of the other family fails its identity test; the port is closed again, so the right
 * family opens it at once. */
static void CheckWrongFamily(const char* qv7200Port) {
  CHECK_FAILS_WITH(QV8800_OpenReader(qv7200Port), QV_ERROR_INVALID_HANDLE);
  QVReaderHandle reader = QV7200_OpenReader(qv7200Port);
  CHECK(reader != NULL);
  NoteOpenFailure(reader, qv7200Port);
  if (reader != NULL) CHECK(QV7200_CloseReader(reader) == 1);
}

static void CheckFailedOpens(const char* silentPort) {
  /* Nothing answers the synchronisation: the port's time-outs end the read short. */
  CHECK_FAILS_WITH(QV7200_OpenReader(silentPort), QV_ERROR_READ_FAULT);
  CHECK_FAILS_WITH(QV8800_OpenReader(silentPort), QV_ERROR_READ_FAULT);
  /* No such port: the code of CreateFileA. */
  CHECK_FAILS_WITH(QV7200_OpenReader("\\\\.\\COM250"), ERROR_FILE_NOT_FOUND);
}

/* Wine has no device of the USB driver's class and lists no serial-port devices, so both lists
 * are empty: no block is allocated and the caller's pointer stays as it was. */
void CheckEmptyReaderLists(void) {
  char* list = (char*)&list;
  uint32_t size = 0;
  CHECK(QV7200_ListReaders(&list, &size) == 0 && size == 0 && list == (char*)&list);
  CHECK(QV8800_ListReaders(&list, &size) == 0 && size == 0 && list == (char*)&list);
}

void RunSerialChecks(const char* qv7200Port, const char* qv8800Port, const char* silentPort) {
  CheckQV7200(qv7200Port);
  CheckQV8800(qv8800Port);
  CheckWrongFamily(qv7200Port);
  CheckFailedOpens(silentPort);
  CHECK(QV7200_FreeMemory(NULL) == 1 && QV8800_FreeMemory(NULL) == 1);
}
