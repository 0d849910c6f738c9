# SPDX-License-Identifier: MIT
"""Mifare Classic commands of a QV7200 (``Reader.mifare``)."""

from __future__ import annotations

import ctypes
import operator
from typing import TYPE_CHECKING, Any, Optional, Union

from . import _native
from ._arguments import BytesLike, as_byte, as_bytes, as_optional_card
from .errors import AuthenticationError, Error, ErrorCode, InvalidArgument, NoCardError
from .records import CardInfo, KeyType, ValueOperation

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["Mifare"]

KeyTypeLike = Union[KeyType, str, int]
# The most block bytes one write request carries behind the block number.
_LONGEST_WRITE = 255


def authentication_serial(uid: bytes) -> Optional[bytes]:
    """The serial that Mifare authentication takes from a card's UID: its last four bytes (the
    whole of a 4-byte UID, the end of a 7- or 10-byte one); None for a UID too short to give
    four."""
    return bytes(uid[-4:]) if len(uid) >= 4 else None


# The card's memory: sectors 0 to 31 of 4 blocks, then (a 4K card's) sectors 32 to 39 of 16;
# the last block of each sector is its trailer.
_SMALL_SECTORS, _SMALL_SECTOR_BLOCKS, _LARGE_SECTOR_BLOCKS = 32, 4, 16
_FIRST_LARGE_BLOCK = _SMALL_SECTORS * _SMALL_SECTOR_BLOCKS


def sector_of(block: int) -> int:
    """The sector that holds ``block``."""
    if block < _FIRST_LARGE_BLOCK:
        return block // _SMALL_SECTOR_BLOCKS
    return _SMALL_SECTORS + (block - _FIRST_LARGE_BLOCK) // _LARGE_SECTOR_BLOCKS


def first_block_of(sector: int) -> int:
    if sector < _SMALL_SECTORS:
        return sector * _SMALL_SECTOR_BLOCKS
    return _FIRST_LARGE_BLOCK + (sector - _SMALL_SECTORS) * _LARGE_SECTOR_BLOCKS


def blocks_in(sector: int) -> int:
    return _SMALL_SECTOR_BLOCKS if sector < _SMALL_SECTORS else _LARGE_SECTOR_BLOCKS


def trailer_of(sector: int) -> int:
    return first_block_of(sector) + blocks_in(sector) - 1


def _key_name(kind: int) -> str:
    try:
        return KeyType(kind).name
    except ValueError:
        return f"0x{kind:02X}"


def _key_type(value: KeyTypeLike, function: str) -> int:
    if isinstance(value, str):
        try:
            return int(KeyType[value.upper()])
        except KeyError:
            raise ValueError(f"key_type must be 'A' or 'B', not {value!r}") from None
    return as_byte(value, function, "key_type")


class Mifare:
    """The reader's Mifare Classic commands. They address the card that the reader selected
    last (``Reader.selected``): ``authenticate`` finds and selects one first when there is none,
    and after the card refuses a command it is found again by the next ``authenticate``, since
    a card that refuses goes idle. Blocks need their sector authenticated first."""

    def __init__(self, reader: Reader) -> None:
        self._reader = reader

    def select(self, card: Optional[CardInfo] = None) -> Optional[CardInfo]:
        """Finds ``card`` (by default the first Mifare Classic card in the field) and leaves it
        selected; None when it is not in the field."""
        card = as_optional_card(card)
        if card is None:
            return self._reader.find_card(lambda found: found.is_mifare_classic)
        wanted = card
        return self._reader.find_card(lambda found: found.uid == wanted.uid
                                      and found.type is wanted.type)

    def save_key(self, key_number: int, key: BytesLike, key_type: KeyTypeLike = "A") -> None:
        """Stores a 6-byte key in the reader's key store as ``key_number``."""
        name = "QV7200_MifareSaveKeyE2"
        data = as_bytes(key, name, "the key", length=6)
        _native.call(name, self._reader.handle, _key_type(key_type, name),
                     as_byte(key_number, name, "key_number"), _native.buffer(data))

    def authenticate(self, block: int, key: Union[BytesLike, int], key_type: KeyTypeLike = "A",
                     card: Optional[CardInfo] = None) -> CardInfo:
        """Authenticates ``block``'s sector with ``key``: 6 key bytes, or the number of a key
        stored with ``save_key``. Takes ``card``, or the selected card, or else the first Mifare
        Classic card in the field; returns the card. A key the card refuses raises
        ``AuthenticationError`` (SCARD_F_COMM_ERROR) naming the key type, sector and block."""
        stored = isinstance(key, int)
        name = "QV7200_MifareAuthKeyE2" if stored else "QV7200_MifareAuthKey"
        block_number = as_byte(block, name, "block")
        kind = _key_type(key_type, name)
        target = self._target(card, name)
        serial_bytes = authentication_serial(target.uid)
        if serial_bytes is None:
            raise InvalidArgument(name, f"the card {target.uid.hex().upper()} has a UID of "
                                  f"{len(target.uid)} bytes; authentication takes its last four")
        serial = _native.buffer(serial_bytes)
        if isinstance(key, int):
            key_argument: Any = as_byte(key, name, "key_number")
            key_text = f"the reader's stored key {key} as key {_key_name(kind)}"
        else:
            key_bytes = as_bytes(key, name, "the key", length=6)
            key_argument = _native.buffer(key_bytes)
            key_text = f"key {_key_name(kind)} {key_bytes.hex().upper()}"
        try:
            self._command(name, kind, key_argument, block_number, serial)
        except Error as error:
            if error.code != ErrorCode.SCARD_F_COMM_ERROR:
                raise
            sector = sector_of(block_number)
            raise AuthenticationError(
                name, error.code, f"{key_text} did not open sector "
                f"{sector} (block {block_number}) of the card {target.uid.hex().upper()}",
                key_type=_key_name(kind), sector=sector, block=block_number) from None
        return target

    def read(self, block: int) -> bytes:
        """The block's content: 16 bytes."""
        name = "QV7200_MifareRead"
        data = (_native.u8 * _LONGEST_WRITE)()
        length = _native.u8(_LONGEST_WRITE)
        number = as_byte(block, name, "block")
        self._command(name, number, data, ctypes.byref(length), detail=self._refusal("read", number))
        return bytes(data[:length.value])

    def write(self, block: int, data: BytesLike) -> None:
        """Writes the block (16 bytes)."""
        name = "QV7200_MifareWrite"
        content = as_bytes(data, name, "the block data", most=_LONGEST_WRITE)
        number = as_byte(block, name, "block")
        self._command(name, number, _native.buffer(content), len(content),
                      detail=self._refusal("write", number))

    def get_value(self, block: int) -> int:
        """The value of a value block; another block fails with ERROR_INVALID_DATA."""
        name = "QV7200_MifareGetValue"
        value = _native.i32(0)
        self._command(name, as_byte(block, name, "block"), ctypes.byref(value))
        return value.value

    def init_value(self, block: int, value: int) -> int:
        """Makes ``block`` a value block holding ``value``; returns the value read back."""
        name = "QV7200_MifareInitValue"
        number = _native.i32(self._int32(value, name))
        self._command(name, as_byte(block, name, "block"), ctypes.byref(number))
        return number.value

    def value_operation(self, operation: Union[ValueOperation, int], block: int,
                        transfer_block: int, operand: int) -> int:
        """Runs a value operation on ``block`` into ``transfer_block`` (the reader's operation
        code) and returns the value ``transfer_block`` holds afterwards."""
        name = "QV7200_MifareValueOper"
        number = _native.i32(self._int32(operand, name))
        self._command(name, as_byte(operation, name, "operation"), as_byte(block, name, "block"),
                      as_byte(transfer_block, name, "transfer_block"), ctypes.byref(number))
        return number.value

    def increment(self, block: int, amount: int, transfer_block: Optional[int] = None) -> int:
        """Adds ``amount`` to the value block; the result goes to ``transfer_block`` (by default
        the block itself) and is returned."""
        return self.value_operation(ValueOperation.INCREMENT, block,
                                    block if transfer_block is None else transfer_block, amount)

    def decrement(self, block: int, amount: int, transfer_block: Optional[int] = None) -> int:
        """Subtracts ``amount`` from the value block, as ``increment``."""
        return self.value_operation(ValueOperation.DECREMENT, block,
                                    block if transfer_block is None else transfer_block, amount)

    def restore(self, block: int, transfer_block: int) -> int:
        """Copies the value block to ``transfer_block``; returns the value."""
        return self.value_operation(ValueOperation.RESTORE, block, transfer_block, 0)

    def _target(self, card: Optional[CardInfo], function: str) -> CardInfo:
        card = as_optional_card(card)
        selected = self._reader.selected
        if selected is not None and (selected.is_mifare_classic if card is None else (
                selected.uid == card.uid and selected.type is card.type)):
            return selected
        found = self.select(card)
        if found is None:
            wanted = f"the card {card.uid.hex().upper()}" if card else "a Mifare Classic card"
            raise NoCardError(function, ErrorCode.SCARD_E_NO_SMARTCARD,
                              f"{wanted} is not in the field")
        return found

    @staticmethod
    def _refusal(what: str, block: int) -> str:
        return (f"the card refused to {what} block {block}: sector {sector_of(block)} is not "
                f"authenticated, or its access conditions do not allow it with the key used")

    def _command(self, name: str, *arguments: Any, detail: Optional[str] = None) -> None:
        self._reader._needs_field()
        try:
            _native.call(name, self._reader.handle, *arguments, detail=detail)
        except Error as error:
            if error.code == ErrorCode.SCARD_F_COMM_ERROR:
                self._reader._selected = None
            raise

    @staticmethod
    def _int32(value: int, function: str) -> int:
        number = operator.index(value)
        if not -2**31 <= number < 2**31:
            raise InvalidArgument(function, f"the value {number} does not fit 32 bits")
        return number
