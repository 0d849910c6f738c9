# SPDX-License-Identifier: MIT
"""2.4 GHz Qtag queries of a QV8800 (``Reader.qtag``)."""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING, Any

from . import _native
from ._arguments import as_number
from .errors import ErrorCode

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["Qtag"]

# The most one exchange carries; a longer reply fails with ERROR_MORE_DATA.
_REPLY_CAPACITY = 256
# The reader's bands, 0 to 15 (its scan result gives a 16-bit mask of them); it refuses another.
_LAST_BAND = 15


class Qtag:
    """The reader's Qtag queries. Each returns the reader's reply bytes as they come (the
    records are the reader's; docs/emulator.md describes qvemu's), and ``b""`` when no tag
    answers or the field is off."""

    def __init__(self, reader: Reader) -> None:
        self._reader = reader

    def full_band(self) -> bytes:
        """The tag data of the whole band."""
        return self._query("QV8800_GetQtagFullBand")

    def single_band(self, band: int) -> bytes:
        """The tag data of one band."""
        name = "QV8800_GetQtagSingleBand"
        return self._query(name, as_number(band, name, "band", 0, _LAST_BAND))

    def scan_result(self) -> bytes:
        """The reader's scan result."""
        return self._query("QV8800_GetScanResult")

    def _query(self, name: str, *arguments: Any) -> bytes:
        data = (_native.u8 * _REPLY_CAPACITY)()
        length = _native.u32(_REPLY_CAPACITY)
        self._reader._needs_field()
        if not _native.call_unless(name, ErrorCode.SCARD_E_NO_SMARTCARD, self._reader.handle,
                                   *arguments, data, ctypes.byref(length)):
            return b""
        return bytes(data[:length.value])
