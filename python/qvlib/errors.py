# SPDX-License-Identifier: MIT
"""qvlib.Error and the names and meanings of the library's error codes."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple

from ._errors import LIBRARY_ERRORS, ErrorCode

__all__ = ["Error", "InvalidArgument", "ErrorCode", "ErrorDescription", "describe_error",
           "format_error"]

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
    number = str(code) if code < 0x10000 else f"0x{code:08X}"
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
