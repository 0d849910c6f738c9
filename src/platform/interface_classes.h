// SPDX-License-Identifier: MIT
// The device-interface classes whose members are readers, as brace initializers of a GUID
// (Data1, Data2, Data3, Data4) that C and C++ both read: the library's enumeration (platform.h)
// and the wine test driver that stands in for the readers' USB driver (tests/windows/wine-usb)
// take them from here, so that the driver registers exactly the class the library lists.
#ifndef QVLIB_PLATFORM_INTERFACE_CLASSES_H
#define QVLIB_PLATFORM_INTERFACE_CLASSES_H

// clang-format off
// {8A9F307F-716B-4001-A651-215B6A4A11C2}: the readers' USB driver's devices.
#define QV_READER_USB_INTERFACE_CLASS \
  {0x8A9F307F, 0x716B, 0x4001, {0xA6, 0x51, 0x21, 0x5B, 0x6A, 0x4A, 0x11, 0xC2}}
// {86E0D1E0-8089-11D0-9CE4-08003E301F73}: GUID_DEVINTERFACE_COMPORT, the system's serial ports.
#define QV_COMPORT_INTERFACE_CLASS \
  {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}}
// clang-format on

#endif
