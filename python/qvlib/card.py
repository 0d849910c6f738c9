# SPDX-License-Identifier: MIT
"""A connected ISO 14443 card."""

from __future__ import annotations

import ctypes
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, Type

from . import _native
from ._arguments import BytesLike, as_bytes
from .records import CardInfo, CardProperties, CardType

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["CardConnection"]

# The longest response APDU: 65536 data bytes (extended length) and the status word.
_LONGEST_RESPONSE = 65538
# The shortest command APDU (CLA INS P1 P2), and the longest the reader takes: it gathers an
# APDU's pieces into one request of at most 4096 bytes and refuses a longer one, which the
# library can only report as a failed link.
_SHORTEST_COMMAND = 4
_LONGEST_COMMAND = 4096


class CardConnection:
    """One connected card (``Reader.connect``), disconnected by ``disconnect()``, at the end of
    a ``with`` block, or when its reader closes. Up to 15 cards of a reader can be connected at
    once; the library switches the reader between them."""

    def __init__(self, reader: Reader, handle: int, card: CardInfo) -> None:
        self._reader = reader
        self._handle: Optional[int] = handle
        #: the card as the listing found it
        self.card = card

    @property
    def reader(self) -> Reader:
        return self._reader

    @property
    def connected(self) -> bool:
        """Whether the library still holds the connection: False after ``disconnect()``, the
        reader's close, or a connect of another card under the same card identifier. (A card
        taken away, whose exchanges fail, stays connected until then.)"""
        if self._handle is None or self._reader.closed:
            return False
        record = _native.CardProperties()
        return bool(_native.function("QV7200_QueryCardProperties")(self._handle,
                                                                   ctypes.byref(record)))

    @property
    def uid(self) -> bytes:
        return self.card.uid

    @property
    def type(self) -> CardType:
        return self.card.type

    def transmit(self, apdu: BytesLike) -> bytes:
        """Sends one command APDU (at least 4 bytes) and returns the response APDU: its data and
        the status word, the last two bytes."""
        command = as_bytes(apdu, "QV7200_TransmitAPDU", "the APDU", least=_SHORTEST_COMMAND,
                           most=_LONGEST_COMMAND)
        response = (_native.u8 * _LONGEST_RESPONSE)()
        length = _native.u32(_LONGEST_RESPONSE)
        _native.call("QV7200_TransmitAPDU", self._handle, _native.buffer(command), len(command),
                     response, ctypes.byref(length), detail=f"the card {self.uid.hex().upper()}")
        return bytes(response[:length.value])

    @property
    def properties(self) -> CardProperties:
        record = _native.CardProperties()
        _native.call("QV7200_QueryCardProperties", self._handle, ctypes.byref(record))
        path = record.devicePath.decode(errors="replace") if record.devicePath else None
        return CardProperties(
            type=CardType.of_type_byte(record.type),
            uid=bytes(record.uid[:min(record.uidLength, 10)]), cid=record.cid,
            state_bit0=bool(record.stateBit0), state_bit1=bool(record.stateBit1),
            state_byte3=record.stateByte3, device_path=path)

    @property
    def cid(self) -> int:
        """The card identifier the reader assigned (0 to 14)."""
        return self.properties.cid

    def disconnect(self) -> None:
        """Ends the card's link; a second call, or one after the reader's close, does nothing."""
        handle, self._handle = self._handle, None
        if handle is not None:
            # A handle no longer valid (its reader closed) is ignored by the library.
            _native.function("QV7200_DisconnectCard")(handle)

    close = disconnect

    def __enter__(self) -> CardConnection:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.disconnect()

    def __repr__(self) -> str:
        state = "connected" if self.connected else "disconnected"
        return f"<qvlib.CardConnection {self.card!r} {state}>"

    def __del__(self) -> Any:
        # Only a reader that is still open holds the card; its close drops the card otherwise.
        if getattr(self, "_handle", None) is not None and not self._reader.closed:
            self.disconnect()
