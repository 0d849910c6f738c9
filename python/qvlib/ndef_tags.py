# SPDX-License-Identifier: MIT
"""NDEF on the tags a QV7200 serves (``Reader.ndef``): Type 5 tags (ISO 15693), Type 4 tags (ISO
14443-4) and Mifare Classic cards with a MAD. The procedures are those of the C++ layer
(qvndef_tags.hpp), step for step and refusal for refusal: every check is made before the first
write, and a write sets the message's length to 0 first and writes it last."""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Iterable, List, Optional, Tuple, TypeVar, Union

from ._arguments import BytesLike, as_bytes
from .errors import Error, NoCardError, ErrorCode
from .ndef import (TLV_NDEF_MESSAGE, TLV_NULL, TLV_TERMINATOR, NdefError, Record, decode_message,
                   encode_message, find_ndef_tlv, message_in_area, write_message_in_area)
from .records import CardFamily, CardInfo
from .mifare import blocks_in, first_block_of, trailer_of
from .type2 import may_be_type2

if TYPE_CHECKING:
    from .reader import Reader

__all__ = ["Ndef"]

Result = TypeVar("Result")
_ISO15693_UID_PREFIX = 0xE0


# ---- Type 5 tags ---------------------------------------------------------------------------

_TYPE5_MAGIC, _TYPE5_MAGIC_LARGE, _TYPE5_BLOCK, _TYPE5_BLOCKS_PER_READ = 0xE1, 0xE2, 4, 64


class Type5Tag:
    """A Type 5 tag: the capability container in block 0, the message TLV after it."""

    def __init__(self, reader: Reader, uid: Optional[bytes]) -> None:
        self._tags = reader.iso15693
        self._uid = uid

    def read_message(self) -> bytes:
        _, _, area = self._layout()
        return message_in_area(area)

    def write_message(self, message: bytes) -> None:
        size, write_access, area = self._layout()
        if write_access != 0:
            raise NdefError("read-only", "the tag's capability container allows no writing")
        first = size // _TYPE5_BLOCK
        write_message_in_area(area, _TYPE5_BLOCK, message,
                              lambda block, data: self._write(first + block, data))

    def format(self) -> None:
        blocks = self._memory_blocks()
        if blocks < 2:
            raise NdefError("too-large", "the tag has no room for an NDEF message")
        head = self._read(0, 1, False)
        if head[0] in (_TYPE5_MAGIC, _TYPE5_MAGIC_LARGE) and head[1] & 3 != 0:
            raise NdefError("read-only", "the tag's capability container allows no writing")
        # The empty message first: the container, written last, makes the tag an NDEF tag.
        self._write(1, bytes([TLV_NDEF_MESSAGE, 0, TLV_TERMINATOR, 0]))
        units = min((blocks * _TYPE5_BLOCK - 4) // 8, 0xFF)
        self._write(0, bytes([_TYPE5_MAGIC, 0x40, units, 0x01]))

    def _read(self, first: int, count: int, multiple: bool) -> bytes:
        out = b""
        while count > 0:
            now = min(count, _TYPE5_BLOCKS_PER_READ) if multiple else 1
            data = self._tags.read(first, now, uid=self._uid)
            if len(data) != now * _TYPE5_BLOCK:
                raise NdefError("malformed", f"the tag answered a read with {len(data)} bytes")
            out += data
            first, count = first + now, count - now
        return out

    def _write(self, block: int, data: bytes) -> None:
        self._tags.write(block, data, uid=self._uid)

    def _memory_blocks(self) -> int:
        info = self._tags.system_information(uid=self._uid)
        if info.block_count is None:
            raise NdefError("not-formatted", "the tag does not tell its memory size")
        if info.block_size != _TYPE5_BLOCK:
            raise NdefError("not-formatted", "the tag's blocks are not 4 bytes")
        return info.block_count

    def _layout(self) -> Tuple[int, int, bytes]:
        """The container's size and write access, and the data area after it."""
        head = self._read(0, 1, False)
        if head[0] == _TYPE5_MAGIC_LARGE and head[2] == 0:
            head += self._read(1, 1, False)
        if head[0] not in (_TYPE5_MAGIC, _TYPE5_MAGIC_LARGE):
            raise NdefError("not-formatted", "the tag has no NDEF capability container")
        if head[1] >> 6 != 1:
            raise NdefError("unsupported-version", f"NDEF mapping version {head[1] >> 6}."
                                                   f"{head[1] >> 4 & 3} is not supported (1.x is)")
        size, units = 4, head[2]
        if units == 0 and head[0] == _TYPE5_MAGIC_LARGE:
            size, units = 8, head[6] << 8 | head[7]
        cc_blocks = size // _TYPE5_BLOCK
        memory = self._memory_blocks()
        if memory <= cc_blocks:
            raise NdefError("not-formatted", "the tag has no data area")
        # The area the container declares, but no more than the memory behind it.
        blocks = min(units * 8 // _TYPE5_BLOCK, memory - cc_blocks)
        return size, head[1] & 3, self._read(cc_blocks, blocks, bool(head[3] & 0x01))


# ---- Type 4 tags ---------------------------------------------------------------------------

_TYPE4_APPLICATION = bytes.fromhex("D2760000850101")
_TYPE4_CONTAINER_FILE = bytes.fromhex("E103")
_TYPE4_CONTAINER_BYTES, _TYPE4_LARGEST_OFFSET, _TYPE4_LARGEST_CHUNK = 15, 0x7FFF, 255


class Type4Tag:
    """A Type 4 tag on a connected card: the NDEF application, its container and NDEF file."""

    def __init__(self, transmit: Callable[[bytes], bytes]) -> None:
        self._transmit = transmit

    def read_message(self) -> bytes:
        max_read, _, size, read_access, _ = self._open()
        if read_access != 0:
            raise NdefError("not-formatted", "the NDEF file cannot be read")
        length = int.from_bytes(self._read_binary(0, 2), "big")
        if length > self._capacity(size):
            raise NdefError("length-past-memory",
                            f"the message length {length} runs past the NDEF file")
        message = b""
        while len(message) < length:
            now = min(length - len(message), max_read, _TYPE4_LARGEST_CHUNK)
            message += self._read_binary(2 + len(message), now)
        return message

    def write_message(self, message: bytes) -> None:
        _, max_write, size, _, write_access = self._open()
        if write_access != 0:
            raise NdefError("read-only", "the tag's NDEF file allows no writing")
        if len(message) > self._capacity(size):
            raise NdefError("too-large", f"the message ({len(message)} bytes) does not fit in "
                                         f"the tag's {self._capacity(size)} bytes")
        self._update_binary(0, b"\x00\x00")
        at = 0
        while at < len(message):
            now = min(len(message) - at, max_write, _TYPE4_LARGEST_CHUNK)
            self._update_binary(2 + at, message[at:at + now])
            at += now
        self._update_binary(0, len(message).to_bytes(2, "big"))

    @staticmethod
    def _capacity(size: int) -> int:
        return min(size, _TYPE4_LARGEST_OFFSET + 1) - 2

    def _exchange(self, command: bytes, what: str, refusal: str = "refused") -> bytes:
        response = self._transmit(command)
        if response[-2:] != b"\x90\x00":
            raise NdefError(refusal, f"{what} refused with status {response[-2:].hex().upper()}")
        return response[:-2]

    def _select_file(self, file: bytes, what: str) -> None:
        self._exchange(b"\x00\xa4\x00\x0c\x02" + file, what, "not-formatted")

    def _open(self) -> Tuple[int, int, int, int, int]:
        """Selects the application, reads the container (MLe, MLc, the NDEF file's size and
        access) and leaves the NDEF file selected."""
        self._exchange(b"\x00\xa4\x04\x00\x07" + _TYPE4_APPLICATION + b"\x00",
                       "the NDEF application select", "not-formatted")
        self._select_file(_TYPE4_CONTAINER_FILE, "the capability container select")
        cc = self._exchange(bytes([0, 0xB0, 0, 0, _TYPE4_CONTAINER_BYTES]), "the container read")
        if len(cc) < _TYPE4_CONTAINER_BYTES:
            raise NdefError("malformed", "the capability container is cut short")
        if cc[2] >> 4 not in (2, 3):
            raise NdefError("unsupported-version", f"NDEF mapping version {cc[2] >> 4}."
                                                   f"{cc[2] & 0x0F} is not supported (2.x and "
                                                   "3.x are)")
        max_read, max_write = cc[3] << 8 | cc[4], cc[5] << 8 | cc[6]
        if cc[7] != 0x04 or cc[8] < 6:
            raise NdefError("not-formatted", "the container names no NDEF file")
        size = cc[11] << 8 | cc[12]
        if max_read < 1 or max_write < 1 or size < 2:
            raise NdefError("malformed", "the container's lengths are too small to use")
        self._select_file(cc[9:11], "the NDEF file select")
        return max_read, max_write, size, cc[13], cc[14]

    def _read_binary(self, offset: int, count: int) -> bytes:
        data = self._exchange(bytes([0, 0xB0, offset >> 8, offset & 0xFF, count]),
                              "a READ BINARY")
        if len(data) != count:
            raise NdefError("length-past-memory", "the NDEF file ends before its message does")
        return data

    def _update_binary(self, offset: int, data: bytes) -> None:
        self._exchange(bytes([0, 0xD6, offset >> 8, offset & 0xFF, len(data)]) + data,
                       "an UPDATE BINARY")


# ---- Mifare Classic as an NFC Forum tag ----------------------------------------------------

_MAD_KEY = bytes.fromhex("A0A1A2A3A4A5")
_NDEF_KEY = bytes.fromhex("D3F7D3F7D3F7")
_TRANSPORT_KEY = bytes.fromhex("FFFFFFFFFFFF")
_NDEF_AID = 0x03E1
_MAD2_SECTOR = 16
_MAD_AVAILABLE, _MAD_VERSION_MASK = 0x80, 0x03
_MAD_ACCESS, _NDEF_ACCESS = bytes.fromhex("787788"), bytes.fromhex("7F0788")
_NDEF_VERSION_10 = 0x40
_SECTORS = {CardFamily.MIFARE_CLASSIC_1K: 16, CardFamily.MIFARE_CLASSIC_4K: 40,
            CardFamily.MIFARE_MINI: 5}


def mad_crc(data: bytes) -> int:
    """CRC-8 of a MAD (polynomial x^8 + x^4 + x^3 + x^2 + 1, preset C7) over its info byte and
    application ids."""
    crc = 0xC7
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1D) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def build_mad(slots: int, ndef_sectors: int) -> bytes:
    """A MAD's bytes: CRC, info byte 00, then `slots` ids, the first `ndef_sectors` NDEF."""
    ids = b"".join(_NDEF_AID.to_bytes(2, "big") if i < ndef_sectors else b"\x00\x00"
                   for i in range(slots))
    return bytes([mad_crc(b"\x00" + ids), 0]) + ids


def _trailer(key_a: bytes, access: bytes, gpb: int, key_b: bytes) -> bytes:
    return key_a + access + bytes([gpb]) + key_b


class MifareClassicTag:
    """A Mifare Classic card with a MAD whose NDEF sectors hold the message TLV."""

    def __init__(self, reader: Reader, card: CardInfo) -> None:
        self._mifare = reader.mifare
        self._card = card
        family = card.family
        self._sectors = _SECTORS[family] if isinstance(family, CardFamily) and \
            family in _SECTORS else 16

    def read_message(self) -> bytes:
        return message_in_area(self._area(self._ndef_sectors(), whole=False)[0])

    def write_message(self, message: bytes) -> None:
        area, blocks, version = self._area(self._ndef_sectors(), whole=True)
        if version & 0x03:
            raise NdefError("read-only", "the NDEF sectors are read-only")

        def write(block: int, data: bytes) -> None:
            sector, number = blocks[block]
            self._authenticate(sector, _NDEF_KEY)
            self._mifare.write(number, data)

        write_message_in_area(area, 16, message, write)

    def format(self, key_b: bytes = _TRANSPORT_KEY) -> None:
        ndef = [sector for sector in range(1, self._sectors) if sector != _MAD2_SECTOR]
        self._authenticate(ndef[0], _TRANSPORT_KEY)
        self._write(first_block_of(ndef[0]), bytes([TLV_NDEF_MESSAGE, 0, TLV_TERMINATOR]))
        for sector in ndef:
            self._authenticate(sector, _TRANSPORT_KEY)
            self._write(trailer_of(sector), _trailer(_NDEF_KEY, _NDEF_ACCESS, _NDEF_VERSION_10,
                                                     key_b))
        large = self._sectors > _MAD2_SECTOR
        if large:
            mad2 = build_mad(23, self._sectors - 17)
            self._authenticate(_MAD2_SECTOR, _TRANSPORT_KEY)
            for i in range(3):
                self._write(first_block_of(_MAD2_SECTOR) + i, mad2[i * 16:(i + 1) * 16])
            self._write(trailer_of(_MAD2_SECTOR), _trailer(_MAD_KEY, _MAD_ACCESS, 0xC2, key_b))
        mad = build_mad(15, self._sectors - 1)
        self._authenticate(0, _TRANSPORT_KEY)
        self._write(1, mad[:16])
        self._write(2, mad[16:32])
        self._write(3, _trailer(_MAD_KEY, _MAD_ACCESS, 0xC2 if large else 0xC1, key_b))

    def _authenticate(self, sector: int, key: bytes) -> None:
        self._mifare.authenticate(first_block_of(sector), key, "A", card=self._card)

    def _write(self, block: int, data: bytes) -> None:
        self._mifare.write(block, data.ljust(16, b"\x00"))

    def _read(self, first: int, count: int) -> bytes:
        out = b""
        for block in range(first, first + count):
            data = self._mifare.read(block)
            if len(data) != 16:
                raise NdefError("malformed", f"a Mifare block read gave {len(data)} bytes")
            out += data
        return out

    def _mad(self, sector: int, ids: int) -> List[int]:
        try:
            self._authenticate(sector, _MAD_KEY)
        except Error as error:
            if error.code != ErrorCode.SCARD_F_COMM_ERROR:
                raise
            raise NdefError("not-formatted", "the MAD sector does not take the MAD key") from None
        mad = self._read(first_block_of(sector) + (1 if sector == 0 else 0),
                         2 if sector == 0 else 3)
        if mad_crc(mad[1:2 + 2 * ids]) != mad[0]:
            raise NdefError("malformed", "the MAD's CRC does not match")
        return [mad[2 + 2 * i] << 8 | mad[3 + 2 * i] for i in range(ids)]

    def _ndef_sectors(self) -> List[int]:
        """The first run of consecutive sectors with the NDEF id; the MAD2 sector does not
        break the run."""
        mad2_itself = -1
        ids = self._mad(0, 15)
        gpb = self._read(3, 1)[9]
        if not gpb & _MAD_AVAILABLE:
            raise NdefError("not-formatted", "the card holds no MAD")
        if self._sectors > _MAD2_SECTOR and gpb & _MAD_VERSION_MASK == 2:
            ids.append(mad2_itself)
            ids += self._mad(_MAD2_SECTOR, self._sectors - 17)
        sectors: List[int] = []
        for index, aid in enumerate(ids):
            sector = index + 1
            if aid == mad2_itself:
                continue
            if aid == _NDEF_AID and sector < self._sectors:
                sectors.append(sector)
            elif sectors:
                break
        if not sectors:
            raise NdefError("not-formatted", "the MAD names no NDEF sector")
        return sectors

    def _area(self, sectors: List[int], whole: bool) -> Tuple[bytes, List[Tuple[int, int]], int]:
        """The NDEF sectors' data blocks (trailers left out), each block's sector and number,
        and the first sector's GPB; unless `whole`, only as far as the message TLV goes."""
        area, blocks, version = b"", [], 0
        for sector in sectors:
            self._authenticate(sector, _NDEF_KEY)
            first, data = first_block_of(sector), blocks_in(sector) - 1
            area += self._read(first, data)
            blocks += [(sector, first + i) for i in range(data)]
            if sector == sectors[0]:
                version = self._read(trailer_of(sector), 1)[9]
                if version >> 6 != 1:
                    raise NdefError("unsupported-version",
                                    f"NDEF mapping version {version >> 6}.{version >> 4 & 3} is "
                                    "not supported (1.x is)")
            if not whole and _holds_tlv(area):
                break
        return area, blocks, version


def _holds_tlv(area: bytes) -> bool:
    try:
        find_ndef_tlv(area)
        return True
    except NdefError:
        return False


# ---- Type 2 tags ---------------------------------------------------------------------------

_TYPE2_MAGIC, _TYPE2_CC_PAGE, _TYPE2_DATA_PAGE = 0xE1, 3, 4
_TLV_LOCK_CONTROL, _TLV_MEMORY_CONTROL = 0x01, 0x02
# The capability container's data area size byte by the tag's number of pages, for formatting a
# blank tag, from the chips' datasheets: Ultralight and Ultralight EV1 (MF0UL11) 16 and 20
# pages, EV1 (MF0UL21) 41, NTAG213/215/216 45, 135 and 231.
_TYPE2_SIZE_BY_PAGES = {16: 0x06, 20: 0x06, 41: 0x10, 45: 0x12, 135: 0x3E, 231: 0x6D}


def reserved_bytes(area: bytes) -> List[Tuple[int, int]]:
    """The memory the Lock Control and Memory Control TLVs of a Type 2 data area reserve, as
    (first byte, count) from the start of the tag's memory: each TLV's 3 bytes give the page
    address and byte offset (position byte), the size (lock bits, or bytes) and the page size
    and, for lock bits, the bytes each bit locks (the last byte's nibbles)."""
    reserved: List[Tuple[int, int]] = []
    at = 0
    while at + 1 < len(area) and area[at] in (TLV_NULL, _TLV_LOCK_CONTROL,
                                              _TLV_MEMORY_CONTROL):
        if area[at] == TLV_NULL:
            at += 1
            continue
        if area[at + 1] != 3 or at + 5 > len(area):
            break
        position, size, sizes = area[at + 2], area[at + 3], area[at + 4]
        first = (position >> 4) * (1 << (sizes & 0x0F)) + (position & 0x0F)
        count = -(-size // 8) if area[at] == _TLV_LOCK_CONTROL else size
        reserved.append((first, count or (256 if area[at] == _TLV_MEMORY_CONTROL else 32)))
        at += 5
    return reserved




class Type2Tag:
    """A Type 2 tag: the capability container in page 3 (E1, version 1.x, the data area's size
    in 8-byte units, the access byte), the TLV area from page 4, without the bytes its Lock
    Control and Memory Control TLVs reserve. Writes go page by page in the three steps, the
    length last."""

    def __init__(self, reader: Reader, card: CardInfo) -> None:
        self._pages = reader.type2
        self._card = card

    def read_message(self) -> bytes:
        _, _, area = self._layout()
        return message_in_area(area)

    def write_message(self, message: bytes) -> None:
        access, positions, area = self._layout()
        if access & 0x0F:
            raise NdefError("read-only", "the tag's capability container allows no writing")
        steps: List[Tuple[int, int]] = []
        write_message_in_area(area, 1, message, lambda at, data: steps.append((at, data[0])))
        header = 2 if len(message) < 0xFF else 4
        first_memory = positions[0] // 4 * 4
        image = bytearray(self._pages.read(first_memory // 4, (positions[-1] // 4)
                                           - first_memory // 4 + 1, self._card))
        for step in (steps[:header], steps[header:-header], steps[-header:]):
            pages: List[int] = []
            for at, value in step:
                address = positions[at]
                image[address - first_memory] = value
                if address // 4 not in pages:
                    pages.append(address // 4)
            for page in pages:
                start = page * 4 - first_memory
                self._pages.write(page, bytes(image[start:start + 4]), self._card)

    def format(self) -> None:
        cc = self._pages.read(_TYPE2_CC_PAGE, 1, self._card)
        if cc[0] == _TYPE2_MAGIC and cc[3] & 0x0F:
            raise NdefError("read-only", "the tag's capability container allows no writing")
        size = cc[2] if cc[0] == _TYPE2_MAGIC else \
            _TYPE2_SIZE_BY_PAGES.get(len(self._pages.dump(self._card)) // 4)
        if size is None:
            raise NdefError("not-formatted", "a blank tag of this memory size is not known")
        # The empty message first: the container, written last, makes the tag an NDEF tag.
        self._pages.write(_TYPE2_DATA_PAGE, bytes([TLV_NDEF_MESSAGE, 0, TLV_TERMINATOR, 0]),
                          self._card)
        self._pages.write(_TYPE2_CC_PAGE, bytes([_TYPE2_MAGIC, 0x10, size, 0x00]), self._card)

    def _layout(self) -> Tuple[int, List[int], bytes]:
        """The access byte, the memory address of each byte of the data area, and its bytes."""
        try:
            cc = self._pages.read(_TYPE2_CC_PAGE, 1, self._card)
        except Error as error:
            if error.code != ErrorCode.SCARD_F_COMM_ERROR:
                raise
            raise NdefError("not-formatted", "the card answers no Type 2 READ") from None
        if cc[0] != _TYPE2_MAGIC:
            raise NdefError("not-formatted", "the tag has no NDEF capability container")
        if cc[1] >> 4 != 1:
            raise NdefError("unsupported-version", f"NDEF mapping version {cc[1] >> 4}."
                                                   f"{cc[1] & 0x0F} is not supported (1.x is)")
        if cc[3] >> 4:
            raise NdefError("not-formatted", "the NDEF area cannot be read")
        start, length = _TYPE2_DATA_PAGE * 4, cc[2] * 8
        whole = self._pages.read(_TYPE2_DATA_PAGE, -(-length // 4), self._card)[:length]
        skipped = {address for first, count in reserved_bytes(whole)
                   for address in range(first, first + count)}
        positions = [start + i for i in range(length) if start + i not in skipped]
        return cc[3], positions, bytes(whole[address - start] for address in positions)


# ---- Reader.ndef ---------------------------------------------------------------------------

_Tag = Union[Type5Tag, Type4Tag, MifareClassicTag, Type2Tag]
_Target = Union[bytes, CardInfo]  # a Type 5 tag's UID, or a card of the field


class Ndef:
    """NDEF messages on the tags of the field (``Reader.ndef``). ``uid`` names the tag: an ISO
    15693 UID (8 bytes, E0 first) a Type 5 tag, another a card of the field (a Mifare Classic
    card, or one that may hold a Type 4 application). Without it, the first tag in the field
    that holds NDEF: the ISO 15693 tags first, then the cards, a tag without NDEF passed over."""

    def __init__(self, reader: Reader) -> None:
        self._reader = reader

    def read(self, uid: Optional[BytesLike] = None) -> List[Record]:
        """The tag's message as records (``[]`` for a formatted tag's empty message)."""
        return decode_message(self.read_bytes(uid))

    def read_bytes(self, uid: Optional[BytesLike] = None) -> bytes:
        """The tag's message as bytes."""
        return self._on_tag(uid, lambda tag: tag.read_message())

    def write(self, records: Union[Record, Iterable[Record], BytesLike],
              uid: Optional[BytesLike] = None) -> None:
        """Stores the records (or a message's bytes) as the tag's message: the length 0, the
        message, the length last. Read-only and too small tags are refused before anything is
        written."""
        if isinstance(records, (bytes, bytearray, memoryview)):
            message = bytes(records)
            decode_message(message)
        else:
            message = encode_message(records)
        self._on_tag(uid, lambda tag: tag.write_message(message))

    def format(self, uid: Optional[BytesLike] = None) -> None:
        """Makes a Type 5 tag or a Mifare Classic card (under its transport keys) an empty NDEF
        tag. Without ``uid`` the field must hold exactly one ISO 15693 tag."""
        name = "QV7200_ListISO15693Tag"
        target = self._named(uid)
        if target is None:
            tags = self._reader.iso15693.inventory()
            if not tags:
                raise NoCardError(name, ErrorCode.SCARD_E_NO_SMARTCARD, "no ISO 15693 tag")
            if len(tags) > 1:
                raise ValueError("the field holds several ISO 15693 tags: name one by uid")
            target = tags[0].uid
        if isinstance(target, CardInfo) and not (target.is_mifare_classic or
                                                 may_be_type2(target)):
            raise ValueError("format makes Type 5, Type 2 tags and Mifare Classic cards NDEF "
                             "tags, not this card")
        self._with_tag(target, lambda tag: tag.format())  # type: ignore[union-attr]

    def _named(self, uid: Optional[BytesLike]) -> Optional[_Target]:
        if uid is None:
            return None
        name = "QV7200_ListCard"
        data = as_bytes(uid, name, "the UID")
        if len(data) == 8 and data[0] == _ISO15693_UID_PREFIX:
            return data
        if len(data) not in (4, 7, 10):
            raise ValueError(f"UID {data.hex().upper()} is neither an ISO 15693 nor an "
                             "ISO 14443 UID")
        for card in self._reader.cards():
            if card.uid == data:
                return card
        raise NoCardError(name, ErrorCode.SCARD_E_NO_SMARTCARD,
                          f"the card {data.hex().upper()} is not in the field")

    def _candidates(self) -> List[_Target]:
        found: List[_Target] = [tag.uid for tag in self._reader.iso15693.inventory()]
        found += [card for card in self._reader.cards()
                  if card.takes_apdus or card.is_mifare_classic or may_be_type2(card)]
        return found

    def _with_tag(self, target: _Target, use: Callable[[_Tag], Result]) -> Result:
        if isinstance(target, bytes):
            return use(Type5Tag(self._reader, target))
        if target.is_mifare_classic:
            return use(MifareClassicTag(self._reader, target))
        if may_be_type2(target):
            return use(Type2Tag(self._reader, target))
        with self._reader.connect(target) as connection:
            return use(Type4Tag(connection.transmit))

    def _on_tag(self, uid: Optional[BytesLike], use: Callable[[_Tag], Result]) -> Result:
        named = self._named(uid)
        if named is not None:
            return self._with_tag(named, use)
        refusal: Optional[NdefError] = None
        for target in self._candidates():
            try:
                return self._with_tag(target, use)
            except NdefError as error:
                if error.kind != "not-formatted":
                    raise
                refusal = error
        if refusal is not None:
            raise refusal
        raise NoCardError("QV7200_ListISO15693Tag", ErrorCode.SCARD_E_NO_SMARTCARD,
                          "no tag in the field")
