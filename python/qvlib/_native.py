# SPDX-License-Identifier: MIT
"""The C interface through ctypes: loading the library, the records of qvlib.h and the
prototypes of its functions, and the turning of a 1/0 result into an Error."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Any, Optional

from .errors import Error, error_for

# The library's calling convention: __stdcall on 32-bit Windows (the same as the C one on
# 64-bit Windows), the C one elsewhere.
if sys.platform == "win32":
    _LibraryType: Any = ctypes.WinDLL
    _FunctionType: Any = ctypes.WINFUNCTYPE
    DEFAULT_LIBRARY = "QVLIB.dll"
else:
    _LibraryType = ctypes.CDLL
    _FunctionType = ctypes.CFUNCTYPE
    DEFAULT_LIBRARY = "libqvlib.so.1"

u8 = ctypes.c_uint8
u32 = ctypes.c_uint32
i32 = ctypes.c_int32
handle = ctypes.c_void_p
u8p = ctypes.POINTER(ctypes.c_uint8)
u32p = ctypes.POINTER(ctypes.c_uint32)
i32p = ctypes.POINTER(ctypes.c_int32)


class CardInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("type", u8), ("uid", u8 * 10), ("uidLength", u8)]


class ReaderInfo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("model", ctypes.c_char * 6), ("reserved6", u8 * 2), ("version", ctypes.c_uint16),
                ("reserved10", u8 * 3), ("zero", u8)]


class ReaderSerialNo(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("bytes", u8 * 16)]


class ISO15693TagEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("dsfid", u8), ("uid", u8 * 8)]


class CardProperties(ctypes.Structure):
    _fields_ = [("type", u8), ("uid", u8 * 10), ("uidLength", u8), ("stateBit0", u32),
                ("stateBit1", u32), ("cid", u8), ("stateByte3", u8),
                ("devicePath", ctypes.c_char_p)]


#: void (QVAPI *)(void *reader, uint32_t value)
ScanCallback = _FunctionType(None, handle, u32)

# name: (result type, argument types)
_PROTOTYPES: dict[str, tuple[Any, list[Any]]] = {
    "QV7200_ListReaders": (u32, [ctypes.c_void_p, u32p]),
    "QV8800_ListReaders": (u32, [ctypes.c_void_p, u32p]),
    "QV7200_FreeMemory": (u32, [ctypes.c_void_p]),
    "QV8800_FreeMemory": (u32, [ctypes.c_void_p]),
    "QV7200_OpenReader": (handle, [ctypes.c_char_p]),
    "QV8800_OpenReader": (handle, [ctypes.c_char_p]),
    "QV7200_CloseReader": (u32, [handle]),
    "QV8800_CloseReader": (u32, [handle]),
    "QV7200_GetReaderInfo": (u32, [handle, ctypes.POINTER(ReaderInfo)]),
    "QV8800_GetReaderInfo": (u32, [handle, ctypes.POINTER(ReaderInfo)]),
    "QV8800_GetReaderSerialNo": (u32, [handle, ctypes.POINTER(ReaderSerialNo)]),
    "QV7200_EnterPowerDown": (u32, [handle]),
    "QV8800_EnterPowerDown": (u32, [handle]),
    "QV7200_SwitchRFField": (u32, [handle, u32]),
    "QV8800_SwitchRFField": (u32, [handle, u32]),
    "QV7200_ScanCard": (u32, [handle, u32, u32, ScanCallback]),
    "QV8800_ScanCard": (u32, [handle, u32, u32, ScanCallback]),
    "QV7200_StopScanCard": (u32, [handle]),
    "QV8800_StopScanCard": (u32, [handle]),
    "QV7200_ListCard": (u32, [handle, u32, ctypes.POINTER(CardInfo), u32]),
    "QV7200_HaltCard": (u32, [handle, ctypes.POINTER(CardInfo)]),
    "QV7200_ConnectCard": (handle, [handle, ctypes.POINTER(CardInfo), u8p]),
    "QV7200_DisconnectCard": (u32, [handle]),
    "QV7200_QueryCardProperties": (u32, [handle, ctypes.POINTER(CardProperties)]),
    "QV7200_TransmitAPDU": (u32, [handle, u8p, u32, u8p, u32p]),
    "QV7200_MifareSaveKeyE2": (u32, [handle, u32, u32, u8p]),
    "QV7200_MifareAuthKeyE2": (u32, [handle, u32, u32, u32, u8p]),
    "QV7200_MifareAuthKey": (u32, [handle, u32, u8p, u32, u8p]),
    "QV7200_MifareRead": (u32, [handle, u32, u8p, u8p]),
    "QV7200_MifareWrite": (u32, [handle, u32, u8p, u32]),
    "QV7200_MifareGetValue": (u32, [handle, u32, i32p]),
    "QV7200_MifareValueOper": (u32, [handle, u32, u32, u32, i32p]),
    "QV7200_MifareInitValue": (u32, [handle, u32, i32p]),
    "QV7200_ListISO15693Tag": (u32, [handle, u32, ctypes.c_void_p, u32p]),
    "QV7200_ISO15693TagControl": (u32, [handle, u32, u8p, u8p, u32p]),
    "QV7200_ISO15693DataControl": (u32, [handle, u32, u32, u8p, u8p, u32p]),
    "QV7200_ISO15693Read": (u32, [handle, u32, u32, u8p, u32, u32, u8p, u32p]),
    "QV7200_ISO15693Write": (u32, [handle, u32, u8p, u32, u8p, u32p]),
    "QV7200_ISO15693FreeRead": (u32, [handle, u8p, u32, u8p, u32p]),
    "QV7200_ISO15693FreeWrite": (u32, [handle, u8p, u32, u8p, u32p]),
    "QV8800_GetQtagFullBand": (u32, [handle, u8p, u32p]),
    "QV8800_GetQtagSingleBand": (u32, [handle, u32, u8p, u32p]),
    "QV8800_GetScanResult": (u32, [handle, u8p, u32p]),
}
if sys.platform != "win32":
    # On Windows the header's last-error functions are GetLastError and SetLastError.
    _PROTOTYPES["QVLIB_GetLastError"] = (u32, [])
    _PROTOTYPES["QVLIB_SetLastError"] = (None, [u32])


class _Library:
    """The loaded library with its prototypes set; loaded at the first call."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._dll: Any = None

    def path(self) -> str:
        """The file loaded: $QVLIB_LIBRARY when set, else the installed library by its name."""
        return os.environ.get("QVLIB_LIBRARY") or DEFAULT_LIBRARY

    def dll(self) -> Any:
        with self._lock:
            if self._dll is None:
                self._dll = self._load(self.path())
            return self._dll

    @staticmethod
    def _load(path: str) -> Any:
        try:
            # use_last_error: ctypes keeps the thread's Windows last-error code of each call.
            dll = _LibraryType(path, use_last_error=True)
        except OSError as error:
            raise OSError(f"qvlib: cannot load the QVLIB library {path!r} ({error}); install "
                          "it, or name its file in QVLIB_LIBRARY") from error
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(dll, name)
            function.restype = restype
            function.argtypes = argtypes
        return dll


library = _Library()


def function(name: str) -> Any:
    """The C function `name`."""
    return getattr(library.dll(), name)


def last_error() -> int:
    """The calling thread's last-error code, as the last call on this thread left it."""
    if sys.platform == "win32":
        return int(ctypes.get_last_error()) & 0xFFFFFFFF
    return int(function("QVLIB_GetLastError")())


def call(name: str, *arguments: Any, detail: Optional[str] = None) -> int:
    """Calls `name`; a 0 result raises the Error of the last-error code (``detail`` tells what
    the call was about)."""
    if function(name)(*arguments) == 0:
        raise error_for(name, last_error(), detail)
    return 1


def call_unless(name: str, absent: int, *arguments: Any) -> bool:
    """As call, but a failure with `absent` is a normal "nothing there" and returns False."""
    if function(name)(*arguments) != 0:
        return True
    code = last_error()
    if code == absent:
        return False
    raise error_for(name, code)


def buffer(data: bytes) -> Any:
    """A C byte array holding `data` (the library reads it, or writes into it)."""
    return (u8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))


def pointer_to(array: Optional[Any]) -> Any:
    """A uint8_t* to the start of `array`, or NULL for None."""
    return None if array is None else ctypes.cast(array, u8p)


