# SPDX-License-Identifier: MIT
"""The records and enumerations of the interface."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from typing import Dict, Optional, Union

__all__ = ["NamedIntEnum", "Family", "CardType", "CardFamily", "KeyType", "ValueOperation", "AddressMode",
           "TagOperation", "DataOperation", "ReaderInfo", "CardInfo", "CardProperties",
           "ISO15693Tag", "ISO15693SystemInformation"]


class NamedIntEnum(enum.IntEnum):
    """An IntEnum that prints by name (``str(KeyType.A)`` is ``"A"``, as ``print`` shows it)
    and keeps its number for arithmetic, comparison and formats such as ``f"{key:02X}"``."""

    def __str__(self) -> str:
        return self.name

    def __format__(self, spec: str) -> str:
        return self.name if not spec else int.__format__(int(self), spec)


class Family(str, enum.Enum):
    """The reader families; a plain string ``"QV7200"`` or ``"QV8800"`` (in any case) is taken
    as well."""

    QV7200 = "QV7200"
    QV8800 = "QV8800"

    def __str__(self) -> str:
        return self.value


class CardType(str, enum.Enum):
    """ISO 14443 type A or type B; equal to the strings ``"A"`` and ``"B"``."""

    A = "A"
    B = "B"

    def __str__(self) -> str:
        return self.value

    @classmethod
    def of_type_byte(cls, type_byte: int) -> CardType:
        """The type that a card record's type byte names. Only its high four bits have a meaning:
        0x60 is type B, and every other card is taken as type A (0x10), as the library halts it.
        The low four bits are whatever the reader reports (a type A card's ``CardFamily``)."""
        return cls.B if type_byte & 0xF0 == 0x60 else cls.A


class CardFamily(NamedIntEnum):
    """What the low four bits of a type A card's type byte say: the card's family. The values
    are the emulator firmware's convention; a reader need not follow it, so a family that names
    nothing known says nothing of the card."""

    ISO14443_4 = 0
    MIFARE_CLASSIC_1K = 1
    MIFARE_CLASSIC_4K = 2
    MIFARE_MINI = 3
    OTHER = 4


class KeyType(NamedIntEnum):
    """Mifare Classic key types, with the card's own command codes."""

    A = 0x60
    B = 0x61


class ValueOperation(NamedIntEnum):
    """Mifare Classic value operations, with the card's own command codes."""

    DECREMENT = 0xC0
    INCREMENT = 0xC1
    RESTORE = 0xC2


class AddressMode(NamedIntEnum):
    """How an ISO 15693 request names its tag: every tag that is not quiet, the selected tag,
    or the tag with a given UID."""

    NON_ADDRESSED = 0
    SELECTED = 1
    ADDRESSED = 2


class TagOperation(NamedIntEnum):
    """The ISO 15693 tag control operations."""

    STAY_QUIET = 0
    SELECT = 1
    RESET_TO_READY = 2
    DESELECT = 3


class DataOperation(NamedIntEnum):
    """The ISO 15693 data control operations; the first four take a data byte (the AFI, the
    DSFID, none, the block number)."""

    WRITE_AFI = 0
    WRITE_DSFID = 1
    LOCK_AFI = 2
    LOCK_BLOCK = 3
    LOCK_DSFID = 4
    GET_SYSTEM_INFORMATION = 5


def _hex(data: bytes) -> str:
    return f"bytes.fromhex({data.hex().upper()!r})"


@dataclass(frozen=True)
class ReaderInfo:
    """The reader's information record: ``model`` ("QV7200" or "QV8800"), ``version``, and
    ``raw``, the whole 14-byte record as the library gives it."""

    model: str
    version: int
    raw: bytes

    def __repr__(self) -> str:
        return f"ReaderInfo(model={self.model!r}, version={self.version}, raw={_hex(self.raw)})"


@dataclass(frozen=True)
class CardInfo:
    """One ISO 14443 card as a listing found it.

    ``type`` is A or B; ``uid`` the type A UID or the type B card's PUPI; ``type_byte`` the
    reader's type byte (0x1F for type A with F the card's family, 0x60 for type B).
    """

    type: CardType
    uid: bytes
    type_byte: int

    @property
    def family(self) -> Optional[Union[CardFamily, int]]:
        """A type A card's family (an int for a family without a name); None for type B."""
        if self.type is CardType.B:
            return None
        nibble = self.type_byte & 0x0F
        try:
            return CardFamily(nibble)
        except ValueError:
            return nibble

    @property
    def is_mifare_classic(self) -> bool:
        return self.family in (CardFamily.MIFARE_CLASSIC_1K, CardFamily.MIFARE_CLASSIC_4K,
                               CardFamily.MIFARE_MINI)

    @property
    def takes_apdus(self) -> bool:
        """A card that can be connected and sent APDUs: type B, or type A of ISO 14443-4."""
        return self.type is CardType.B or self.family is CardFamily.ISO14443_4

    def __repr__(self) -> str:
        return (f"CardInfo(type=CardType.{self.type.name}, uid={_hex(self.uid)}, "
                f"type_byte=0x{self.type_byte:02X})")


@dataclass(frozen=True)
class CardProperties:
    """A connected card's properties: its type and UID, the card identifier (CID) the reader
    assigned, the reader's state bits 0 and 1 and state byte 3, and the reader's device path."""

    type: CardType
    uid: bytes
    cid: int
    state_bit0: bool
    state_bit1: bool
    state_byte3: int
    device_path: Optional[str]

    def __repr__(self) -> str:
        return (f"CardProperties(type=CardType.{self.type.name}, uid={_hex(self.uid)}, "
                f"cid={self.cid}, state_bit0={self.state_bit0}, state_bit1={self.state_bit1}, "
                f"state_byte3=0x{self.state_byte3:02X}, device_path={self.device_path!r})")


@dataclass(frozen=True)
class ISO15693Tag:
    """One tag that answered an ISO 15693 inventory.

    ``uid`` is written as on the tag and in the standard, most significant byte (0xE0) first;
    the reader carries it least significant byte first, and every method here that takes a UID
    takes it in this order and turns it for the reader. A raw frame (``free_read``) needs
    ``uid[::-1]``.
    """

    uid: bytes
    dsfid: int

    def __repr__(self) -> str:
        return f"ISO15693Tag(uid={_hex(self.uid)}, dsfid=0x{self.dsfid:02X})"


@dataclass(frozen=True)
class ISO15693SystemInformation:
    """A tag's answer to Get System Information, read as ISO/IEC 15693-3 lays it out: the
    information flags say which of DSFID, AFI, memory size and IC reference follow the UID; a
    field the tag does not send is None. ``uid`` is most significant byte first, as in
    ``ISO15693Tag``; ``raw`` is the answer as the reader gave it."""

    uid: bytes
    dsfid: Optional[int]
    afi: Optional[int]
    block_count: Optional[int]
    block_size: Optional[int]
    ic_reference: Optional[int]
    raw: bytes

    @classmethod
    def parse(cls, raw: bytes) -> ISO15693SystemInformation:
        """Reads an answer; one shorter than its flags announce raises ValueError."""
        if len(raw) < 9:
            raise ValueError(f"a system information of {len(raw)} bytes has no UID")
        flags, position = raw[0], 9
        fields: Dict[str, bytes] = {}
        for name, flag, width in (("dsfid", 0x01, 1), ("afi", 0x02, 1), ("memory", 0x04, 2),
                                  ("ic_reference", 0x08, 1)):
            if flags & flag:
                if position + width > len(raw):
                    raise ValueError(f"the system information ends before its {name}")
                fields[name] = raw[position:position + width]
                position += width
        memory = fields.get("memory")
        return cls(uid=raw[1:9][::-1],
                   dsfid=fields["dsfid"][0] if "dsfid" in fields else None,
                   afi=fields["afi"][0] if "afi" in fields else None,
                   block_count=memory[0] + 1 if memory else None,
                   block_size=(memory[1] & 0x1F) + 1 if memory else None,
                   ic_reference=fields["ic_reference"][0] if "ic_reference" in fields else None,
                   raw=raw)

    def __repr__(self) -> str:
        return (f"ISO15693SystemInformation(uid={_hex(self.uid)}, dsfid={self.dsfid}, "
                f"afi={self.afi}, block_count={self.block_count}, block_size={self.block_size}, "
                f"ic_reference={self.ic_reference})")
