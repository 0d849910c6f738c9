# SPDX-License-Identifier: MIT
"""NFC Forum Type 2 tags (Ultralight, NTAG) through a QV7200's block commands
(``Reader.type2``): QV7200_MifareRead of a page address answers the tag's READ, 16 bytes (four
pages from it, rolling over to page 0 after the last), and QV7200_MifareWrite sends a
COMPATIBILITY WRITE, whose first 4 of 16 bytes the tag writes to the page. No authentication
comes first. A tag that refuses (NAK) goes idle, and the next command finds it again."""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Optional, TypeVar

from ._arguments import BytesLike, as_byte, as_bytes, as_number, as_optional_card
from .errors import Error, ErrorCode, NoCardError
from .records import CardFamily, CardInfo, CardType

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["Type2"]

PAGE_BYTES = 4
PAGES_PER_READ = 4
_WRITE_BYTES = 16  # a COMPATIBILITY WRITE carries 16 bytes; the tag keeps the first 4
_UID_PAGES = 2  # pages 0 and 1: the UID and its check bytes, read-only
_LAST_PAGE = 0xFF  # page addresses are one byte
Result = TypeVar("Result")


def may_be_type2(card: CardInfo) -> bool:
    """A card that may be a Type 2 tag: type A with a 7-byte UID whose type byte names neither
    an ISO 14443-4 card nor a Mifare Classic one (the type byte's family is only the emulator
    firmware's convention, so the tag's pages decide: ``Type2.is_type2``)."""
    return card.type is CardType.A and len(card.uid) == 7 and \
        card.family is not CardFamily.ISO14443_4 and not card.is_mifare_classic


def statically_locked(page: int, page2: bytes) -> bool:
    """Whether the static lock bytes (page 2, bytes 2 and 3) lock `page`: lock byte 0 bit 3 the
    capability container (page 3), bits 4 to 7 pages 4 to 7; lock byte 1 pages 8 to 15."""
    if page < _UID_PAGES:
        return True
    if page == 3:
        return bool(page2[2] & 0x08)
    if 4 <= page <= 7:
        return bool(page2[2] & (0x10 << (page - 4)))
    if 8 <= page <= 15:
        return bool(page2[3] & (1 << (page - 8)))
    return False


class Type2:
    """Pages of a Type 2 tag. Each call takes ``card`` (as a listing gave it); without one, the
    first card of the field whose pages 0 and 1 hold its UID, as a Type 2 tag's do."""

    def __init__(self, reader: Reader) -> None:
        self._reader = reader

    def read(self, page: int, count: int = PAGES_PER_READ,
             card: Optional[CardInfo] = None) -> bytes:
        """``count`` pages (1 to 256) from ``page``: ``count`` × 4 bytes, as the tag's READs give
        them (rolling over to page 0 after its last page)."""
        name = "QV7200_MifareRead"
        first = as_byte(page, name, "page")
        pages = as_number(count, name, "count", 1, _LAST_PAGE + 1)
        tag = self._tag(card)
        out = b""
        while len(out) < pages * PAGE_BYTES:
            at = (first + len(out) // PAGE_BYTES) & _LAST_PAGE
            out += self._refusing(tag, lambda: self._reader.mifare.read(at),
                                  lambda: f"page {at} is beyond the tag's memory")
        return out[:pages * PAGE_BYTES]

    def write(self, page: int, data: BytesLike, card: Optional[CardInfo] = None) -> None:
        """Writes whole pages (a multiple of 4 bytes) from ``page``, one COMPATIBILITY WRITE a
        page. A page that is locked, a UID page or one beyond the memory is refused; the error
        says which page, and whether its lock bits lock it."""
        name = "QV7200_MifareWrite"
        first = as_byte(page, name, "page")
        content = as_bytes(data, name, "the page data", least=PAGE_BYTES)
        if len(content) % PAGE_BYTES:
            raise ValueError(f"the data must be whole 4-byte pages, not {len(content)} bytes")
        if first + len(content) // PAGE_BYTES > _LAST_PAGE + 1:
            raise ValueError("the pages run past page 255")
        tag = self._tag(card)
        for index in range(len(content) // PAGE_BYTES):
            at = first + index
            piece = content[index * PAGE_BYTES:(index + 1) * PAGE_BYTES]
            self._refusing(tag, lambda: self._reader.mifare.write(
                at, piece.ljust(_WRITE_BYTES, b"\x00")), lambda: self._write_refusal(tag, at))

    def dump(self, card: Optional[CardInfo] = None) -> bytes:
        """The tag's whole memory, page 0 first (the plain binary image that dump tools
        write). Its size is found by what the tag does: the first page address it refuses is
        the end of its memory."""
        tag = self._tag(card)
        memory = b""
        while len(memory) // PAGE_BYTES <= _LAST_PAGE:
            at = len(memory) // PAGE_BYTES
            data = self._read_or_none(tag, at)
            if data is None:
                # The end lies within the last four pages read: each may be the first beyond.
                memory = memory[:max(0, len(memory) - PAGES_PER_READ * PAGE_BYTES)]
                for page in range(len(memory) // PAGE_BYTES, at):
                    pages = self._read_or_none(tag, page)
                    if pages is None:
                        break
                    memory += pages[:PAGE_BYTES]
                return memory
            memory += data
        return memory

    def is_type2(self, card: CardInfo) -> bool:
        """Whether ``card`` answers a Type 2 READ of page 0 with its own UID (UID0-2, check
        byte, UID3-6), as a Type 2 tag does."""
        if not may_be_type2(card) or self._reader.find_card(lambda found: found == card) is None:
            return False
        try:
            pages = self._reader.mifare.read(0)
        except Error:
            return False
        return pages[:3] == card.uid[:3] and pages[4:8] == card.uid[3:]

    # ---- Helpers ----

    def _tag(self, card: Optional[CardInfo]) -> CardInfo:
        chosen = as_optional_card(card)
        if chosen is not None:
            return chosen
        for found in self._reader.cards():
            if may_be_type2(found) and self.is_type2(found):
                return found
        raise NoCardError("QV7200_ListCard", ErrorCode.SCARD_E_NO_SMARTCARD,
                          "no Type 2 tag in the field")

    def _select(self, tag: CardInfo) -> None:
        if self._reader.selected != tag and \
                self._reader.find_card(lambda found: found == tag) is None:
            raise NoCardError("QV7200_ListCard", ErrorCode.SCARD_E_NO_SMARTCARD,
                              f"the tag {tag.uid.hex().upper()} is not in the field")

    def _read_or_none(self, tag: CardInfo, page: int) -> Optional[bytes]:
        self._select(tag)
        try:
            return self._reader.mifare.read(page)
        except Error as error:
            if error.code != ErrorCode.SCARD_F_COMM_ERROR:
                raise
            self._check_served(tag)
            return None

    def _refusing(self, tag: CardInfo, command: Callable[[], Result],
                  why: Callable[[], str]) -> Result:
        self._select(tag)
        try:
            return command()
        except Error as error:
            if error.code != ErrorCode.SCARD_F_COMM_ERROR:
                raise
            self._check_served(tag)
            raise Error(error.function, error.code, why()) from None

    def _check_served(self, tag: CardInfo) -> None:
        """After a refusal: a tag whose page 0 cannot be read either is not served at all, by a
        reader whose firmware keeps its block commands to Mifare Classic cards."""
        self._select(tag)
        try:
            self._reader.mifare.read(0)
        except Error as error:
            if error.code != ErrorCode.SCARD_F_COMM_ERROR:
                raise
            raise Error("QV7200_MifareRead", error.code,
                        f"the reader does not serve the Type 2 tag {tag.uid.hex().upper()} "
                        "through its block commands (its firmware keeps them to Mifare "
                        "Classic cards)") from None

    def _write_refusal(self, tag: CardInfo, page: int) -> str:
        if page < _UID_PAGES:
            return f"the tag refused page {page}: pages 0 and 1 hold the UID and are read-only"
        if statically_locked(page, self.read(2, 1, tag)):
            return f"the tag refused page {page}: its static lock bits lock it"
        return (f"the tag refused page {page}: it is locked (the lock bytes say which pages "
                "are), or beyond the tag's memory")
