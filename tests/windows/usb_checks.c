// SPDX-License-Identifier: MIT
/* The USB path of the real DLL under wine, through the test driver that relays the reader
 * devices to the emulator's driver sockets: the listing by SetupAPI, open, information, scanning
 * with notifications and the callback, the 2000 ms time-out with its bounded cancel, the faults
 * of the emulator, a hang-up, and exclusive use of the device; and the serial-port listing, with
 * the prefix's COM ports registered as port devices by the same driver. */
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "qvlib.h"

/* ---- Callbacks -------------------------------------------------------------------------------
 */

enum { kMaxCallbacks = 64 };

static volatile LONG callbackCount;
static uint32_t callbackValues[kMaxCallbacks];
static void* callbackReaders[kMaxCallbacks];
static HANDLE callbackEvent;

static void QVAPI RecordCallback(void* reader, uint32_t value) {
  const LONG slot = InterlockedIncrement(&callbackCount) - 1;
  if (slot < kMaxCallbacks) {
    callbackValues[slot] = value;
    callbackReaders[slot] = reader;
  }
  SetEvent(callbackEvent);
}

static void ResetCallbacks(void) {
  if (callbackEvent == NULL) callbackEvent = CreateEventA(NULL, FALSE, FALSE, NULL);
  InterlockedExchange(&callbackCount, 0);
}

static int CallbackSeen(uint32_t value) {
  const LONG count = callbackCount < kMaxCallbacks ? callbackCount : kMaxCallbacks;
  for (LONG i = 0; i < count; ++i) {
    if (callbackValues[i] == value) return 1;
  }
  return 0;
}

/* Waits up to `milliseconds` for a callback with `value`. */
static int AwaitCallback(uint32_t value, DWORD milliseconds) {
  const DWORD start = GetTickCount();
  while (!CallbackSeen(value)) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= milliseconds) return 0;
    WaitForSingleObject(callbackEvent, milliseconds - spent);
  }
  return 1;
}

static int AllCallbacksFor(void* reader) {
  const LONG count = callbackCount < kMaxCallbacks ? callbackCount : kMaxCallbacks;
  for (LONG i = 0; i < count; ++i) {
    if (callbackReaders[i] != reader) return 0;
  }
  return count > 0;
}

/* ---- Listing ---------------------------------------------------------------------------------
 */

/* Whether `list` is exactly the two USB paths, in either order (the platform's), then the serial
 * port, each with its zero byte, and the closing zero byte: `size` bytes in all. */
static int IsListOf(const char* list, uint32_t size, const char* usbA, const char* usbB,
                    const char* port) {
  if (size != strlen(usbA) + strlen(usbB) + strlen(port) + 4) return 0;
  const char* second = strcmp(list, usbA) == 0 ? usbB : usbA;
  if (strcmp(list, usbA) != 0 && strcmp(list, usbB) != 0) return 0;
  const char* next = list + strlen(list) + 1;
  if (strcmp(next, second) != 0) return 0;
  next += strlen(next) + 1;
  return strcmp(next, port) == 0 && next[strlen(next) + 1] == 0;
}

/* SetupAPI lists the driver's devices of the reader class, and both families list every one;
 * of the serial ports that the port class lists, only the one whose reader is of the family
 * answers its probe (the other family's and the silent one are left out). */
static void CheckListing(const char* usb7200, const char* usb8800, const char* port7200,
                         const char* port8800) {
  char* list = NULL;
  uint32_t size = 0;
  CHECK(QV7200_ListReaders(&list, &size) == 1);
  CHECK(list != NULL && IsListOf(list, size, usb7200, usb8800, port7200));
  if (list != NULL) {
    Note("QV7200_ListReaders with USB readers (%lu bytes):", (unsigned long)size);
    for (const char* path = list; *path != 0; path += strlen(path) + 1) Note("  %s", path);
  }
  CHECK(QV7200_FreeMemory(list) == 1);

  char buffer[512];
  memset(buffer, 0x55, sizeof buffer);
  size = sizeof buffer;
  CHECK(QV8800_ListReaders(buffer, &size) == 1);
  CHECK(IsListOf(buffer, size, usb7200, usb8800, port8800) && (unsigned char)buffer[size] == 0x55);
}

/* ---- Open and information --------------------------------------------------------------------
 */

static QVReaderHandle OpenQV7200(const char* path) {
  QVReaderHandle reader = QV7200_OpenReader(path);
  CHECK(reader != NULL);
  if (reader == NULL) Note("  open %s: last-error code %lu", path, (unsigned long)GetLastError());
  return reader;
}

static int HasModel(QVReaderHandle reader, const char* model) {
  ReaderInfo info;
  memset(&info, 0, sizeof info);
  const uint32_t result = memcmp(model, "QV7200", 6) == 0 ? QV7200_GetReaderInfo(reader, &info)
                                                          : QV8800_GetReaderInfo(reader, &info);
  return result == 1 && memcmp(info.model, model, 6) == 0 && info.version >= 7;
}

/* The other family's open fails the identity test; the device is free again at once. A second
 * open of a held device is refused, and the holder's session goes on. */
static void CheckOpens(const char* usb7200) {
  CHECK_FAILS_WITH(QV8800_OpenReader(usb7200), QV_ERROR_INVALID_HANDLE);
  QVReaderHandle reader = OpenQV7200(usb7200);
  if (reader == NULL) return;
  CHECK(HasModel(reader, "QV7200"));
  /* Wine opens a device without asking its driver, so the driver refuses the second client's
   * requests instead: its identity exchange fails, as any failed identity does. */
  CHECK_FAILS_WITH(QV7200_OpenReader(usb7200), QV_ERROR_INVALID_HANDLE);
  CHECK(HasModel(reader, "QV7200"));
  CHECK(QV7200_CloseReader(reader) == 1);
}

/* ---- Scanning --------------------------------------------------------------------------------
 */

/* The scan thread's notification request reaches the driver and waits there; each notification
 * of code 13 calls the callback with the reader's handle and the value, least significant byte
 * first; other codes call nothing; a stop cancels the waiting request in time. */
static void CheckScanning(const char* usb7200) {
  QVReaderHandle reader = OpenQV7200(usb7200);
  if (reader == NULL) return;
  CHECK(QV7200_SwitchRFField(reader, 1) == 1);
  ResetCallbacks();
  CHECK(QV7200_ScanCard(reader, 0x12, 0x34, RecordCallback) == 1);

  /* A card tapped on the reader: its presence value from the scenario. */
  CHECK(EmulatorCommand("@qv7200-0 tap badge 300"));
  CHECK(AwaitCallback(4660, 5000));
  CHECK(EmulatorCommand("@qv7200-0 notify 5 0x55"));
  CHECK(EmulatorCommand("@qv7200-0 notify 13 0x11223344"));
  CHECK(AwaitCallback(0x11223344, 5000));
  CHECK(!CallbackSeen(0x55));
  CHECK(AllCallbacksFor(reader));
  Note("scanning over USB: reader %p", reader);
  for (LONG i = 0; i < callbackCount && i < kMaxCallbacks; ++i) {
    Note("  scan callback: reader %p, value 0x%08lx", callbackReaders[i],
         (unsigned long)callbackValues[i]);
  }

  /* Exchanges go on while the scan thread's request waits in the driver on the same device. */
  CHECK(HasModel(reader, "QV7200"));

  const DWORD start = GetTickCount();
  CHECK(QV7200_StopScanCard(reader) == 1);
  const DWORD spent = GetTickCount() - start;
  /* A request the driver did not give back within the cancel's wait would leave the reader
   * unusable; the next exchange shows it was given back. */
  CHECK(spent < 1000);
  if (spent >= 1000) Note("  the stop took %lu ms", (unsigned long)spent);
  CHECK(HasModel(reader, "QV7200"));
  CHECK(QV7200_CloseReader(reader) == 1);
}

static void CheckQV8800(const char* usb8800) {
  QVReaderHandle reader = QV8800_OpenReader(usb8800);
  CHECK(reader != NULL);
  if (reader == NULL) return;
  CHECK(HasModel(reader, "QV8800"));
  ReaderSerialNo serial;
  memset(&serial, 0, sizeof serial);
  CHECK(QV8800_GetReaderSerialNo(reader, &serial) == 1);
  CHECK(memcmp(serial.bytes, "QV8800-000012345", 16) == 0);
  CHECK(QV8800_SwitchRFField(reader, 1) == 1);
  uint8_t tags[256];
  uint32_t length = sizeof tags;
  CHECK(QV8800_GetQtagFullBand(reader, tags, &length) == 1 && length > 0);

  ResetCallbacks();
  CHECK(QV8800_ScanCard(reader, 1, 2, RecordCallback) == 1);
  CHECK(EmulatorCommand("@qv8800-0 notify 13 0xA1B2C3D4"));
  CHECK(AwaitCallback(0xA1B2C3D4, 5000));
  CHECK(AllCallbacksFor(reader));
  CHECK(QV8800_StopScanCard(reader) == 1);
  CHECK(QV8800_CloseReader(reader) == 1);
}

/* ---- Faults ----------------------------------------------------------------------------------
 */

struct UsbFault {
  const char* command; /* an emulator fault, or one of the wine test driver ("driver ...") */
  uint32_t codes[2];   /* the codes the hit call may fail with (0: none) */
  int linkSurvives;
  int waitsOut;      /* nothing comes back: the call fails once the 2000 ms wait has run out */
  const char* clear; /* the line that ends a fault that would hit the next calls too, or NULL */
};

/* Each fault hits one call, which fails within the 2000 ms wait and its bounded cancel; the next
 * calls get their own replies. A hang-up makes the reader a gone device: every call fails with
 * the driver's ERROR_DEVICE_NOT_CONNECTED until the close, and the device opens again at once.
 * The driver's hold-write keeps the request frame's write pending: the write outlives its wait,
 * the cancel completes it, and the next write goes through. */
static const struct UsbFault kFaults[] = {
    {"@qv7200-0 fault drop", {QV_WAIT_TIMEOUT, 0}, 1, 0, NULL},
    {"@qv7200-0 fault truncate", {QV_WAIT_TIMEOUT, 0}, 1, 0, NULL},
    {"@qv7200-0 fault garbage", {QV_WAIT_TIMEOUT, QV_ERROR_GEN_FAILURE}, 1, 0, NULL},
    {"@qv7200-0 fault delay 2500", {QV_WAIT_TIMEOUT, 0}, 1, 0, NULL},
    {"@qv7200-0 fault silent", {QV_WAIT_TIMEOUT, 0}, 1, 1, "@qv7200-0 fault clear"},
    {"@qv7200-0 fault hangup", {QV_ERROR_DEVICE_NOT_CONNECTED, 0}, 0, 0, NULL},
    {"driver qv7200-0 hold-write", {QV_WAIT_TIMEOUT, 0}, 1, 1, NULL},
};

static void CheckFault(const char* usb7200, const struct UsbFault* fault) {
  QVReaderHandle reader = OpenQV7200(usb7200);
  if (reader == NULL) return;
  CHECK(EmulatorCommand(fault->command));

  ReaderInfo info;
  const DWORD start = GetTickCount();
  const uint32_t result = QV7200_GetReaderInfo(reader, &info);
  const uint32_t code = GetLastError();
  const DWORD spent = GetTickCount() - start;
  CHECK(result == 0 && (code == fault->codes[0] || (code != 0 && code == fault->codes[1])));
  /* The wait is 2000 ms and the cancel's at most 1000 ms more; a hang would show here. */
  CHECK(spent < 6000);
  if (result != 0 || (code != fault->codes[0] && code != fault->codes[1]) || spent >= 6000) {
    Note("  %s: result %lu, code %lu, %lu ms", fault->command, (unsigned long)result,
         (unsigned long)code, (unsigned long)spent);
  }
  if (fault->waitsOut) CHECK(code == QV_WAIT_TIMEOUT && spent >= 1900);
  if (fault->clear != NULL) CHECK(EmulatorCommand(fault->clear));

  if (fault->linkSurvives) {
    CHECK(HasModel(reader, "QV7200"));
    CHECK(HasModel(reader, "QV7200"));
    CHECK(QV7200_CloseReader(reader) == 1);
    return;
  }
  CHECK(QV7200_GetReaderInfo(reader, &info) == 0 && GetLastError() == fault->codes[0]);
  CHECK(QV7200_SwitchRFField(reader, QV_RF_ON) == 0 && GetLastError() == fault->codes[0]);
  CHECK(QV7200_CloseReader(reader) == 1);
  reader = OpenQV7200(usb7200);
  if (reader == NULL) return;
  CHECK(HasModel(reader, "QV7200"));
  CHECK(QV7200_CloseReader(reader) == 1);
}

/* The wine test driver's faults are armed through the bridge ("driver NAME ...") for the open
 * session, and cleared by the next open. */

/* Cancels that the driver completes 1500 ms late, past the library's 1000 ms: the call whose read
 * timed out fails with WAIT_TIMEOUT, the next one at once with ERROR_IO_INCOMPLETE while the
 * cancelled read is still the driver's, and once the driver has completed it the reader answers
 * again. */
static void CheckLateCancel(const char* usb7200) {
  QVReaderHandle reader = OpenQV7200(usb7200);
  if (reader == NULL) return;
  CHECK(EmulatorCommand("driver qv7200-0 late-cancel 1500"));
  CHECK(EmulatorCommand("@qv7200-0 fault silent"));
  ReaderInfo info;
  CHECK(QV7200_GetReaderInfo(reader, &info) == 0 && GetLastError() == QV_WAIT_TIMEOUT);
  const DWORD start = GetTickCount();
  const uint32_t result = QV7200_GetReaderInfo(reader, &info);
  const uint32_t code = GetLastError();
  const DWORD spent = GetTickCount() - start;
  CHECK(result == 0 && code == QV_ERROR_IO_INCOMPLETE && spent < 250);
  if (code != QV_ERROR_IO_INCOMPLETE || spent >= 250) {
    Note("  late cancel: code %lu after %lu ms", (unsigned long)code, (unsigned long)spent);
  }
  CHECK(EmulatorCommand("@qv7200-0 fault clear"));
  CHECK(EmulatorCommand("driver qv7200-0 clear"));
  /* The cancel completes 1500 ms after it was asked, 1000 ms of which the library waited; until
   * then each call keeps failing at once with ERROR_IO_INCOMPLETE. */
  uint32_t ok = 0;
  for (int tries = 0; tries < 50; ++tries) {
    ok = QV7200_GetReaderInfo(reader, &info);
    if (ok == 1 || GetLastError() != QV_ERROR_IO_INCOMPLETE) break;
    Sleep(100);
  }
  CHECK(ok == 1 && HasModel(reader, "QV7200"));
  CHECK(QV7200_CloseReader(reader) == 1);
}

/* Whether the QV8800 list (the USB devices of the reader class, then the ports) holds `path`. */
static int ListedNow(const char* path) {
  char buffer[512];
  uint32_t size = sizeof buffer;
  if (QV8800_ListReaders(buffer, &size) != 1) return 0;
  for (const char* at = buffer; *at != 0; at += strlen(at) + 1) {
    if (strcmp(at, path) == 0) return 1;
  }
  return 0;
}

/* A reader unplugged under an open handle: every call fails with ERROR_DEVICE_NOT_CONNECTED
 * until the close and the lists leave its device out (re-enumeration) while the other reader
 * stays; once the handle is closed the test driver plugs the device in again, and it is listed
 * and opens again. */
static void CheckUnplug(const char* usb7200, const char* usb8800) {
  QVReaderHandle reader = OpenQV7200(usb7200);
  if (reader == NULL) return;
  CHECK(EmulatorCommand("driver qv7200-0 unplug"));
  ReaderInfo info;
  CHECK(QV7200_GetReaderInfo(reader, &info) == 0 &&
        GetLastError() == QV_ERROR_DEVICE_NOT_CONNECTED);
  CHECK(!ListedNow(usb7200) && ListedNow(usb8800));
  CHECK(QV7200_SwitchRFField(reader, QV_RF_ON) == 0 &&
        GetLastError() == QV_ERROR_DEVICE_NOT_CONNECTED);
  CHECK(QV7200_CloseReader(reader) == 1);
  CHECK(ListedNow(usb7200));
  reader = OpenQV7200(usb7200);
  if (reader == NULL) return;
  CHECK(HasModel(reader, "QV7200"));
  CHECK(QV7200_CloseReader(reader) == 1);
}

void RunUsbChecks(unsigned short bridgePort, const char* usb7200, const char* usb8800,
                  const char* port7200, const char* port8800) {
  SetEmulatorBridgePort(bridgePort);
  CheckListing(usb7200, usb8800, port7200, port8800);
  CheckOpens(usb7200);
  CheckScanning(usb7200);
  CheckQV8800(usb8800);
  for (size_t i = 0; i < sizeof kFaults / sizeof kFaults[0]; ++i) CheckFault(usb7200, &kFaults[i]);
  CheckLateCancel(usb7200);
  CheckUnplug(usb7200, usb8800);
}

/* The functions of one family that a gone reader's checks call. */
struct Family {
  QVReaderHandle(QVAPI* open)(const char* path);
  uint32_t(QVAPI* getReaderInfo)(QVReaderHandle reader, ReaderInfo* info);
  uint32_t(QVAPI* switchRFField)(QVReaderHandle reader, uint32_t mode);
  uint32_t(QVAPI* close)(QVReaderHandle reader);
};

void RunRelayGoneChecks(const char* family, const char* path, const char* signalFile) {
  const struct Family qv7200 = {QV7200_OpenReader, QV7200_GetReaderInfo, QV7200_SwitchRFField,
                                QV7200_CloseReader};
  const struct Family qv8800 = {QV8800_OpenReader, QV8800_GetReaderInfo, QV8800_SwitchRFField,
                                QV8800_CloseReader};
  const struct Family* calls = strcmp(family, "QV8800") == 0 ? &qv8800 : &qv7200;
  QVReaderHandle reader = calls->open(path);
  CHECK(reader != NULL);
  if (reader == NULL) return;
  Note("opened %s; waiting for the relay to end", path);
  DWORD waited = 0;
  while (GetFileAttributesA(signalFile) == INVALID_FILE_ATTRIBUTES && waited < 60000) {
    Sleep(50);
    waited += 50;
  }
  CHECK(waited < 60000);
  ReaderInfo info;
  CHECK(calls->getReaderInfo(reader, &info) == 0 &&
        GetLastError() == QV_ERROR_DEVICE_NOT_CONNECTED);
  CHECK(calls->switchRFField(reader, QV_RF_ON) == 0 &&
        GetLastError() == QV_ERROR_DEVICE_NOT_CONNECTED);
  CHECK(calls->close(reader) == 1);
  /* The device is still there, but no driver socket stands behind it: the open's identity
   * exchange fails, which the open reports as a reader that did not identify. */
  reader = calls->open(path);
  const uint32_t code = GetLastError();
  CHECK(reader == NULL && code == QV_ERROR_INVALID_HANDLE);
  if (reader != NULL || code != QV_ERROR_INVALID_HANDLE) {
    Note("  open without a relay: %s, last-error code %lu", reader ? "opened" : "failed",
         (unsigned long)code);
  }
}
