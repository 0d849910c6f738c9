// SPDX-License-Identifier: MIT
// qvusbtest.sys: a WDM function driver for wine's winedevice that stands in for the readers' USB
// driver. Each root-enumerated device of the driver is one emulated reader: it registers a
// device interface of the reader class, so that SetupAPI lists it as the real driver's devices
// are listed, and serves the client's write, read, flush and scan-notification requests by
// relaying them to a user-mode relay (the control device, inverted call), which talks to the
// emulator's driver socket. The device keeps the socket's contract: one write is one request
// frame, one read returns one message of at most 64 bytes, a flush discards the messages not read
// yet, and each notification request takes one 10-byte notification.
#include <ntddk.h>

#include "platform/interface_classes.h"
#include "relay_protocol.h"

enum { kMaxReaders = 8, kMessageSlots = 32, kNotificationSlots = 16 };
// The pool tag of the driver's allocations, "Qsub" as the debugger shows it.
#define kPoolTag 0x62757351u

// The readers' device-interface class, the one the library lists.
static const GUID kReaderInterfaceClass = QV_READER_USB_INTERFACE_CLASS;
// GUID_DEVINTERFACE_COMPORT. Wine's COM ports are links of the prefix, with no device behind
// them; a port device of this driver only registers the port, by its "PortName", so that SetupAPI
// lists it as a Windows port driver's port is listed. The port itself is opened by its name,
// \\.\COMn, and never reaches this driver.
static const GUID kComPortInterfaceClass = QV_COMPORT_INTERFACE_CLASS;

#define IOCTL_SCAN_NOTIFICATION 0x222008

typedef struct Message {
  ULONG length;
  UCHAR bytes[QVUSB_MESSAGE_MAX];
} Message;

typedef struct Reader {
  BOOLEAN isPort;  // a serial-port device: listed, nothing else
  ULONG index;
  DEVICE_OBJECT* self;
  DEVICE_OBJECT* lower;
  UNICODE_STRING interfaceLink;
  char name[QVUSB_NAME_MAX];
  // The file object of the client that holds the device, or NULL. Wine opens a device without
  // waiting for the driver's create, so exclusivity is kept here: every request of another file
  // object fails with STATUS_ACCESS_DENIED.
  FILE_OBJECT* holder;
  ULONG session;
  BOOLEAN refused;  // the driver socket refused the open
  // The driver socket closed the connection: to the client the reader is gone, as an unplugged
  // USB device is to its driver, which fails every request with STATUS_DEVICE_NOT_CONNECTED
  // (ERROR_DEVICE_NOT_CONNECTED, 1167) until the handle is closed.
  BOOLEAN hungUp;
  LIST_ENTRY reads;
  LIST_ENTRY notificationRequests;
  // The faults of the session (relay_protocol.h): the next write held, and the cancels completed
  // late, by the timer's DPC, from the list of the cancelled requests that wait for it.
  BOOLEAN holdNextWrite;
  ULONG lateCancelMs;
  BOOLEAN unplugged;  // the interface is disabled until the client closes its handle
  LIST_ENTRY heldWrites;
  LIST_ENTRY lateCancels;
  KTIMER cancelTimer;
  KDPC cancelDpc;
  Message messages[kMessageSlots];
  ULONG messageHead, messageCount;
  UCHAR notifications[kNotificationSlots][QVUSB_NOTIFICATION_SIZE];
  ULONG notificationHead, notificationCount;
} Reader;

typedef struct QueuedEvent {
  LIST_ENTRY entry;
  QvUsbRecord record;
} QueuedEvent;

// All state is under one lock: the requests are few and short.
static KSPIN_LOCK stateLock;
static DEVICE_OBJECT* controlDevice;
static Reader* readers[kMaxReaders];
static LIST_ENTRY relayRequests;  // pending QVUSB_IOCTL_NEXT_EVENT requests
static LIST_ENTRY queuedEvents;
static ULONG relayHandles;  // open handles of the control device

// ---- Requests held by the driver -------------------------------------------------------------

static VOID CompleteRequest(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

static Reader* ReaderOf(DEVICE_OBJECT* device);

// A cancelled request completes at once, or, under the late-cancel fault, when the reader's
// cancel timer runs out.
static VOID NTAPI CancelHeldRequest(DEVICE_OBJECT* device, IRP* irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Reader* reader = ReaderOf(device);
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  if (reader != NULL && reader->lateCancelMs > 0) {
    InsertTailList(&reader->lateCancels, &irp->Tail.Overlay.ListEntry);
    LARGE_INTEGER due;
    due.QuadPart = -10000LL * reader->lateCancelMs;  // relative, in 100 ns units
    KeSetTimer(&reader->cancelTimer, due, &reader->cancelDpc);
    KeReleaseSpinLock(&stateLock, irql);
    return;
  }
  KeReleaseSpinLock(&stateLock, irql);
  CompleteRequest(irp, STATUS_CANCELLED, 0);
}

static VOID NTAPI CompleteLateCancels(KDPC* dpc, PVOID context, PVOID unused1, PVOID unused2) {
  (void)dpc, (void)unused1, (void)unused2;
  Reader* reader = (Reader*)context;
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  while (!IsListEmpty(&reader->lateCancels)) {
    InsertTailList(&done, RemoveHeadList(&reader->lateCancels));
  }
  KeReleaseSpinLock(&stateLock, irql);
  while (!IsListEmpty(&done)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(&done), IRP, Tail.Overlay.ListEntry);
    CompleteRequest(irp, STATUS_CANCELLED, 0);
  }
}

// Holds `irp` on `list` until something completes it or it is cancelled. Called with the lock
// held; returns FALSE when the request was cancelled already (the caller completes it).
static BOOLEAN HoldRequest(LIST_ENTRY* list, IRP* irp) {
  IoSetCancelRoutine(irp, CancelHeldRequest);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) return FALSE;
  IoMarkIrpPending(irp);
  InsertTailList(list, &irp->Tail.Overlay.ListEntry);
  return TRUE;
}

// Takes the oldest held request off `list`, or NULL. A request whose cancel routine is already
// running is left to it.
static IRP* TakeRequest(LIST_ENTRY* list) {
  while (!IsListEmpty(list)) {
    LIST_ENTRY* entry = RemoveHeadList(list);
    IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    InitializeListHead(entry);
    if (IoSetCancelRoutine(irp, NULL) != NULL) return irp;
  }
  return NULL;
}

// Moves every held request of `list` to `done`, to be completed once the lock is released.
static VOID TakeAllRequests(LIST_ENTRY* list, LIST_ENTRY* done) {
  IRP* irp;
  while ((irp = TakeRequest(list)) != NULL) InsertTailList(done, &irp->Tail.Overlay.ListEntry);
}

static VOID CompleteAll(LIST_ENTRY* done, NTSTATUS status) {
  while (!IsListEmpty(done)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    CompleteRequest(irp, status, 0);
  }
}

// ---- Events for the relay ---------------------------------------------------------------------

// Hands an event to a waiting relay request, or queues it. Called with the lock held; a request
// to complete is returned in `ready`.
static VOID PostEvent(ULONG kind, const Reader* reader, const void* data, ULONG length,
                      IRP** ready) {
  *ready = NULL;
  if (relayHandles == 0) return;  // no relay: nobody to tell
  QueuedEvent* event = ExAllocatePoolWithTag(NonPagedPool, sizeof *event, kPoolTag);
  if (event == NULL) return;
  RtlZeroMemory(&event->record, sizeof event->record);
  event->record.kind = kind;
  event->record.device = reader->index;
  event->record.session = reader->session;
  RtlCopyMemory(event->record.name, reader->name, sizeof reader->name);
  if (length > QVUSB_DATA_MAX) length = QVUSB_DATA_MAX;
  if (length > 0) RtlCopyMemory(event->record.data, data, length);
  event->record.length = length;
  InsertTailList(&queuedEvents, &event->entry);

  IRP* irp = TakeRequest(&relayRequests);
  if (irp == NULL) return;
  event = CONTAINING_RECORD(RemoveHeadList(&queuedEvents), QueuedEvent, entry);
  RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &event->record, sizeof event->record);
  ExFreePoolWithTag(event, kPoolTag);
  *ready = irp;
}

static VOID CompleteEventRequest(IRP* irp) {
  if (irp != NULL) CompleteRequest(irp, STATUS_SUCCESS, sizeof(QvUsbRecord));
}

// ---- Reader devices --------------------------------------------------------------------------

static Reader* ReaderOf(DEVICE_OBJECT* device) {
  return device == controlDevice ? NULL : (Reader*)device->DeviceExtension;
}

static BOOLEAN IsPortDevice(DEVICE_OBJECT* device) {
  const Reader* reader = ReaderOf(device);
  return reader != NULL && reader->isPort;
}

// Whether `file` may use the device now; otherwise the status its request fails with.
static NTSTATUS AccessOf(const Reader* reader, const FILE_OBJECT* file) {
  if (reader->holder != file) return STATUS_ACCESS_DENIED;
  if (reader->refused) return STATUS_ACCESS_DENIED;
  if (reader->hungUp || relayHandles == 0) return STATUS_DEVICE_NOT_CONNECTED;
  return STATUS_SUCCESS;
}

static NTSTATUS ReaderCreate(Reader* reader, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  IRP* ready = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  if (reader->holder == NULL) {
    reader->holder = file;
    ++reader->session;
    reader->refused = FALSE;
    // Opened while no relay runs: no driver socket stands behind this session, even if a relay
    // comes later, so it behaves as a hung-up one.
    reader->hungUp = relayHandles == 0;
    reader->messageCount = 0;
    reader->notificationCount = 0;
    reader->holdNextWrite = FALSE;
    reader->lateCancelMs = 0;
    PostEvent(QVUSB_EVENT_OPEN, reader, NULL, 0, &ready);
  }
  KeReleaseSpinLock(&stateLock, irql);
  CompleteEventRequest(ready);
  CompleteRequest(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

static NTSTATUS ReaderClose(Reader* reader, IRP* irp) {
  FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  LIST_ENTRY done;
  InitializeListHead(&done);
  IRP* ready = NULL;
  BOOLEAN plugIn = FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  if (reader->holder == file) {
    plugIn = reader->unplugged;
    reader->unplugged = FALSE;
    PostEvent(QVUSB_EVENT_CLOSE, reader, NULL, 0, &ready);
    reader->holder = NULL;
    ++reader->session;
    TakeAllRequests(&reader->reads, &done);
    TakeAllRequests(&reader->notificationRequests, &done);
    TakeAllRequests(&reader->heldWrites, &done);
  }
  KeReleaseSpinLock(&stateLock, irql);
  CompleteEventRequest(ready);
  CompleteAll(&done, STATUS_CANCELLED);
  if (plugIn) IoSetDeviceInterfaceState(&reader->interfaceLink, TRUE);
  CompleteRequest(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

static NTSTATUS ReaderWrite(Reader* reader, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = stack->Parameters.Write.Length;
  IRP* ready = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  NTSTATUS status = AccessOf(reader, stack->FileObject);
  if (status == STATUS_SUCCESS && length > QVUSB_DATA_MAX) status = STATUS_INVALID_PARAMETER;
  if (status == STATUS_SUCCESS && reader->holdNextWrite) {
    // The hold-write fault: the frame never reaches the reader, and the write waits for its
    // cancel, as a write to a device that stopped taking data does.
    reader->holdNextWrite = FALSE;
    if (HoldRequest(&reader->heldWrites, irp)) {
      KeReleaseSpinLock(&stateLock, irql);
      return STATUS_PENDING;
    }
    status = STATUS_CANCELLED;
  } else if (status == STATUS_SUCCESS) {
    PostEvent(QVUSB_EVENT_WRITE, reader, irp->AssociatedIrp.SystemBuffer, length, &ready);
  }
  KeReleaseSpinLock(&stateLock, irql);
  CompleteEventRequest(ready);
  CompleteRequest(irp, status, status == STATUS_SUCCESS ? length : 0);
  return status;
}

// Copies the oldest message into a read request and returns the byte count. Lock held.
static ULONG TakeMessage(Reader* reader, IRP* irp) {
  const Message* message = &reader->messages[reader->messageHead];
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  if (length > message->length) length = message->length;
  RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, message->bytes, length);
  reader->messageHead = (reader->messageHead + 1) % kMessageSlots;
  --reader->messageCount;
  return length;
}

static NTSTATUS ReaderRead(Reader* reader, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  NTSTATUS status = AccessOf(reader, stack->FileObject);
  if (status == STATUS_SUCCESS) {
    if (reader->messageCount > 0) {
      count = TakeMessage(reader, irp);
    } else if (HoldRequest(&reader->reads, irp)) {
      KeReleaseSpinLock(&stateLock, irql);
      return STATUS_PENDING;
    } else {
      status = STATUS_CANCELLED;
    }
  }
  KeReleaseSpinLock(&stateLock, irql);
  CompleteRequest(irp, status, count);
  return status;
}

static NTSTATUS ReaderFlush(Reader* reader, IRP* irp) {
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  NTSTATUS status = AccessOf(reader, IoGetCurrentIrpStackLocation(irp)->FileObject);
  if (status == STATUS_SUCCESS) reader->messageCount = 0;
  KeReleaseSpinLock(&stateLock, irql);
  CompleteRequest(irp, status, 0);
  return status;
}

static VOID TakeNotification(Reader* reader, IRP* irp) {
  RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, reader->notifications[reader->notificationHead],
                QVUSB_NOTIFICATION_SIZE);
  reader->notificationHead = (reader->notificationHead + 1) % kNotificationSlots;
  --reader->notificationCount;
}

static NTSTATUS ReaderDeviceControl(Reader* reader, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG count = 0;
  KIRQL irql;
  if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCAN_NOTIFICATION) {
    CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < QVUSB_NOTIFICATION_SIZE) {
    CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
    return STATUS_BUFFER_TOO_SMALL;
  }
  KeAcquireSpinLock(&stateLock, &irql);
  NTSTATUS status = AccessOf(reader, stack->FileObject);
  if (status == STATUS_SUCCESS && reader->notificationCount > 0) {
    TakeNotification(reader, irp);
    count = QVUSB_NOTIFICATION_SIZE;
  } else if (status == STATUS_SUCCESS) {
    if (HoldRequest(&reader->notificationRequests, irp)) {
      KeReleaseSpinLock(&stateLock, irql);
      return STATUS_PENDING;
    }
    status = STATUS_CANCELLED;
  }
  KeReleaseSpinLock(&stateLock, irql);
  CompleteRequest(irp, status, count);
  return status;
}

// ---- What the relay delivers ------------------------------------------------------------------

// The reader is gone to its client: the waiting requests fail, and so will every later one of the
// session (AccessOf). Lock held; the requests to complete go to `done`.
static VOID HangUp(Reader* reader, LIST_ENTRY* done) {
  IRP* irp;
  reader->hungUp = TRUE;
  reader->messageCount = 0;
  reader->notificationCount = 0;
  while ((irp = TakeRequest(&reader->reads)) != NULL ||
         (irp = TakeRequest(&reader->notificationRequests)) != NULL ||
         (irp = TakeRequest(&reader->heldWrites)) != NULL) {
    irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    irp->IoStatus.Information = 0;
    InsertTailList(done, &irp->Tail.Overlay.ListEntry);
  }
}

// Applies one put to its reader. Lock held; requests to complete go to `done` (with their status
// and count already set).
static VOID ApplyPut(const QvUsbRecord* put, LIST_ENTRY* done) {
  if (put->device >= kMaxReaders || readers[put->device] == NULL) return;
  Reader* reader = readers[put->device];
  if (reader->holder == NULL || put->session != reader->session) return;  // an ended session
  IRP* irp;
  switch (put->kind) {
    case QVUSB_PUT_ANSWER:
      if (put->status == 0) break;
      reader->refused = TRUE;
      while ((irp = TakeRequest(&reader->reads)) != NULL) {
        irp->IoStatus.Status = STATUS_ACCESS_DENIED;
        irp->IoStatus.Information = 0;
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
      }
      break;
    case QVUSB_PUT_MESSAGE:
      if (put->length > QVUSB_MESSAGE_MAX) break;
      if (reader->messageCount == kMessageSlots) {  // the oldest unread message gives way
        reader->messageHead = (reader->messageHead + 1) % kMessageSlots;
        --reader->messageCount;
      }
      {
        Message* slot =
            &reader->messages[(reader->messageHead + reader->messageCount) % kMessageSlots];
        slot->length = put->length;
        RtlCopyMemory(slot->bytes, put->data, put->length);
        ++reader->messageCount;
      }
      if ((irp = TakeRequest(&reader->reads)) != NULL) {
        irp->IoStatus.Information = TakeMessage(reader, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
      }
      break;
    case QVUSB_PUT_NOTIFICATION:
      if (put->length != QVUSB_NOTIFICATION_SIZE) break;
      if (reader->notificationCount == kNotificationSlots) break;  // dropped, as unread ones are
      RtlCopyMemory(reader->notifications[(reader->notificationHead + reader->notificationCount) %
                                          kNotificationSlots],
                    put->data, QVUSB_NOTIFICATION_SIZE);
      ++reader->notificationCount;
      if ((irp = TakeRequest(&reader->notificationRequests)) != NULL) {
        TakeNotification(reader, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = QVUSB_NOTIFICATION_SIZE;
        InsertTailList(done, &irp->Tail.Overlay.ListEntry);
      }
      break;
    case QVUSB_PUT_HANGUP:
      HangUp(reader, done);
      break;
    case QVUSB_PUT_FAULT:
      reader->holdNextWrite = put->status == QVUSB_FAULT_HOLD_WRITE;
      reader->lateCancelMs = 0;
      if (put->status == QVUSB_FAULT_LATE_CANCEL && put->length == 4) {
        reader->lateCancelMs =
            put->data[0] | put->data[1] << 8 | put->data[2] << 16 | (ULONG)put->data[3] << 24;
      }
      if (put->status == QVUSB_FAULT_UNPLUG) {
        reader->unplugged = TRUE;  // the caller disables the interface once the lock is released
        HangUp(reader, done);
      }
      break;
    default:
      break;
  }
}

static VOID CompletePrepared(LIST_ENTRY* done) {
  while (!IsListEmpty(done)) {
    IRP* irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// ---- The control device -----------------------------------------------------------------------

static NTSTATUS ControlCreateClose(IRP* irp, BOOLEAN create) {
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  if (create) {
    ++relayHandles;
  } else if (relayHandles > 0 && --relayHandles == 0) {
    // The relay is gone: its readers' connections are too.
    while (!IsListEmpty(&queuedEvents)) {
      ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&queuedEvents), QueuedEvent, entry),
                        kPoolTag);
    }
    for (ULONG i = 0; i < kMaxReaders; ++i) {
      if (readers[i] == NULL || readers[i]->holder == NULL) continue;
      QvUsbRecord hangup;
      RtlZeroMemory(&hangup, sizeof hangup);
      hangup.kind = QVUSB_PUT_HANGUP;
      hangup.device = i;
      hangup.session = readers[i]->session;
      ApplyPut(&hangup, &done);
    }
  }
  KeReleaseSpinLock(&stateLock, irql);
  CompletePrepared(&done);
  CompleteRequest(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

static NTSTATUS ControlDeviceControl(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  LIST_ENTRY done;
  InitializeListHead(&done);
  KIRQL irql;
  if (code == QVUSB_IOCTL_NEXT_EVENT) {
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QvUsbRecord)) {
      CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return STATUS_BUFFER_TOO_SMALL;
    }
    KeAcquireSpinLock(&stateLock, &irql);
    if (IsListEmpty(&queuedEvents)) {
      const BOOLEAN held = HoldRequest(&relayRequests, irp);
      KeReleaseSpinLock(&stateLock, irql);
      if (held) return STATUS_PENDING;
      CompleteRequest(irp, STATUS_CANCELLED, 0);
      return STATUS_CANCELLED;
    }
    QueuedEvent* event = CONTAINING_RECORD(RemoveHeadList(&queuedEvents), QueuedEvent, entry);
    KeReleaseSpinLock(&stateLock, irql);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &event->record, sizeof event->record);
    ExFreePoolWithTag(event, kPoolTag);
    CompleteRequest(irp, STATUS_SUCCESS, sizeof(QvUsbRecord));
    return STATUS_SUCCESS;
  }
  if (code == QVUSB_IOCTL_PUT) {
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(QvUsbRecord)) {
      CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
      return STATUS_INVALID_PARAMETER;
    }
    const QvUsbRecord* put = (const QvUsbRecord*)irp->AssociatedIrp.SystemBuffer;
    KeAcquireSpinLock(&stateLock, &irql);
    ApplyPut(put, &done);
    Reader* unplugged = put->kind == QVUSB_PUT_FAULT && put->status == QVUSB_FAULT_UNPLUG &&
                                put->device < kMaxReaders && readers[put->device] != NULL &&
                                readers[put->device]->unplugged
                            ? readers[put->device]
                            : NULL;
    KeReleaseSpinLock(&stateLock, irql);
    // Interface states change at passive level, outside the lock.
    if (unplugged != NULL) IoSetDeviceInterfaceState(&unplugged->interfaceLink, FALSE);
    CompletePrepared(&done);
    CompleteRequest(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// ---- Dispatch ---------------------------------------------------------------------------------

// A port device takes opens and closes, and no request.
static NTSTATUS RefuseOnPort(IRP* irp, BOOLEAN openOrClose) {
  const NTSTATUS status = openOrClose ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
  CompleteRequest(irp, status, 0);
  return status;
}

static NTSTATUS NTAPI DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
  if (IsPortDevice(device)) return RefuseOnPort(irp, TRUE);
  Reader* reader = ReaderOf(device);
  return reader != NULL ? ReaderCreate(reader, irp) : ControlCreateClose(irp, TRUE);
}

static NTSTATUS NTAPI DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
  if (IsPortDevice(device)) return RefuseOnPort(irp, TRUE);
  Reader* reader = ReaderOf(device);
  return reader != NULL ? ReaderClose(reader, irp) : ControlCreateClose(irp, FALSE);
}

static NTSTATUS NTAPI DispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
  (void)device;
  CompleteRequest(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

static NTSTATUS NTAPI DispatchRead(DEVICE_OBJECT* device, IRP* irp) {
  if (IsPortDevice(device)) return RefuseOnPort(irp, FALSE);
  Reader* reader = ReaderOf(device);
  if (reader == NULL) {
    CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return ReaderRead(reader, irp);
}

static NTSTATUS NTAPI DispatchWrite(DEVICE_OBJECT* device, IRP* irp) {
  if (IsPortDevice(device)) return RefuseOnPort(irp, FALSE);
  Reader* reader = ReaderOf(device);
  if (reader == NULL) {
    CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return ReaderWrite(reader, irp);
}

static NTSTATUS NTAPI DispatchFlush(DEVICE_OBJECT* device, IRP* irp) {
  if (IsPortDevice(device)) return RefuseOnPort(irp, FALSE);
  Reader* reader = ReaderOf(device);
  if (reader == NULL) {
    CompleteRequest(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  return ReaderFlush(reader, irp);
}

static NTSTATUS NTAPI DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) {
  if (IsPortDevice(device)) return RefuseOnPort(irp, FALSE);
  Reader* reader = ReaderOf(device);
  return reader != NULL ? ReaderDeviceControl(reader, irp) : ControlDeviceControl(irp);
}

static NTSTATUS NTAPI DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  Reader* reader = ReaderOf(device);
  if (reader == NULL) {
    CompleteRequest(irp, STATUS_NOT_SUPPORTED, 0);
    return STATUS_NOT_SUPPORTED;
  }
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  DEVICE_OBJECT* lower = reader->lower;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      IoSetDeviceInterfaceState(&reader->interfaceLink, TRUE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: {
      IoSetDeviceInterfaceState(&reader->interfaceLink, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL) break;
      KIRQL irql;
      KeAcquireSpinLock(&stateLock, &irql);
      if (!reader->isPort) readers[reader->index] = NULL;
      KeReleaseSpinLock(&stateLock, irql);
      IoSkipCurrentIrpStackLocation(irp);
      NTSTATUS status = IoCallDriver(lower, irp);
      RtlFreeUnicodeString(&reader->interfaceLink);
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return status;
    }
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

// ---- Devices ----------------------------------------------------------------------------------

// Reads a name from the device's hardware key, where the installer put it: "ReaderName" for a
// reader device, "PortName" for a port device.
static NTSTATUS ReadDeviceName(DEVICE_OBJECT* pdo, const WCHAR* which, char* name) {
  HANDLE key;
  NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, which);
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + QVUSB_NAME_MAX * sizeof(WCHAR)];
  } value;
  ULONG size = 0;
  status =
      ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &value, sizeof value, &size);
  ZwClose(key);
  if (!NT_SUCCESS(status)) return status;
  if (value.info.Type != REG_SZ) return STATUS_OBJECT_TYPE_MISMATCH;
  const WCHAR* text = (const WCHAR*)value.info.Data;
  const ULONG characters = value.info.DataLength / sizeof(WCHAR);
  ULONG i = 0;
  for (; i < characters && i + 1 < QVUSB_NAME_MAX && text[i] != 0; ++i) {
    if (text[i] > 0x7E) return STATUS_OBJECT_NAME_INVALID;
    name[i] = (char)text[i];
  }
  name[i] = 0;
  return i > 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

static NTSTATUS NTAPI AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  char name[QVUSB_NAME_MAX];
  BOOLEAN isPort = FALSE;
  NTSTATUS status = ReadDeviceName(pdo, QVUSB_READER_NAME_VALUE, name);
  if (!NT_SUCCESS(status)) {
    status = ReadDeviceName(pdo, QVUSB_PORT_NAME_VALUE, name);
    if (!NT_SUCCESS(status)) return status;
    isPort = TRUE;
  }
  ULONG index = 0;
  while (!isPort && index < kMaxReaders && readers[index] != NULL) ++index;
  if (!isPort && index == kMaxReaders) return STATUS_INSUFFICIENT_RESOURCES;

  DEVICE_OBJECT* device;
  status = IoCreateDevice(driver, sizeof(Reader), NULL, FILE_DEVICE_UNKNOWN,
                          FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  Reader* reader = (Reader*)device->DeviceExtension;
  RtlZeroMemory(reader, sizeof *reader);
  reader->isPort = isPort;
  reader->index = index;
  reader->self = device;
  RtlCopyMemory(reader->name, name, sizeof name);
  InitializeListHead(&reader->reads);
  InitializeListHead(&reader->notificationRequests);
  InitializeListHead(&reader->heldWrites);
  InitializeListHead(&reader->lateCancels);
  KeInitializeTimer(&reader->cancelTimer);
  KeInitializeDpc(&reader->cancelDpc, CompleteLateCancels, reader);
  status = IoRegisterDeviceInterface(pdo, isPort ? &kComPortInterfaceClass : &kReaderInterfaceClass,
                                     NULL, &reader->interfaceLink);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(device);
    return status;
  }
  reader->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  if (isPort) return STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&stateLock, &irql);
  readers[index] = reader;
  KeReleaseSpinLock(&stateLock, irql);
  return STATUS_SUCCESS;
}

static VOID NTAPI DriverUnload(DRIVER_OBJECT* driver) {
  (void)driver;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, QVUSB_CONTROL_LINK);
  IoDeleteSymbolicLink(&link);
  if (controlDevice != NULL) IoDeleteDevice(controlDevice);
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  (void)registryPath;
  KeInitializeSpinLock(&stateLock);
  InitializeListHead(&relayRequests);
  InitializeListHead(&queuedEvents);

  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, QVUSB_CONTROL_DEVICE);
  RtlInitUnicodeString(&link, QVUSB_CONTROL_LINK);
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &controlDevice);
  if (!NT_SUCCESS(status)) return status;
  controlDevice->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(controlDevice);
    controlDevice = NULL;
    return status;
  }
  controlDevice->Flags &= ~DO_DEVICE_INITIALIZING;

  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
  driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
