// SPDX-License-Identifier: MIT
// The records that the wine test driver and its user-mode relay exchange on the driver's control
// device (inverted call): the relay keeps a QVUSB_IOCTL_NEXT_EVENT request pending, which the
// driver completes with what a client did on a reader device (open, write, close); the relay
// answers with QVUSB_IOCTL_PUT records for what the reader's driver socket delivered.
#ifndef QVUSB_RELAY_PROTOCOL_H
#define QVUSB_RELAY_PROTOCOL_H

#define QVUSB_CONTROL_DEVICE L"\\Device\\QvUsbRelay"
#define QVUSB_CONTROL_LINK L"\\DosDevices\\QvUsbRelay"
#define QVUSB_CONTROL_PATH "\\\\.\\QvUsbRelay"

// Buffered, from the relay to the driver and back; codes of the vendor range.
#define QVUSB_IOCTL_NEXT_EVENT \
  CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define QVUSB_IOCTL_PUT CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The device-registry value of a reader device that names the emulated reader it relays to.
#define QVUSB_READER_NAME_VALUE L"ReaderName"
#define QVUSB_READER_NAME_VALUE_A "ReaderName"
// The value of a serial-port device that names its COM port, as a port driver's device has it.
#define QVUSB_PORT_NAME_VALUE L"PortName"
#define QVUSB_PORT_NAME_VALUE_A "PortName"

enum {
  QVUSB_NAME_MAX = 64,     // a reader name with its zero byte
  QVUSB_DATA_MAX = 512,    // the largest request frame, with room to spare
  QVUSB_MESSAGE_MAX = 64,  // what one read of the device returns at most
  QVUSB_NOTIFICATION_SIZE = 10
};

// Events, driver to relay.
enum {
  QVUSB_EVENT_OPEN = 1,   // a client opened the device: connect to the reader `name`
  QVUSB_EVENT_WRITE = 2,  // one request frame for the reader, `length` bytes of `data`
  QVUSB_EVENT_CLOSE = 3   // the client closed the device: release the reader
};

// Puts, relay to driver.
enum {
  QVUSB_PUT_ANSWER = 11,        // the driver socket's answer to the open, a Win32 code in `status`
  QVUSB_PUT_MESSAGE = 12,       // one message of a reply, at most 64 bytes
  QVUSB_PUT_NOTIFICATION = 13,  // one 10-byte scan notification
  QVUSB_PUT_HANGUP = 14,        // the reader's driver closed the connection
  QVUSB_PUT_FAULT = 15          // a fault of the driver for this session: `status` says which
};

// The driver's faults, armed by a test with a line "driver NAME FAULT [MS]" on the bridge's
// control connection and cleared by the next open. A 4-byte little-endian count of milliseconds
// in `data` goes with QVUSB_FAULT_LATE_CANCEL. An unplugged reader's device leaves the interface
// list and fails every request of the session with STATUS_DEVICE_NOT_CONNECTED, as a removed USB
// device does; once the client has closed its handle the device is plugged in again.
enum {
  QVUSB_FAULT_CLEAR = 0,        // "clear": behave again
  QVUSB_FAULT_HOLD_WRITE = 1,   // "hold-write": the next write stays pending until cancelled
  QVUSB_FAULT_LATE_CANCEL = 2,  // "late-cancel MS": a cancelled request completes MS ms later
  QVUSB_FAULT_UNPLUG = 3        // "unplug": the reader is gone until the client closes (below)
};

// `device` is the reader device's index, `session` counts the opens of that device, so that a
// put for a session that has ended is dropped.
typedef struct QvUsbRecord {
  unsigned int kind;
  unsigned int device;
  unsigned int session;
  unsigned int status;
  unsigned int length;
  char name[QVUSB_NAME_MAX];
  unsigned char data[QVUSB_DATA_MAX];
} QvUsbRecord;

#endif
