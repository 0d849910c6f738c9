# SPDX-License-Identifier: MIT
"""qvlib.Error and the names and meanings of the library's error codes."""

from __future__ import annotations

import builtins
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple, Type

from ._errors import LIBRARY_ERRORS, ErrorCode
from .records import NamedIntEnum

# The generated table's enumeration prints by name, as the package's others do.
setattr(ErrorCode, "__str__", NamedIntEnum.__str__)
setattr(ErrorCode, "__format__", NamedIntEnum.__format__)

__all__ = ["Error", "InvalidArgument", "NoCardError", "CardRemovedError", "AuthenticationError",
           "TimeoutError", "ReaderBusyError", "ErrorCode", "ErrorDescription", "describe_error",
           "format_error", "error_for"]


@dataclass(frozen=True)
class ErrorDescription:
    """The name and meaning of one error code, as ``qv::DescribeError`` gives them."""

    code: int
    name: str
    meaning: str


_DESCRIPTIONS = {code: ErrorDescription(code, name, meaning)
                 for code, name, meaning in LIBRARY_ERRORS}


def describe_error(code: int) -> ErrorDescription:
    """The name and meaning of ``code``; codes the library does not name are UNKNOWN_ERROR."""
    return _DESCRIPTIONS.get(
        code, ErrorDescription(code, "UNKNOWN_ERROR", "an error code the library does not name"))


def format_error(code: int) -> str:
    """``NAME (code): meaning``, the code in decimal below 0x10000 and in hex above."""
    description = describe_error(code)
    number = str(int(code)) if code < 0x10000 else f"0x{code:08X}"
    return f"{description.name} ({number}): {description.meaning}"


class Error(Exception):
    """A failed library call: the C function's name and the error code it left.

    ``code`` is the Win32 value (an ``int``, equal to the matching ``ErrorCode``), ``name`` its
    Win32 name, ``meaning`` what it means for a caller of this library, ``function`` the C
    function that failed (``"QV7200_MifareRead"``), ``detail`` what the Python layer adds, if
    anything.
    """

    def __init__(self, function: str, code: int, detail: Optional[str] = None) -> None:
        self.function = function
        self.code = code
        self.detail = detail
        message = f"{function} failed: {format_error(code)}"
        super().__init__(f"{message} ({detail})" if detail else message)

    @property
    def name(self) -> str:
        return describe_error(self.code).name

    @property
    def meaning(self) -> str:
        return describe_error(self.code).meaning

    def __reduce__(self) -> Tuple[type, Tuple[object, ...]]:
        return (type(self), (self.function, self.code, self.detail))


class InvalidArgument(Error, ValueError):
    """An argument that the call cannot take (a key that is not 6 bytes, a UID that is not 8):
    refused before the library is called, with ``ERROR_INVALID_PARAMETER``. It is also a
    ``ValueError``."""

    def __init__(self, function: str, detail: str) -> None:
        super().__init__(function, int(ErrorCode.ERROR_INVALID_PARAMETER), detail)

    def __reduce__(self) -> Tuple[type, Tuple[object, ...]]:
        return (type(self), (self.function, self.detail))


class NoCardError(Error):
    """No card or tag answered where the call needs one (``SCARD_E_NO_SMARTCARD``)."""


class CardRemovedError(Error):
    """The card went away from a connection, or its link failed during an exchange
    (``SCARD_W_REMOVED_CARD``, ``SCARD_W_UNRESPONSIVE_CARD``)."""


class AuthenticationError(Error):
    """A Mifare Classic card refused a key: ``key_type`` (``"A"`` or ``"B"``), ``sector`` and
    ``block`` say which authentication failed. The card is idle afterwards."""

    def __init__(self, function: str, code: int, detail: Optional[str] = None, *,
                 key_type: str = "", sector: int = -1, block: int = -1) -> None:
        super().__init__(function, code, detail)
        self.key_type = key_type
        self.sector = sector
        self.block = block

    def __reduce__(self) -> Tuple[Any, Tuple[object, ...]]:
        return (_rebuild_authentication_error,
                (self.function, self.code, self.detail, self.key_type, self.sector, self.block))


def _rebuild_authentication_error(function: str, code: int, detail: Optional[str], key_type: str,
                                  sector: int, block: int) -> AuthenticationError:
    return AuthenticationError(function, code, detail, key_type=key_type, sector=sector,
                               block=block)


class TimeoutError(Error, builtins.TimeoutError):
    """The reader did not answer in time (``WAIT_TIMEOUT``, ``ERROR_TIMEOUT``); also the
    builtin ``TimeoutError``."""


class ReaderBusyError(Error):
    """The reader is held by another program or another part of this one (``ERROR_ACCESS_DENIED``,
    ``ERROR_SHARING_VIOLATION``), or the call is not allowed where it was made (``ERROR_BUSY``:
    scan control inside a scan callback)."""


_CLASSES: Dict[int, Type[Error]] = {
    ErrorCode.SCARD_E_NO_SMARTCARD: NoCardError,
    ErrorCode.SCARD_W_REMOVED_CARD: CardRemovedError,
    ErrorCode.SCARD_W_UNRESPONSIVE_CARD: CardRemovedError,
    ErrorCode.WAIT_TIMEOUT: TimeoutError,
    ErrorCode.ERROR_TIMEOUT: TimeoutError,
    ErrorCode.ERROR_BUSY: ReaderBusyError,
    ErrorCode.ERROR_ACCESS_DENIED: ReaderBusyError,
    ErrorCode.ERROR_SHARING_VIOLATION: ReaderBusyError,
}


def error_for(function: str, code: int, detail: Optional[str] = None) -> Error:
    """The Error of the class that ``code`` calls for (``NoCardError`` for no card ...)."""
    return _CLASSES.get(code, Error)(function, code, detail)
