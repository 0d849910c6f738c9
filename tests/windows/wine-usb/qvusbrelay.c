// SPDX-License-Identifier: MIT
// qvusbrelay.exe, the user-mode half of the wine test driver (64-bit, under wine64):
//   install INF [--port COMn]... NAME...
//                        creates one root-enumerated device per reader NAME, and one serial-port
//                        device per COM port named (a port of the prefix, which SetupAPI then
//                        lists in the serial-port class), and installs the driver of INF on them
//   serve PORT           relays the driver's reader devices to the bridge on 127.0.0.1:PORT
//                        (tests/windows/wine-usb/qvusb-bridge), which owns the emulator's sockets
//   paths                prints each reader device's interface path and its reader's name
// The bridge link is a byte stream of records: a type byte, a 16-bit little-endian length, then
// that many bytes. Relay to bridge: 'O' open the reader named by the data, 'W' one request frame.
// Bridge to relay: 'A' the 4-byte answer to the open, 'M' one message of a reply, 'N' one
// notification, 'F' a fault of the driver for the session (4 bytes of QVUSB_FAULT_*, 4 bytes of
// milliseconds), which the relay acknowledges with an empty 'K' once the driver has it. The
// bridge closing the stream is the driver socket's hang-up.
// Winsock's header comes before windows.h, which would otherwise bring the old one.
#include <winsock2.h>

#include <windows.h>
#include <winioctl.h>

#include <newdev.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/interface_classes.h"
#include "relay_protocol.h"

static const GUID kReaderInterfaceClass = QV_READER_USB_INTERFACE_CLASS;
static const char kHardwareId[] = "root\\qvusbtest";

// ---- install ----------------------------------------------------------------------------------

static int Fail(const char* what) {
  fprintf(stderr, "qvusbrelay: %s failed (error %lu)\n", what, (unsigned long)GetLastError());
  return 1;
}

// The device's hardware key names the reader that the driver relays it to ("ReaderName"), or
// the COM port it stands for ("PortName").
static int SetDeviceName(HDEVINFO set, SP_DEVINFO_DATA* device, const char* value,
                         const char* name) {
  HKEY key = SetupDiCreateDevRegKeyA(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, NULL, NULL);
  if (key == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDevRegKey");
  const LSTATUS status =
      RegSetValueExA(key, value, 0, REG_SZ, (const BYTE*)name, (DWORD)strlen(name) + 1);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    SetLastError((DWORD)status);
    return Fail("RegSetValueEx");
  }
  return 0;
}

// One root-enumerated device, ROOT\QVUSBTEST\NAME for a reader and ROOT\QVUSBTEST\PORT_COMn
// for a port, with the reader's or the port's name in its hardware key.
static int CreateDevice(HDEVINFO set, const char* name, int isPort) {
  const char* value = isPort ? QVUSB_PORT_NAME_VALUE_A : QVUSB_READER_NAME_VALUE_A;
  char instance[128];
  snprintf(instance, sizeof instance, "ROOT\\QVUSBTEST\\%s%s", isPort ? "PORT_" : "", name);
  SP_DEVINFO_DATA device;
  memset(&device, 0, sizeof device);
  device.cbSize = sizeof device;
  GUID systemClass;
  DWORD required = 0;
  if (!SetupDiClassGuidsFromNameA("System", &systemClass, 1, &required)) {
    return Fail("SetupDiClassGuidsFromName");
  }
  if (!SetupDiCreateDeviceInfoA(set, instance, &systemClass, NULL, NULL, 0, &device)) {
    // Installed before, in this prefix: only its reader's name is written again.
    if (GetLastError() != ERROR_DEVINST_ALREADY_EXISTS) return Fail("SetupDiCreateDeviceInfo");
    if (!SetupDiOpenDeviceInfoA(set, instance, NULL, 0, &device)) {
      return Fail("SetupDiOpenDeviceInfo");
    }
    return SetDeviceName(set, &device, value, name);
  }
  char ids[sizeof kHardwareId + 1];
  memcpy(ids, kHardwareId, sizeof kHardwareId);
  ids[sizeof kHardwareId] = 0;
  if (!SetupDiSetDeviceRegistryPropertyA(set, &device, SPDRP_HARDWAREID, (BYTE*)ids, sizeof ids)) {
    return Fail("SetupDiSetDeviceRegistryProperty");
  }
  if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
    return Fail("DIF_REGISTERDEVICE");
  }
  return SetDeviceName(set, &device, value, name);
}

static int Install(const char* inf, int count, char** names) {
  char infPath[MAX_PATH];
  if (GetFullPathNameA(inf, sizeof infPath, infPath, NULL) == 0) return Fail("GetFullPathName");
  HDEVINFO set = SetupDiCreateDeviceInfoList(NULL, NULL);
  if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList");
  for (int i = 0; i < count; ++i) {
    const int isPort = strcmp(names[i], "--port") == 0 && i + 1 < count;
    if (isPort) ++i;
    if (strlen(names[i]) + 1 > QVUSB_NAME_MAX || CreateDevice(set, names[i], isPort) != 0) {
      fprintf(stderr, "qvusbrelay: cannot create the device of %s\n", names[i]);
      SetupDiDestroyDeviceInfoList(set);
      return 1;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  BOOL reboot = FALSE;
  if (!UpdateDriverForPlugAndPlayDevicesA(NULL, kHardwareId, infPath, INSTALLFLAG_FORCE, &reboot)) {
    return Fail("UpdateDriverForPlugAndPlayDevices");
  }
  return 0;
}

// ---- paths ------------------------------------------------------------------------------------

static void PrintReaderName(HDEVINFO set, SP_DEVINFO_DATA* device) {
  char name[QVUSB_NAME_MAX] = "?";
  HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key != INVALID_HANDLE_VALUE) {
    DWORD size = sizeof name - 1;
    if (RegQueryValueExA(key, QVUSB_READER_NAME_VALUE_A, NULL, NULL, (BYTE*)name, &size) !=
        ERROR_SUCCESS) {
      strcpy(name, "?");
    }
    name[sizeof name - 1] = 0;
    RegCloseKey(key);
  }
  printf("%s", name);
}

static int Paths(void) {
  HDEVINFO set = SetupDiGetClassDevsA(&kReaderInterfaceClass, NULL, NULL,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiGetClassDevs");
  SP_DEVICE_INTERFACE_DATA iface;
  memset(&iface, 0, sizeof iface);
  iface.cbSize = sizeof iface;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, NULL, &kReaderInterfaceClass, i, &iface);
       ++i) {
    union {
      SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
      char bytes[1024];
    } buffer;
    buffer.detail.cbSize = sizeof buffer.detail;
    SP_DEVINFO_DATA device;
    memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, &buffer.detail, sizeof buffer, NULL,
                                          &device)) {
      continue;
    }
    PrintReaderName(set, &device);
    printf(" %s\n", buffer.detail.DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  fflush(stdout);
  return 0;
}

// ---- serve ------------------------------------------------------------------------------------

typedef struct Session {
  SOCKET link;
  unsigned device;
  unsigned number;
  volatile LONG closing;  // the client closed the device: the end of the link is no hang-up
  HANDLE thread;
  CRITICAL_SECTION sending;  // records to the bridge come from two threads
} Session;

static unsigned short bridgePort;
static Session* sessions[32];

static int SendAll(SOCKET link, const char* bytes, int length) {
  while (length > 0) {
    const int sent = send(link, bytes, length, 0);
    if (sent <= 0) return -1;
    bytes += sent;
    length -= sent;
  }
  return 0;
}

static int ReceiveAll(SOCKET link, char* bytes, int length) {
  while (length > 0) {
    const int received = recv(link, bytes, length, 0);
    if (received <= 0) return -1;
    bytes += received;
    length -= received;
  }
  return 0;
}

static int SendRecord(SOCKET link, char type, const void* data, unsigned length) {
  char header[3] = {type, (char)(length & 0xFF), (char)(length >> 8)};
  if (SendAll(link, header, 3) != 0) return -1;
  return length > 0 ? SendAll(link, (const char*)data, (int)length) : 0;
}

static void SendSessionRecord(Session* session, char type, const void* data, unsigned length) {
  EnterCriticalSection(&session->sending);
  SendRecord(session->link, type, data, length);
  LeaveCriticalSection(&session->sending);
}

static HANDLE OpenControlDevice(void) {
  return CreateFileA(QVUSB_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                     NULL);
}

static void Put(HANDLE control, const Session* session, unsigned kind, unsigned status,
                const void* data, unsigned length) {
  QvUsbRecord record;
  memset(&record, 0, sizeof record);
  record.kind = kind;
  record.device = session->device;
  record.session = session->number;
  record.status = status;
  record.length = length;
  if (length > 0) memcpy(record.data, data, length);
  DWORD returned = 0;
  DeviceIoControl(control, QVUSB_IOCTL_PUT, &record, sizeof record, NULL, 0, &returned, NULL);
}

// What the bridge sends for one session, passed on to the driver until the link ends.
static DWORD WINAPI RelayReplies(LPVOID parameter) {
  Session* session = (Session*)parameter;
  HANDLE control = OpenControlDevice();
  if (control == INVALID_HANDLE_VALUE) return 1;
  for (;;) {
    unsigned char header[3];
    unsigned char data[QVUSB_DATA_MAX];
    if (ReceiveAll(session->link, (char*)header, 3) != 0) break;
    const unsigned length = header[1] | (unsigned)header[2] << 8;
    if (length > sizeof data || ReceiveAll(session->link, (char*)data, (int)length) != 0) break;
    if (header[0] == 'A' && length == 4) {
      const unsigned code = data[0] | data[1] << 8 | data[2] << 16 | (unsigned)data[3] << 24;
      Put(control, session, QVUSB_PUT_ANSWER, code, NULL, 0);
    } else if (header[0] == 'M' && length <= QVUSB_MESSAGE_MAX) {
      Put(control, session, QVUSB_PUT_MESSAGE, 0, data, length);
    } else if (header[0] == 'N' && length == QVUSB_NOTIFICATION_SIZE) {
      Put(control, session, QVUSB_PUT_NOTIFICATION, 0, data, length);
    } else if (header[0] == 'F' && length == 8) {
      const unsigned fault = data[0] | data[1] << 8 | data[2] << 16 | (unsigned)data[3] << 24;
      Put(control, session, QVUSB_PUT_FAULT, fault, data + 4, 4);
      SendSessionRecord(session, 'K', NULL, 0);
    }
  }
  if (!session->closing) Put(control, session, QVUSB_PUT_HANGUP, 0, NULL, 0);
  CloseHandle(control);
  return 0;
}

static void EndSession(unsigned device) {
  Session* session = sessions[device];
  if (session == NULL) return;
  sessions[device] = NULL;
  InterlockedExchange(&session->closing, 1);
  shutdown(session->link, SD_BOTH);
  closesocket(session->link);
  WaitForSingleObject(session->thread, INFINITE);
  CloseHandle(session->thread);
  DeleteCriticalSection(&session->sending);
  free(session);
}

static SOCKET ConnectBridge(void) {
  SOCKET link = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (link == INVALID_SOCKET) return link;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(bridgePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(link, (struct sockaddr*)&address, sizeof address) != 0) {
    closesocket(link);
    return INVALID_SOCKET;
  }
  BOOL noDelay = TRUE;
  setsockopt(link, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, sizeof noDelay);
  return link;
}

// A client opened the device: a new link to the bridge names the reader, and its replies are
// passed on by a thread of the session. A link that cannot be made is a hang-up at once.
static void BeginSession(HANDLE control, const QvUsbRecord* event) {
  EndSession(event->device);
  Session* session = (Session*)calloc(1, sizeof *session);
  if (session == NULL) return;
  session->device = event->device;
  session->number = event->session;
  InitializeCriticalSection(&session->sending);
  session->link = ConnectBridge();
  if (session->link == INVALID_SOCKET ||
      SendRecord(session->link, 'O', event->name, (unsigned)strlen(event->name)) != 0) {
    Put(control, session, QVUSB_PUT_HANGUP, 0, NULL, 0);
    if (session->link != INVALID_SOCKET) closesocket(session->link);
    DeleteCriticalSection(&session->sending);
    free(session);
    return;
  }
  session->thread = CreateThread(NULL, 0, RelayReplies, session, 0, NULL);
  if (session->thread == NULL) {
    closesocket(session->link);
    DeleteCriticalSection(&session->sending);
    free(session);
    return;
  }
  sessions[event->device] = session;
}

static int Serve(const char* port) {
  bridgePort = (unsigned short)atoi(port);
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Fail("WSAStartup");
  HANDLE control = OpenControlDevice();
  if (control == INVALID_HANDLE_VALUE) return Fail("opening " QVUSB_CONTROL_PATH);
  printf("relaying the reader devices to 127.0.0.1:%u\n", bridgePort);
  fflush(stdout);
  for (;;) {
    QvUsbRecord event;
    DWORD returned = 0;
    if (!DeviceIoControl(control, QVUSB_IOCTL_NEXT_EVENT, NULL, 0, &event, sizeof event, &returned,
                         NULL)) {
      return Fail("QVUSB_IOCTL_NEXT_EVENT");
    }
    if (returned != sizeof event || event.device >= sizeof sessions / sizeof sessions[0]) continue;
    event.name[QVUSB_NAME_MAX - 1] = 0;
    Session* session = sessions[event.device];
    switch (event.kind) {
      case QVUSB_EVENT_OPEN:
        BeginSession(control, &event);
        break;
      case QVUSB_EVENT_WRITE:
        if (session != NULL && session->number == event.session) {
          SendSessionRecord(session, 'W', event.data, event.length);
        }
        break;
      case QVUSB_EVENT_CLOSE:
        if (session != NULL && session->number == event.session) EndSession(event.device);
        break;
      default:
        break;
    }
  }
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "install") == 0) return Install(argv[2], argc - 3, argv + 3);
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return Serve(argv[2]);
  if (argc == 2 && strcmp(argv[1], "paths") == 0) return Paths();
  fprintf(stderr, "usage: qvusbrelay install INF [--port COMn]... NAME... | serve PORT | paths\n");
  return 2;
}
