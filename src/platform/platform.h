// SPDX-License-Identifier: MIT
// The operating-system boundary. Every subsystem reaches the OS only through these functions.
// Each one stands for one Win32 call of the same name and keeps its contract; the backend is
// chosen at link time (win32/, posix/, or the fake of the unit tests).
//
// Error convention: a function that returns Error gives 0 for success and otherwise the Win32
// error code that GetLastError() would give right after the failing Win32 call. Waits return the
// Win32 wait result instead (kWaitObject0, kWaitTimeout, kWaitFailed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/interface_classes.h"

namespace qv::platform {

using Error = std::uint32_t;

// Win32 values used across the boundary.
inline constexpr Error kErrorSuccess = 0;
inline constexpr Error kErrorFileNotFound = 2;
inline constexpr Error kErrorAccessDenied = 5;
inline constexpr Error kErrorInvalidHandle = 6;
inline constexpr Error kErrorNotEnoughMemory = 8;
inline constexpr Error kErrorGenFailure = 31;
inline constexpr Error kErrorNotSupported = 50;
inline constexpr Error kErrorInvalidParameter = 87;
inline constexpr Error kErrorInsufficientBuffer = 122;
inline constexpr Error kErrorInvalidName = 123;
inline constexpr Error kErrorNoMoreItems = 259;
inline constexpr Error kErrorOperationAborted = 995;
inline constexpr Error kErrorIoIncomplete = 996;
inline constexpr Error kErrorIoPending = 997;
inline constexpr Error kErrorTimeout = 1460;

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned = 0x80;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Opaque objects of the backend. A null pointer is "no object" (INVALID_HANDLE_VALUE or NULL).
struct Device;
struct Event;
struct Thread;
struct DeviceInfoSet;

// ---- Devices: CreateFileA, CloseHandle ------------------------------------------------------

// CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share 0, NULL, OPEN_EXISTING,
// FILE_FLAG_OVERLAPPED, NULL): an exclusive open for overlapped I/O.
Error CreateFileA(const char* path, Device** device);
void CloseHandle(Device* device);

// ---- Serial ports: DCB, COMMTIMEOUTS, ClearCommBreak, PurgeComm ------------------------------

inline constexpr std::uint8_t kNoParity = 0;
inline constexpr std::uint8_t kOneStopBit = 0;
inline constexpr std::uint8_t kDtrControlDisable = 0;
inline constexpr std::uint8_t kRtsControlDisable = 0;

// The DCB fields the library sets. `native` carries the backend's whole record from
// GetCommState to SetCommState, so every field not named here keeps the value it had.
struct CommState {
  std::uint32_t baudRate = 0;
  std::uint8_t byteSize = 0;
  std::uint8_t parity = 0;
  std::uint8_t stopBits = 0;
  bool fBinary = false;
  bool fParity = false;
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  std::uint8_t fDtrControl = 0;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = false;
  bool fNull = false;
  std::uint8_t fRtsControl = 0;
  alignas(8) unsigned char native[64] = {};
};

struct CommTimeouts {
  std::uint32_t readIntervalTimeout = 0;
  std::uint32_t readTotalTimeoutMultiplier = 0;
  std::uint32_t readTotalTimeoutConstant = 0;
  std::uint32_t writeTotalTimeoutMultiplier = 0;
  std::uint32_t writeTotalTimeoutConstant = 0;
};

Error GetCommState(Device* device, CommState* state);
Error SetCommState(Device* device, const CommState& state);
Error GetCommTimeouts(Device* device, CommTimeouts* timeouts);
Error SetCommTimeouts(Device* device, const CommTimeouts& timeouts);
Error ClearCommBreak(Device* device);

inline constexpr std::uint32_t kPurgeTxAbort = 0x01;
inline constexpr std::uint32_t kPurgeRxAbort = 0x02;
inline constexpr std::uint32_t kPurgeTxClear = 0x04;
inline constexpr std::uint32_t kPurgeRxClear = 0x08;
Error PurgeComm(Device* device, std::uint32_t flags);

// FlushFileBuffers on a USB driver device.
Error FlushFileBuffers(Device* device);

// ---- Overlapped I/O: WriteFile, ReadFile, GetOverlappedResult, CancelIo, DeviceIoControl -----

// The OVERLAPPED record of one operation in flight. `event` is signalled when the operation
// completes (also when it completes at once). `state` is the backend's: it holds the native
// record and what the backend needs to finish the operation. The record must stay in place,
// with its buffer, until the operation has been completed by GetOverlappedResult.
struct Overlapped {
  Event* event = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t offsetHigh = 0;
  alignas(8) unsigned char state[64] = {};
};

// Issue an operation. Result: 0 when it completed at once, kErrorIoPending when it is under way,
// any other code when it failed to start. Either way of success is finished by
// GetOverlappedResult, which yields the byte count.
Error WriteFile(Device* device, const void* buffer, std::uint32_t size, Overlapped* overlapped);
Error ReadFile(Device* device, void* buffer, std::uint32_t size, Overlapped* overlapped);
Error GetOverlappedResult(Device* device, Overlapped* overlapped, std::uint32_t* count, bool wait);
// Cancels the operations that the calling thread has under way on the device; each then
// completes with kErrorOperationAborted (or with what it had done, if it was finishing).
Error CancelIo(Device* device);

// The USB driver's card-presence notification request.
inline constexpr std::uint32_t kIoctlScanNotification = 0x222008;
Error DeviceIoControl(Device* device, std::uint32_t code, void* output, std::uint32_t outputSize,
                      std::uint32_t* returned, Overlapped* overlapped);

// ---- Events, waits, threads -------------------------------------------------------------------

// CreateEventA(NULL, manualReset, initialState, NULL).
Error CreateEventA(bool manualReset, bool initialState, Event** event);
void CloseEvent(Event* event);
Error SetEvent(Event* event);
Error ResetEvent(Event* event);
// WaitForSingleObject: kWaitObject0 when signalled (an auto-reset event is taken in the same
// step), kWaitTimeout after `milliseconds` (kInfinite: never), kWaitFailed on a bad object.
std::uint32_t WaitForSingleObject(Event* event, std::uint32_t milliseconds);
// WaitForMultipleObjects(count, events, FALSE, milliseconds): kWaitObject0 + index of the
// lowest-numbered signalled event.
std::uint32_t WaitForMultipleObjects(std::uint32_t count, Event* const* events,
                                     std::uint32_t milliseconds);

using ThreadStart = void (*)(void* parameter);
// CreateThread with default security and stack, running at once.
Error CreateThread(ThreadStart start, void* parameter, Thread** thread);
// WaitForSingleObject on a thread: kWaitObject0 once it has ended.
std::uint32_t WaitForThread(Thread* thread, std::uint32_t milliseconds);
void CloseThread(Thread* thread);

// ---- Clock, last-error code, library heap ---------------------------------------------------

// timeGetTime: milliseconds, wrapping at 2^32.
std::uint32_t TimeGetTime();
// Sleep: suspends the calling thread for at least `milliseconds`, without using the processor.
void Sleep(std::uint32_t milliseconds);

// The calling thread's last-error code (SetLastError / GetLastError).
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// The heap whose blocks the library hands to callers; null when memory cannot be had.
void* HeapAlloc(std::size_t size);
void HeapFree(void* block);

// ---- Diagnostics: the environment and the frame trace's output --------------------------------

// GetEnvironmentVariableA: the variable's length without its zero byte when it fits in `size`
// bytes (copied with the zero byte), the size it needs with the zero byte when it does not, 0 when
// it is not set.
std::uint32_t GetEnvironmentVariableA(const char* name, char* value, std::uint32_t size);

// Where trace lines go: standard error when `path` is null (never closed by CloseTraceOutput),
// else the file `path`, created when missing and written at its end only (FILE_APPEND_DATA,
// shared with every other writer), so that lines of several readers and processes never mix.
struct TraceOutput;
Error OpenTraceOutput(const char* path, TraceOutput** output);
// One write of the whole line; a line that cannot be written is lost, as a trace may lose it.
void WriteTraceOutput(TraceOutput* output, const char* text, std::uint32_t size);
void CloseTraceOutput(TraceOutput* output);

// GetLocalTime: the wall-clock time of day.
struct TimeOfDay {
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};
void GetLocalTime(TimeOfDay* time);

// GetSystemTimePreciseAsFileTime: the UTC time in 100-nanosecond units since 1601-01-01, as
// precise as the system keeps it (a capture file's time stamps are microseconds).
std::uint64_t GetSystemTimePreciseAsFileTime();

// ---- Enumeration: SetupAPI and the registry -------------------------------------------------

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

inline constexpr std::uint32_t kRegSz = 1;

// SetupDiGetClassDevsA(cls, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE). A set that
// cannot be had is returned as null; the calls below on a null set fail at once.
DeviceInfoSet* SetupDiGetClassDevsA(const Guid& cls);
void SetupDiDestroyDeviceInfoList(DeviceInfoSet* set);

// SetupDiEnumDeviceInterfaces for member `index`, then SetupDiGetDeviceInterfaceDetailA for its
// size and, in a block of that size, its DevicePath. 0 with the zero-terminated path in `path`;
// kErrorNoMoreItems past the last member; kErrorInsufficientBuffer when the path does not fit in
// `capacity` bytes; any other code when the detail cannot be read.
Error GetDeviceInterfacePath(DeviceInfoSet* set, const Guid& cls, std::uint32_t index, char* path,
                             std::size_t capacity);

// SetupDiEnumDeviceInfo for member `index`: 0 when it exists, kErrorNoMoreItems past the last.
Error SetupDiEnumDeviceInfo(DeviceInfoSet* set, std::uint32_t index);
// SetupDiOpenDevRegKey(DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE), RegQueryValueExA of
// "PortName" into `value` (capacity bytes), RegCloseKey. On 0, *type is the value's type and
// *size its size in bytes as the registry reports it (a string's includes its terminator).
Error QueryPortName(DeviceInfoSet* set, std::uint32_t index, char* value, std::uint32_t capacity,
                    std::uint32_t* type, std::uint32_t* size);

// The class of the reader's USB driver, and the system's serial-port class.
inline constexpr Guid kReaderUsbInterfaceClass = QV_READER_USB_INTERFACE_CLASS;
inline constexpr Guid kGuidDevinterfaceComport = QV_COMPORT_INTERFACE_CLASS;

// Whether a "PortName" value names a serial port that may be probed: on Windows the name is
// longer than three characters and begins with "COM"; other systems have their own form.
bool IsSerialPortName(const char* name, std::size_t length);

}  // namespace qv::platform
