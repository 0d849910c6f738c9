# SPDX-License-Identifier: MIT
"""Waiting for cards and watching them come and go: ``Reader.wait_for_card`` and
``CardMonitor``.

Both look at the field by listing it (``Reader.cards`` and the ISO 15693 inventory), since
listing is what every reader can do and the only way to see a card leave. A reader whose driver
announces card presence (a USB reader) is also set scanning, and each announcement starts the
next listing at once instead of at the end of the interval; a serial reader scans but announces
nothing, so it is listed at the interval alone.
"""

from __future__ import annotations

import sys
import threading
import time
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, FrozenSet, Iterable, List, Optional, Set, Type, \
    Union

from ._arguments import as_callable
from .errors import Error, ErrorCode
from .records import CardFamily, CardInfo, CardType, Family, ISO15693Tag

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["CardMonitor", "ISO15693_TAGS", "CardKind", "PresentCard"]

#: The kind that names ISO 15693 tags in ``kinds``.
ISO15693_TAGS = "ISO15693"
#: What ``kinds`` holds: a card type (every card of it), a type A card's family, or
#: ``"ISO15693"``.
CardKind = Union[CardType, CardFamily, str]
#: A card or tag in the field, as its listing gives it.
PresentCard = Union[CardInfo, ISO15693Tag]

_EVERY_KIND: FrozenSet[Any] = frozenset({CardType.A, CardType.B, ISO15693_TAGS})
# The default pause between two listings of the field.
DEFAULT_INTERVAL = 0.1


def card_kinds(kinds: Optional[Iterable[CardKind]]) -> FrozenSet[Any]:
    """``kinds`` checked: CardType (or "A", "B"), CardFamily members and "ISO15693"; None is
    every kind."""
    if kinds is None:
        return _EVERY_KIND
    if isinstance(kinds, (str, CardType, CardFamily)):
        kinds = [kinds]
    chosen: Set[Any] = set()
    for kind in kinds:
        if isinstance(kind, CardFamily):
            chosen.add(kind)
        elif isinstance(kind, str) and kind.upper() == ISO15693_TAGS:
            chosen.add(ISO15693_TAGS)
        elif isinstance(kind, str) and kind.upper() in ("A", "B"):
            chosen.add(CardType(kind.upper()))
        else:
            raise ValueError(f"a card kind is a CardType, a CardFamily or 'ISO15693', not "
                             f"{kind!r}")
    if not chosen:
        raise ValueError("kinds names no card kind")
    return frozenset(chosen)


def _wanted(card: CardInfo, kinds: FrozenSet[Any]) -> bool:
    return card.type in kinds or (card.type is CardType.A and card.family in kinds)


def list_present(reader: Reader, kinds: FrozenSet[Any],
                 keep: Optional[List[PresentCard]] = None) -> List[PresentCard]:
    """The cards and tags of `kinds` in the field. While cards of this reader are connected, the
    field is not reset (it would end their links), so cards halted by an earlier listing would
    not answer: the ISO 14443 cards of `keep` (the last listing) then stay, and the cards that
    answer a listing without the reset (those that came since) join them."""
    found: List[PresentCard] = []
    type_a = CardType.A in kinds or any(isinstance(kind, CardFamily) for kind in kinds)
    type_b = CardType.B in kinds
    if type_a or type_b:
        held = keep is not None and reader._has_connections()
        kept = [card for card in keep or [] if isinstance(card, CardInfo)] if held else []
        found.extend(kept)
        found.extend(card for card in reader.cards(type_a=type_a, type_b=type_b,
                                                   reset=False if held else None)
                     if _wanted(card, kinds) and card not in kept)
    if ISO15693_TAGS in kinds:
        found.extend(reader.iso15693.inventory())
    return found


class _Announcements:
    """The reader's card-presence scanning, while it is in use: each announcement sets `wake`.
    Only a reader whose driver announces presence is set scanning, and never one that already
    scans for the application (whose callback would be replaced)."""

    def __init__(self, reader: Reader, wake: threading.Event) -> None:
        self._reader = reader
        self._started = False
        if reader.announces_presence and not reader.scanning_now:
            try:
                reader.start_scan(lambda _reader, _value: wake.set())
                self._started = True
            except Error as error:
                # Inside a scan callback the scan cannot be changed: listing alone serves.
                if error.code != ErrorCode.ERROR_BUSY:
                    raise

    def end(self) -> None:
        if self._started:
            self._started = False
            self._reader.stop_scan()


def wait_for_card(reader: Reader, timeout: Optional[float], kinds: Optional[Iterable[CardKind]],
                  interval: float) -> Optional[PresentCard]:
    """Reader.wait_for_card."""
    reader._require(Family.QV7200, "QV7200_ListCard", "waiting for cards")
    chosen = card_kinds(kinds)
    deadline = None if timeout is None else time.monotonic() + timeout
    wake = threading.Event()
    announcements = _Announcements(reader, wake)
    try:
        while True:
            found = list_present(reader, chosen)
            if found:
                return found[0]
            pause = interval if deadline is None else min(interval, deadline - time.monotonic())
            if pause <= 0:
                return None
            # An Event's wait in the main thread ends at Ctrl-C with KeyboardInterrupt.
            wake.wait(pause)
            wake.clear()
    finally:
        announcements.end()


class CardMonitor:
    """Calls ``on_arrival(card)`` for every card or tag that comes into the reader's field and
    ``on_departure(card)`` for every one that leaves it, from a thread of its own, between two
    listings of the field, while it runs: ``with qvlib.CardMonitor(reader, arrived, left):``,
    or ``start()`` and ``stop()``. The cards present at the start arrive first.

    ``kinds`` as for ``Reader.wait_for_card``; ``interval`` is the pause between listings. The
    callbacks may use the reader (nothing else lists it meanwhile); other threads must not list
    cards, connect or exchange APDUs on it while the monitor runs. An exception a callback raises
    is reported through ``sys.unraisablehook`` and the monitor goes on; a failure of the reader
    ends the monitor, and ``stop()`` (the end of ``with``) raises it.
    """

    def __init__(self, reader: Reader,
                 on_arrival: Optional[Callable[[PresentCard], Any]] = None,
                 on_departure: Optional[Callable[[PresentCard], Any]] = None, *,
                 kinds: Optional[Iterable[CardKind]] = None,
                 interval: float = DEFAULT_INTERVAL) -> None:
        reader._require(Family.QV7200, "QV7200_ListCard", "card monitors")
        self._reader = reader
        self._on_arrival = None if on_arrival is None else as_callable(on_arrival, "on_arrival")
        self._on_departure = (None if on_departure is None
                              else as_callable(on_departure, "on_departure"))
        self._kinds = card_kinds(kinds)
        self._interval = interval
        self._wake = threading.Event()
        self._stopping = False
        self._thread: Optional[threading.Thread] = None
        self._failure: Optional[BaseException] = None
        self._present: List[PresentCard] = []
        self._announcements: Optional[_Announcements] = None

    @property
    def present(self) -> List[PresentCard]:
        """The cards and tags of the last listing."""
        return list(self._present)

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    def start(self) -> CardMonitor:
        if self._thread is not None:
            raise RuntimeError("the card monitor runs already")
        self._stopping = False
        self._announcements = _Announcements(self._reader, self._wake)
        self._thread = threading.Thread(target=self._run, name="qvlib card monitor", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Ends the monitor (after the listing or callback under way) and the scanning it
        started; raises the reader's failure that ended it, if one did."""
        thread, self._thread = self._thread, None
        if thread is None:
            return
        self._stopping = True
        self._wake.set()
        if thread is not threading.current_thread():
            thread.join()
        if self._announcements is not None:
            self._announcements.end()
            self._announcements = None
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure

    def __enter__(self) -> CardMonitor:
        return self.start()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<qvlib.CardMonitor {self._reader!r} {state}, {len(self._present)} present>"

    def _run(self) -> None:
        try:
            while not self._stopping:
                present = list_present(self._reader, self._kinds, self._present)
                left = [card for card in self._present if card not in present]
                came = [card for card in present if card not in self._present]
                self._present = present
                for card in left:
                    self._tell(self._on_departure, card)
                for card in came:
                    self._tell(self._on_arrival, card)
                self._wake.wait(self._interval)
                self._wake.clear()
        except Error as error:
            self._failure = error

    def _tell(self, callback: Optional[Callable[[PresentCard], Any]], card: PresentCard) -> None:
        if callback is None or self._stopping:
            return
        try:
            callback(card)
        except Exception:
            sys.unraisablehook(_Unraisable(sys.exc_info(), callback))  # type: ignore[arg-type]


class _Unraisable:
    """What sys.unraisablehook takes: an exception a callback raised."""

    def __init__(self, info: Any, callback: Any) -> None:
        self.exc_type, self.exc_value, self.exc_traceback = info
        self.err_msg = "Exception ignored in a qvlib.CardMonitor callback"
        self.object = callback
