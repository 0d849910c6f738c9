# SPDX-License-Identifier: MIT
"""Readers: listing, opening, control, ISO 14443 cards and card-presence scanning."""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import os
import threading
import time
import weakref
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Optional, \
    Type, Union

from . import _native
from ._arguments import (as_byte, as_callable, as_card, as_family, as_flag, as_optional_card,
                         as_optional_flag)
from .card import CardConnection
from .errors import Error, ErrorCode, InvalidArgument, NoCardError, error_for
from .iso15693 import ISO15693
from .mifare import Mifare
from .ndef_tags import Ndef
from .type2 import Type2
from .qtag import Qtag
from .records import CardInfo, CardType, Family, ReaderInfo

if TYPE_CHECKING:
    from .monitor import CardKind, PresentCard

__all__ = ["Reader", "list_readers", "ScanCallback"]

#: A scan callback: called with the Reader and the notification's 32-bit value.
ScanCallback = Callable[["Reader", int], Any]

_SEARCH_TYPE_A = 0x01
_SEARCH_TYPE_B = 0x02
# ISO 14443-3 asks a field reset to keep the field off at least 5 ms, so that every card loses
# power.
_FIELD_RESET_SECONDS = 0.005
# A bound on one type's walk through the field: cards that answer every search with a new random
# UID and are not halted would otherwise keep it going; no field holds this many cards.
_MOST_CARDS_OF_ONE_TYPE = 64


def list_readers(family: Optional[Union[Family, str]] = None) -> List[str]:
    """The device paths of the attached readers that ``family``'s listing finds: serial ports
    where a reader of that family answers, and every USB reader (its path does not tell the
    family; opening it does). Without a family, the readers of both, each path once. Empty when
    there is none. Serial ports are probed by opening and closing them, which switches their
    RF field off, and a port held open (by this process too) is not listed."""
    if family is None:
        paths = list_readers(Family.QV7200)
        return paths + [path for path in list_readers(Family.QV8800) if path not in paths]
    name = f"{as_family(family).value}_ListReaders"
    block = ctypes.c_void_p()
    size = _native.u32(0)
    # Listing never fails with an error code: an empty result is all it can say.
    if _native.function(name)(ctypes.byref(block), ctypes.byref(size)) == 0 or not block.value:
        return []
    try:
        text = ctypes.string_at(block.value, size.value)
    finally:
        _native.function("QV7200_FreeMemory")(block)
    return [path.decode(errors="replace") for path in text.split(b"\0") if path]


class Reader:
    """One open reader, ``Reader(path)`` for a QV7200 or ``Reader(path, family="QV8800")``.

    ``path`` is ``\\\\.\\NAME`` for a serial port (``\\\\.\\ttyUSB0``, ``\\\\.\\pts/3``) or a USB
    device path as ``list_readers`` gives it. The reader is held exclusively until ``close()``,
    the end of a ``with`` block, or the object's collection. Opening a reader of the other
    family fails with ``ERROR_INVALID_HANDLE`` (6).

    Threads: calls that are one exchange with the reader (``info``, the RF field, power-down,
    the serial number, Mifare reads and writes, the ISO 15693 and Qtag commands) may come from
    several threads at once, a scan callback among them: the library serialises them. Listing
    cards, connecting, APDUs, ``mifare.authenticate`` (which may search the field) and value
    operations are several exchanges and must not overlap with other use of the reader.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"],
                 family: Union[Family, str] = Family.QV7200) -> None:
        self._family = as_family(family)
        self._path = os.fspath(path)
        self._handle: Optional[int] = None
        self._closed = True
        self._scan_callback: Any = None
        self._selected: Optional[CardInfo] = None
        # Whether this object switched the field on since the reader was opened, powered down
        # or switched off: a reader closed by anyone comes back with its field off.
        self._field_on = False
        # The connections made through this object, to tell whether a field reset would end a
        # link that is in use.
        self._connections: "weakref.WeakSet[CardConnection]" = weakref.WeakSet()
        name = self._function("OpenReader")
        if "\0" in self._path:
            raise InvalidArgument(name, "a path holds no NUL character")
        handle = _native.function(name)(self._path.encode())
        if not handle:
            raise error_for(name, _native.last_error(), f"path {self._path}")
        self._handle = handle
        self._closed = False

    # ---- Both families ----

    @property
    def family(self) -> Family:
        return self._family

    @property
    def path(self) -> str:
        return self._path

    @property
    def selected(self) -> Optional[CardInfo]:
        """The card of this reader's last successful listing while it is still selected (not
        halted, connected or refused since): the card that the Mifare commands address."""
        return self._selected

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def handle(self) -> Optional[int]:
        """The C reader handle, for ctypes calls of your own. After the close the library
        refuses it with SCARD_E_INVALID_HANDLE: it never gives a handle out twice."""
        return self._handle

    def close(self) -> None:
        """Stops scanning, drops the reader's card connections, switches the RF field off and
        closes the reader. A second call does nothing. Fails with ERROR_BUSY inside a scan
        callback, and the reader then stays open."""
        if self._closed:
            return
        try:
            _native.call(self._function("CloseReader"), self._handle)
        except Error as error:
            if error.code == ErrorCode.ERROR_BUSY:
                raise
            # Any other refusal means the handle is no longer the library's.
            self._closed = True
            self._forget_scan()
            raise
        self._closed = True
        self._forget_scan()

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            with contextlib.suppress(Error):
                self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<qvlib.Reader {self._family.value} {self._path!r} {state}>"

    @property
    def info(self) -> ReaderInfo:
        """The reader's information record."""
        record = _native.ReaderInfo()
        _native.call(self._function("GetReaderInfo"), self.handle, ctypes.byref(record))
        raw = ctypes.string_at(ctypes.addressof(record), ctypes.sizeof(record))
        return ReaderInfo(model=raw[:6].decode("ascii", errors="replace"),
                          version=record.version, raw=raw)

    def switch_rf_field(self, on: bool = True) -> None:
        """Switches the RF field on or off. Cards and tags answer only while it is on; closing a
        reader switches it off."""
        name = self._function("SwitchRFField")
        wanted = as_flag(on, name, "on")
        self._field_on = False
        _native.call(name, self.handle, 1 if wanted else 0)
        self._field_on = wanted

    def _needs_field(self) -> None:
        """Switches the field on unless this object did so since the reader was opened, powered
        down or switched off: every call that reaches cards or tags makes sure of it."""
        if not self._field_on:
            self.switch_rf_field(True)

    def power_down(self) -> None:
        """Sends the reader into power-down; the next command wakes it."""
        self._field_on = False
        _native.call(self._function("EnterPowerDown"), self.handle)

    @property
    def serial_number(self) -> bytes:
        """The QV8800's 16-byte serial number, as the reader sends it."""
        self._require(Family.QV8800, "QV8800_GetReaderSerialNo", "a serial number")
        record = _native.ReaderSerialNo()
        _native.call("QV8800_GetReaderSerialNo", self.handle, ctypes.byref(record))
        return bytes(record.bytes)

    # ---- Card-presence scanning ----

    def start_scan(self, callback: ScanCallback, arg1: int = 0, arg2: int = 0) -> None:
        """Tells the reader to scan and calls ``callback(reader, value)`` for every card-presence
        notification of its USB driver (a serial reader scans but announces nothing); ``value``
        is the notification's 32-bit value. Calling it again replaces the callback.

        The callback runs on the library's scan thread, not on the thread that started the
        scan, one call at a time. It may call any method of this reader or of other readers
        except ``start_scan``, ``stop_scan`` and ``close`` (of any reader): those fail there
        with ERROR_BUSY. An exception it raises is reported through ``sys.unraisablehook`` and
        the scan goes on. A scanning Reader is kept alive until ``stop_scan`` or ``close``.
        """
        name = self._function("ScanCard")
        callback = as_callable(callback, "the scan callback")
        first = as_byte(arg1, name, "arg1")
        second = as_byte(arg2, name, "arg2")

        def deliver(handle: Any, value: int) -> None:
            callback(self, int(value))

        native = _native.ScanCallback(deliver)
        _native.call(name, self.handle, first, second, native)
        # The library now calls `native` from its scan thread: keep it, and the Reader whose
        # methods it calls, until the scan ends. A scan it replaced has ended.
        self._scan_callback = native
        with _scanning_lock:
            _scanning[id(self)] = self

    def stop_scan(self) -> None:
        """Ends the scan thread (within 500 ms) and tells the reader to stop scanning."""
        try:
            _native.call(self._function("StopScanCard"), self.handle)
        except Error as error:
            # The scan thread has ended whenever the call got past its start.
            if error.code != ErrorCode.ERROR_BUSY:
                self._forget_scan()
            raise
        self._forget_scan()

    @contextlib.contextmanager
    def scanning(self, callback: ScanCallback, arg1: int = 0,
                 arg2: int = 0) -> Iterator[Reader]:
        """``with reader.scanning(callback):`` scans for the block's duration."""
        self.start_scan(callback, arg1, arg2)
        try:
            yield self
        finally:
            self.stop_scan()

    @property
    def scanning_now(self) -> bool:
        """Whether a scan started through this object runs."""
        return self._scan_callback is not None

    @property
    def announces_presence(self) -> bool:
        """Whether the reader's scan announces cards: a USB reader's driver does; a serial
        reader (a ``\\\\.\\`` path) scans but announces nothing."""
        return not self._path.startswith("\\\\.\\")

    def _forget_scan(self) -> None:
        self._scan_callback = None
        with _scanning_lock:
            _scanning.pop(id(self), None)

    # ---- Waiting for cards (QV7200) ----

    def wait_for_card(self, timeout: Optional[float] = None,
                      kinds: Optional[Iterable[CardKind]] = None,
                      interval: float = 0.1) -> Optional[PresentCard]:
        """The first card or tag of ``kinds`` in the field, as soon as there is one (at once
        when one is there already): a ``CardInfo`` or an ``ISO15693Tag``. None when ``timeout``
        seconds pass first; without a timeout it waits until a card comes, or Ctrl-C
        (KeyboardInterrupt) ends the wait, and the scanning it started with it.

        ``kinds`` holds ``CardType.A``, ``CardType.B`` (or "A", "B"), ``CardFamily`` members (type
        A cards of that family) and ``"ISO15693"``; by default every kind. The field is listed
        every ``interval`` seconds (``cards()``, which resets the field, and the ISO 15693
        inventory); a USB reader scans as well, and its announcement of a card starts the next
        listing at once."""
        from .monitor import wait_for_card
        return wait_for_card(self, timeout, kinds, interval)

    # ---- ISO 14443 cards (QV7200) ----

    def list_card(self, *, type_a: bool = True, type_b: bool = True,
                  wake_up: bool = True) -> Optional[CardInfo]:
        """One search: the card found (type A is tried first), or None. ``wake_up`` also finds
        halted cards. The card found is the one that Mifare commands and ``connect`` take."""
        self._require(Family.QV7200, "QV7200_ListCard", "ISO 14443 cards")
        wake_up = as_flag(wake_up, "QV7200_ListCard", "wake_up")
        flags = ((_SEARCH_TYPE_A if as_flag(type_a, "QV7200_ListCard", "type_a") else 0)
                 | (_SEARCH_TYPE_B if as_flag(type_b, "QV7200_ListCard", "type_b") else 0))
        self._needs_field()
        record = _native.CardInfo()
        if not _native.call_unless("QV7200_ListCard", ErrorCode.SCARD_E_NO_SMARTCARD,
                                   self.handle, flags, ctypes.byref(record),
                                   1 if wake_up else 0):
            return None
        card = _card_of(record)
        self._selected = card
        return card

    def halt(self, card: CardInfo) -> None:
        """Puts a card to sleep: the next search without wake-up does not find it."""
        self._require(Family.QV7200, "QV7200_HaltCard", "ISO 14443 cards")
        card = as_card(card)
        _native.call("QV7200_HaltCard", self.handle, ctypes.byref(_record_of(card)))
        if self._selected == card:
            self._selected = None

    def reset_field(self) -> None:
        """Switches the RF field off and on again: every card powers up idle, halted cards
        too, and every card's link and authentication ends (connections of this reader then
        fail with SCARD_W_REMOVED_CARD or need a new connect)."""
        self.switch_rf_field(False)
        time.sleep(_FIELD_RESET_SECONDS)
        self.switch_rf_field(True)

    def cards(self, *, type_a: bool = True, type_b: bool = True,
              reset: Optional[bool] = None) -> List[CardInfo]:
        """Every card in the field that answers a search: type A cards, then type B. Each card
        is halted once found so that the next search finds the next one; connected cards do
        not answer. An empty field gives an empty list.

        A halted card answers only a wake-up, and a wake-up wakes only the one card it selects,
        so cards that an earlier listing (or another program) left halted are found again only
        after a field reset. ``reset`` None resets the field first unless cards of this reader
        are connected (a reset would end their links); True always, False never.
        """
        type_a = as_flag(type_a, "QV7200_ListCard", "type_a")
        type_b = as_flag(type_b, "QV7200_ListCard", "type_b")
        reset = as_optional_flag(reset, "QV7200_ListCard", "reset")
        if reset or (reset is None and not self._has_connections()):
            self.reset_field()
        found: List[CardInfo] = []

        def collect(card: CardInfo) -> bool:
            found.append(card)
            return False

        self._walk(type_a, type_b, collect)
        return found

    def find_card(self, match: Callable[[CardInfo], bool],
                  reset: Optional[bool] = None) -> Optional[CardInfo]:
        """The first card in the field for which ``match`` is true, left selected (the card
        that Mifare commands and ``connect`` take); the cards before it are halted. None when
        no card matches. When a walk does not find it, the field is reset and the walk made
        again (``reset`` as for ``cards``: None resets unless cards of this reader are
        connected)."""
        match = as_callable(match, "match")
        reset = as_optional_flag(reset, "QV7200_ListCard", "reset")
        found = self._walk(True, True, match)
        if found is None and (reset or (reset is None and not self._has_connections())):
            self.reset_field()
            found = self._walk(True, True, match)
        return found

    def connect(self, card: Optional[CardInfo] = None, cid: int = 0) -> CardConnection:
        """Connects ``card`` (as a listing gave it; by default the first card that takes APDUs)
        under card identifier ``cid`` (0 to 14) and returns the connection, a context manager.
        The reader finds the card again first, so any card of an earlier listing can be given.
        A card connected under the same identifier is disconnected; the reader may assign
        another identifier (``CardConnection.cid``). A card that is not in the field fails
        with SCARD_E_NO_SMARTCARD."""
        self._require(Family.QV7200, "QV7200_ConnectCard", "ISO 14443 cards")
        card = as_optional_card(card)
        slot = as_byte(cid, "QV7200_ConnectCard", "cid")
        target = self.find_card(lambda found: found.uid == card.uid and found.type is card.type
                                if card is not None else found.takes_apdus)
        if target is None:
            wanted = f"the card {card.uid.hex().upper()}" if card else "a card that takes APDUs"
            raise NoCardError("QV7200_ConnectCard", ErrorCode.SCARD_E_NO_SMARTCARD,
                        f"{wanted} is not in the field, or is connected already")
        slot_byte = _native.u8(slot)
        handle = _native.function("QV7200_ConnectCard")(
            self.handle, ctypes.byref(_record_of(target)), ctypes.byref(slot_byte))
        code = _native.last_error()
        self._selected = None
        if not handle:
            raise error_for("QV7200_ConnectCard", code, f"the card {target.uid.hex().upper()}")
        connection = CardConnection(self, handle, target)
        self._connections.add(connection)
        return connection

    def _has_connections(self) -> bool:
        return any(connection.connected for connection in list(self._connections))

    def _walk(self, type_a: bool, type_b: bool,
              visit: Callable[[CardInfo], bool]) -> Optional[CardInfo]:
        """Walks the field, type A then type B: a wake-up search, then searches after halting
        each card found, until a type finds nothing new. Returns the first card `visit` accepts,
        left selected."""
        for wanted, enabled in ((CardType.A, type_a), (CardType.B, type_b)):
            if not enabled:
                continue
            seen: List[CardInfo] = []
            wake_up = True
            while len(seen) < _MOST_CARDS_OF_ONE_TYPE:
                card = self.list_card(type_a=wanted is CardType.A, type_b=wanted is CardType.B,
                                      wake_up=wake_up)
                wake_up = False
                if card is None or card in seen:
                    break
                seen.append(card)
                if visit(card):
                    return card
                try:
                    self.halt(card)
                except Error:
                    # A card that stays awake would be found again by every search: the walk
                    # of this type ends with it rather than failing the cards already found.
                    break
        return None

    # ---- Mifare Classic and ISO 15693 (QV7200), Qtag tags (QV8800) ----

    @property
    def mifare(self) -> Mifare:
        """Mifare Classic commands on the selected card (QV7200)."""
        self._require(Family.QV7200, "QV7200_MifareRead", "Mifare Classic commands")
        return Mifare(self)

    @property
    def iso15693(self) -> ISO15693:
        """ISO 15693 tag commands (QV7200)."""
        self._require(Family.QV7200, "QV7200_ListISO15693Tag", "ISO 15693 commands")
        return ISO15693(self)

    @property
    def type2(self) -> Type2:
        """Pages of NFC Forum Type 2 tags through the block commands (QV7200)."""
        self._require(Family.QV7200, "QV7200_MifareRead", "Type 2 tag commands")
        return Type2(self)

    @property
    def ndef(self) -> Ndef:
        """NDEF messages on Type 5, Type 4 and Mifare Classic tags (QV7200)."""
        self._require(Family.QV7200, "QV7200_ListCard", "NDEF tags")
        return Ndef(self)

    @property
    def qtag(self) -> Qtag:
        """2.4 GHz Qtag queries (QV8800)."""
        self._require(Family.QV8800, "QV8800_GetQtagFullBand", "Qtag queries")
        return Qtag(self)

    # ---- Helpers ----

    def _function(self, verb: str) -> str:
        return f"{self._family.value}_{verb}"

    def _require(self, family: Family, function: str, what: str) -> None:
        if self._family is not family:
            raise Error(function, ErrorCode.SCARD_E_INVALID_HANDLE,
                        f"{what} need a {family.value} reader; this is a {self._family.value}")


def _card_of(record: _native.CardInfo) -> CardInfo:
    return CardInfo(type=CardType.of_type_byte(record.type),
                    uid=bytes(record.uid[:min(record.uidLength, 10)]), type_byte=record.type)


def _record_of(card: CardInfo) -> _native.CardInfo:
    record = _native.CardInfo()
    record.type = card.type_byte
    record.uidLength = len(card.uid)
    ctypes.memmove(record.uid, card.uid, min(len(card.uid), 10))
    return record


# Readers that scan, by id: their scan callbacks must outlive any reference the application
# keeps, since the library's thread calls them.
_scanning: Dict[int, Reader] = {}
_scanning_lock = threading.Lock()


@atexit.register
def _close_scanning_readers() -> None:
    # A scan thread must not call into an interpreter that is shutting down.
    with _scanning_lock:
        readers = list(_scanning.values())
    for reader in readers:
        with contextlib.suppress(Error):
            reader.close()
