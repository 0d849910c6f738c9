# SPDX-License-Identifier: MIT
"""NDEF messages (the NFC Forum Data Exchange Format): records of any TNF, with URI, text, MIME,
external and Smart Poster records decoded; message encoding and decoding; the NDEF message TLV
of the block-memory tags and its write procedure (the length last).

The rules are those of the C++ NDEF layer (qvndef.hpp), refusal for refusal: every refusal
raises ``NdefError`` whose ``kind`` is the C++ ``ErrorKindName`` ("malformed", "chunked",
"invalid-record", "not-formatted", "unsupported-version", "length-past-memory", "read-only",
"too-large", "refused"). tests/common/cases/ndef_*.txt hold the byte cases both layers are
checked against.
"""

from __future__ import annotations

from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Type, TypeVar, Union

from .records import NamedIntEnum

__all__ = ["NdefError", "TNF", "Record", "UriRecord", "TextRecord", "MimeRecord",
           "ExternalRecord", "SmartPoster", "encode_message", "decode_message", "find_ndef_tlv",
           "encode_ndef_tlv", "message_in_area", "write_message_in_area"]

BytesIn = Union[bytes, bytearray, memoryview]
Typed = TypeVar("Typed", bound="Record")


class NdefError(ValueError):
    """A message, record or tag content refused: ``kind`` says what was wrong."""

    def __init__(self, kind: str, message: str) -> None:
        super().__init__(f"{message} ({kind})")
        self.kind = kind

    def __reduce__(self) -> Tuple[type, Tuple[object, ...]]:
        return (type(self), (self.kind, str(self).rsplit(" (", 1)[0]))


class TNF(NamedIntEnum):
    """The type name format of a record: how its type is to be read."""

    EMPTY = 0
    WELL_KNOWN = 1
    MIME = 2
    ABSOLUTE_URI = 3
    EXTERNAL = 4
    UNKNOWN = 5
    UNCHANGED = 6  # only in the middle and last chunks of a chunked record
    RESERVED = 7


_MB, _ME, _CF, _SR, _IL, _TNF_MASK = 0x80, 0x40, 0x20, 0x10, 0x08, 0x07


def _check_tnf(tnf: int, type_length: int, id_length: int, payload_length: int,
               kind: str) -> None:
    if tnf == TNF.EMPTY:
        if type_length or id_length or payload_length:
            raise NdefError(kind, "an empty record has no type, id or payload")
    elif tnf in (TNF.WELL_KNOWN, TNF.MIME, TNF.ABSOLUTE_URI, TNF.EXTERNAL):
        if not type_length:
            raise NdefError(kind, "a record of this TNF needs a type")
    elif tnf == TNF.UNKNOWN:
        if type_length:
            raise NdefError(kind, "a record of unknown type has no type field")
    elif tnf == TNF.UNCHANGED:
        raise NdefError(kind, "TNF 6 (unchanged) belongs to chunked records, which are not "
                              "supported")
    else:
        raise NdefError(kind, "TNF 7 is reserved")


class Record:
    """One record: ``tnf``, ``type``, ``id`` and ``payload`` (bytes). Any TNF can be built so;
    the subclasses build and read the record types that tags carry."""

    def __init__(self, tnf: Union[TNF, int] = TNF.EMPTY, type: BytesIn = b"",
                 payload: BytesIn = b"", id: BytesIn = b"") -> None:
        self.tnf = TNF(tnf) if 0 <= int(tnf) <= 7 else int(tnf)
        self.type = bytes(type)
        self.payload = bytes(payload)
        self.id = bytes(id)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Record):
            return NotImplemented
        return (self.tnf, self.type, self.id, self.payload) == \
            (other.tnf, other.type, other.id, other.payload)

    def __hash__(self) -> int:
        return hash((self.tnf, self.type, self.id, self.payload))

    def __repr__(self) -> str:
        identifier = f", id={self.id!r}" if self.id else ""
        return (f"Record(TNF.{TNF(self.tnf).name}, type={self.type!r}, "
                f"payload=bytes.fromhex({self.payload.hex().upper()!r}){identifier})")

    @staticmethod
    def matches(record: Record) -> bool:
        """Whether `record` is of this class's type (every record is a Record)."""
        return True

    @classmethod
    def from_record(cls, record: Record) -> Record:
        """`record` read as this class."""
        return record

    @classmethod
    def _shell(cls: Type[Typed], record: Record) -> Typed:
        """An object of this class holding `record`'s fields, for from_record to complete."""
        made = cls.__new__(cls)
        Record.__init__(made, record.tnf, record.type, record.payload, record.id)
        return made

    @staticmethod
    def decoded(record: Record) -> Record:
        """The record as its typed class (UriRecord, TextRecord ...) where its TNF and type name
        one; itself otherwise."""
        kinds: Tuple[Type[Record], ...] = (UriRecord, TextRecord, SmartPoster, MimeRecord,
                                           ExternalRecord)
        for kind in kinds:
            if kind.matches(record):
                return kind.from_record(record)
        return record


# ---- URI records ---------------------------------------------------------------------------

# The URI record's abbreviations, by code; codes beyond the table are reserved.
URI_PREFIXES = (
    "", "http://www.", "https://www.", "http://", "https://", "tel:", "mailto:",
    "ftp://anonymous:anonymous@", "ftp://ftp.", "ftps://", "sftp://", "smb://", "nfs://",
    "ftp://", "dav://", "news:", "telnet://", "imap:", "rtsp://", "urn:", "pop:", "sip:",
    "sips:", "tftp:", "btspp://", "btl2cap://", "btgoep://", "tcpobex://", "irdaobex://",
    "file://", "urn:epc:id:", "urn:epc:tag:", "urn:epc:pat:", "urn:epc:raw:", "urn:epc:",
    "urn:nfc:")


class UriRecord(Record):
    """A URI record (well-known type ``U``): ``uri``, stored shortened by the longest prefix
    that has a code."""

    def __init__(self, uri: str, id: BytesIn = b"") -> None:
        best = 0
        for code, prefix in enumerate(URI_PREFIXES):
            if code and uri.startswith(prefix) and len(prefix) > len(URI_PREFIXES[best]):
                best = code
        payload = bytes([best]) + _utf8(uri[len(URI_PREFIXES[best]):])
        super().__init__(TNF.WELL_KNOWN, b"U", payload, id)
        self.uri = uri

    @staticmethod
    def matches(record: Record) -> bool:
        return record.tnf == TNF.WELL_KNOWN and record.type == b"U"

    @classmethod
    def from_record(cls, record: Record) -> UriRecord:
        if not record.payload:
            raise NdefError("malformed", "a URI record without payload")
        code = record.payload[0]
        if code >= len(URI_PREFIXES):
            raise NdefError("malformed", f"URI prefix code {code} is reserved")
        uri = URI_PREFIXES[code] + record.payload[1:].decode("utf-8", errors="surrogateescape")
        made = cls._shell(record)
        made.uri = uri
        return made

    def __repr__(self) -> str:
        return f"UriRecord({self.uri!r}{_id_repr(self.id)})"


# ---- Text records --------------------------------------------------------------------------

_TEXT_UTF16, _TEXT_RESERVED, _TEXT_LANGUAGE = 0x80, 0x40, 0x3F


class TextRecord(Record):
    """A text record (well-known type ``T``): ``text`` in ``language`` (an IANA language tag),
    stored as UTF-8, or as UTF-16 big-endian with ``utf16``."""

    def __init__(self, text: str, language: str = "en", utf16: bool = False,
                 id: BytesIn = b"") -> None:
        tag = language.encode("ascii", errors="strict") if language.isascii() else b""
        if not language.isascii() or len(tag) > _TEXT_LANGUAGE:
            raise NdefError("invalid-record", "a text record's language tag holds 63 ASCII "
                                              "bytes at most")
        body = _utf16be(text) if utf16 else _utf8(text)
        status = (_TEXT_UTF16 if utf16 else 0) | len(tag)
        super().__init__(TNF.WELL_KNOWN, b"T", bytes([status]) + tag + body, id)
        self.text, self.language, self.utf16 = text, language, utf16

    @staticmethod
    def matches(record: Record) -> bool:
        return record.tnf == TNF.WELL_KNOWN and record.type == b"T"

    @classmethod
    def from_record(cls, record: Record) -> TextRecord:
        payload = record.payload
        if not payload:
            raise NdefError("malformed", "a text record without payload")
        status = payload[0]
        if status & _TEXT_RESERVED:
            raise NdefError("malformed", "a text record's reserved status bit is set")
        length = status & _TEXT_LANGUAGE
        if len(payload) < 1 + length:
            raise NdefError("malformed", "a text record's language runs past its payload")
        utf16 = bool(status & _TEXT_UTF16)
        body = payload[1 + length:]
        made = cls._shell(record)
        made.language = payload[1:1 + length].decode("ascii", errors="replace")
        made.utf16 = utf16
        made.text = _from_utf16(body) if utf16 else body.decode("utf-8", errors="replace")
        return made

    def __repr__(self) -> str:
        encoding = ", utf16=True" if self.utf16 else ""
        return f"TextRecord({self.text!r}, language={self.language!r}{encoding}{_id_repr(self.id)})"


def _utf8(text: str) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise NdefError("invalid-record", "the text is not valid UTF-8") from None


def _utf16be(text: str) -> bytes:
    try:
        return text.encode("utf-16-be")
    except UnicodeEncodeError:
        raise NdefError("invalid-record", "the text is not valid UTF-8") from None


def _from_utf16(body: bytes) -> str:
    """UTF-16 text: big-endian unless a byte-order mark says otherwise."""
    if len(body) % 2:
        raise NdefError("malformed", "UTF-16 text of odd length")
    encoding = "utf-16-be"
    if body[:2] in (b"\xff\xfe", b"\xfe\xff"):
        encoding = "utf-16-le" if body[:2] == b"\xff\xfe" else "utf-16-be"
        body = body[2:]
    try:
        return body.decode(encoding)
    except UnicodeDecodeError:
        raise NdefError("malformed", "a lone UTF-16 surrogate") from None


# ---- MIME and external records -------------------------------------------------------------

class _DataRecord(Record):
    """A record whose type names its content (a MIME type, an external type) and whose payload
    is the content itself, ``data``."""

    TNF_OF_CLASS = TNF.MIME

    def __init__(self, name: str, data: BytesIn = b"", id: BytesIn = b"") -> None:
        name = self._checked(name)
        super().__init__(self.TNF_OF_CLASS, name.encode("ascii", errors="strict"), data, id)
        self._name, self.data = name, bytes(data)

    @staticmethod
    def _checked(name: str) -> str:
        return name

    @classmethod
    def matches(cls, record: Record) -> bool:
        return record.tnf == cls.TNF_OF_CLASS

    @classmethod
    def from_record(cls: Type[Typed], record: Record) -> Typed:
        made = cls._shell(record)
        made._name = record.type.decode("ascii", errors="replace")  # type: ignore[attr-defined]
        made.data = record.payload  # type: ignore[attr-defined]
        return made

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._name!r}, {self.data!r}{_id_repr(self.id)})"


class MimeRecord(_DataRecord):
    """A MIME record (TNF 2): ``mime_type`` as the record type, ``data`` the content."""

    TNF_OF_CLASS = TNF.MIME

    @staticmethod
    def _checked(name: str) -> str:
        if not name:
            raise NdefError("invalid-record", "a MIME record needs its type")
        return name

    @property
    def mime_type(self) -> str:
        return self._name


class ExternalRecord(_DataRecord):
    """An NFC Forum external type record (TNF 4): ``name`` is "domain:type"
    ("example.com:sensor", kept in lower case as the type's names compare), ``data`` the
    payload."""

    TNF_OF_CLASS = TNF.EXTERNAL

    @staticmethod
    def _checked(name: str) -> str:
        if ":" not in name:
            raise NdefError("invalid-record", "an external type is written domain:type")
        return name.lower()

    @property
    def name(self) -> str:
        return self._name


# ---- Smart Poster --------------------------------------------------------------------------

class SmartPoster(Record):
    """A Smart Poster (well-known type ``Sp``): its payload is a message of a URI record, title
    text records (``titles``, by language) and an optional action record (``act``: 0 do, 1
    save, 2 open), and any other records it carries (``others``)."""

    def __init__(self, uri: str, titles: Optional[Dict[str, str]] = None,
                 action: Optional[int] = None, others: Sequence[Record] = (),
                 id: BytesIn = b"") -> None:
        records: List[Record] = [UriRecord(uri)]
        records += [TextRecord(text, language) for language, text in (titles or {}).items()]
        if action is not None:
            records.append(Record(TNF.WELL_KNOWN, b"act", bytes([action])))
        records += list(others)
        super().__init__(TNF.WELL_KNOWN, b"Sp", encode_message(records), id)
        self.uri, self.titles, self.action = uri, dict(titles or {}), action
        self.others = list(others)

    @staticmethod
    def matches(record: Record) -> bool:
        return record.tnf == TNF.WELL_KNOWN and record.type == b"Sp"

    @classmethod
    def from_record(cls, record: Record) -> SmartPoster:
        inner = decode_message(record.payload)
        uris = [item for item in inner if isinstance(item, UriRecord)]
        if len(uris) != 1:
            raise NdefError("malformed", "a Smart Poster holds exactly one URI record")
        made = cls._shell(record)
        made.uri = uris[0].uri
        made.titles = {item.language: item.text for item in inner
                       if isinstance(item, TextRecord)}
        actions = [item for item in inner if item.tnf == TNF.WELL_KNOWN and item.type == b"act"]
        made.action = actions[0].payload[0] if actions and actions[0].payload else None
        made.others = [item for item in inner if not isinstance(item, (UriRecord, TextRecord))
                       and item not in actions]
        return made

    def __repr__(self) -> str:
        action = f", action={self.action}" if self.action is not None else ""
        return f"SmartPoster({self.uri!r}, titles={self.titles!r}{action}{_id_repr(self.id)})"


def _id_repr(identifier: bytes) -> str:
    return f", id={identifier!r}" if identifier else ""


# ---- Messages ------------------------------------------------------------------------------

def encode_message(records: Union[Record, Iterable[Record]]) -> bytes:
    """The message's bytes: MB on the first record, ME on the last, the short form for payloads
    below 256 bytes. A message holds at least one record."""
    items = [records] if isinstance(records, Record) else list(records)
    if not items:
        raise NdefError("invalid-record", "a message holds at least one record")
    out = bytearray()
    for index, record in enumerate(items):
        if not isinstance(record, Record):
            raise TypeError(f"a message holds Records, not {type(record).__name__}")
        _check_tnf(int(record.tnf), len(record.type), len(record.id), len(record.payload),
                   "invalid-record")
        if len(record.type) > 255 or len(record.id) > 255:
            raise NdefError("invalid-record", "a record's type and id hold 255 bytes at most")
        if len(record.payload) > 0xFFFFFFFF:
            raise NdefError("invalid-record", "a record's payload holds 4 GiB at most")
        short = len(record.payload) < 256
        flags = int(record.tnf) | (_MB if index == 0 else 0) | \
            (_ME if index == len(items) - 1 else 0) | (_SR if short else 0) | \
            (_IL if record.id else 0)
        out += bytes([flags, len(record.type)])
        out += bytes([len(record.payload)]) if short else len(record.payload).to_bytes(4, "big")
        if record.id:
            out.append(len(record.id))
        out += record.type + record.id + record.payload
    return bytes(out)


class _Cursor:
    """Reads a message front to back; a read past its end is a malformed message."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def take(self, count: int) -> bytes:
        if len(self.data) - self.at < count:
            raise NdefError("malformed", "a record's lengths run past the end of the message")
        self.at += count
        return self.data[self.at - count:self.at]

    def byte(self) -> int:
        return self.take(1)[0]


def decode_message(data: BytesIn) -> List[Record]:
    """The records of a message, each as its typed class where it has one. No bytes at all is
    the empty message of a freshly formatted tag and gives no records; anything else must be one
    well-formed message: MB on the first record only, ME on the last, nothing after it."""
    cursor = _Cursor(bytes(data))
    records: List[Record] = []
    ended = not cursor.data
    while not ended:
        flags = cursor.byte()
        if flags & _CF:
            raise NdefError("chunked", "chunked records are not supported")
        if bool(flags & _MB) != (not records):
            raise NdefError("malformed", "the message-begin flag must be on the first record "
                                         "only")
        tnf = flags & _TNF_MASK
        type_length = cursor.byte()
        payload_length = cursor.byte() if flags & _SR else int.from_bytes(cursor.take(4), "big")
        id_length = cursor.byte() if flags & _IL else 0
        _check_tnf(tnf, type_length, id_length, payload_length, "malformed")
        record_type = cursor.take(type_length)
        identifier = cursor.take(id_length)
        payload = cursor.take(payload_length)
        records.append(Record.decoded(Record(tnf, record_type, payload, identifier)))
        ended = bool(flags & _ME)
        if not ended and cursor.at == len(cursor.data):
            raise NdefError("malformed", "the message ends without a message-end record")
    if cursor.at != len(cursor.data):
        raise NdefError("malformed", "bytes follow the message-end record")
    return records


# ---- The NDEF message TLV ------------------------------------------------------------------

# Tags that keep NDEF in block memory hold TLVs: NULL (00, no length), the NDEF message (03),
# others with a length, the terminator (FE). A length is one byte, or FF and two bytes.
TLV_NULL, TLV_NDEF_MESSAGE, TLV_TERMINATOR, TLV_LONG_LENGTH = 0x00, 0x03, 0xFE, 0xFF


def find_ndef_tlv(area: bytes) -> Tuple[int, int, int]:
    """The first NDEF message TLV of ``area``: its offset, the length of its T and L fields and
    the message's length. "not-formatted" when a terminator or the area's end comes first,
    "length-past-memory" when a length points beyond the area."""
    at = 0
    while at < len(area):
        kind = area[at]
        if kind == TLV_NULL:
            at += 1
            continue
        if kind == TLV_TERMINATOR:
            break
        if at + 1 >= len(area):
            raise NdefError("length-past-memory", "a TLV is cut by the memory's end")
        header, length = 2, area[at + 1]
        if length == TLV_LONG_LENGTH:
            if at + 3 >= len(area):
                raise NdefError("length-past-memory", "a TLV is cut by the memory's end")
            header, length = 4, area[at + 2] << 8 | area[at + 3]
        if length > len(area) - at - header:
            raise NdefError("length-past-memory",
                            f"a TLV of {length} bytes runs past the tag's memory")
        if kind == TLV_NDEF_MESSAGE:
            return at, header, length
        at += header + length
    raise NdefError("not-formatted", "the tag holds no NDEF message TLV")


def encode_ndef_tlv(message: bytes, capacity: int) -> bytes:
    """The NDEF message TLV of ``message`` and the terminator, which is left out when the TLV
    fills ``capacity`` exactly; "too-large" when it does not fit."""
    if len(message) < TLV_LONG_LENGTH:
        out = bytes([TLV_NDEF_MESSAGE, len(message)])
    elif len(message) <= 0xFFFF:
        out = bytes([TLV_NDEF_MESSAGE, TLV_LONG_LENGTH]) + len(message).to_bytes(2, "big")
    else:
        raise NdefError("too-large", "a message TLV holds 65535 bytes at most")
    if len(out) + len(message) > capacity:
        raise NdefError("too-large", f"the message ({len(message)} bytes) does not fit in the "
                                     f"tag's {capacity} bytes")
    out += message
    return out + bytes([TLV_TERMINATOR]) if len(out) < capacity else out


def message_in_area(area: bytes) -> bytes:
    """The message stored in a data area, as its TLV says."""
    offset, header, length = find_ndef_tlv(area)
    return area[offset + header:offset + header + length]


def write_message_in_area(area: bytes, block_size: int, message: bytes,
                          write: Callable[[int, bytes], None]) -> None:
    """Stores ``message`` in the data area whose present content is ``area`` (whole blocks):
    where the present NDEF TLV begins (at the start when none can be read), in three steps, the
    length last: the TLV's header blocks with length 0, the blocks after them, the header blocks
    with the length. Only the blocks that change are written. ``write(block, data)`` writes one
    block, numbered within the area."""
    try:
        offset = find_ndef_tlv(area)[0]
    except NdefError:
        offset = 0
    tlv = encode_ndef_tlv(message, len(area) - offset)
    header = 2 if len(message) < TLV_LONG_LENGTH else 4
    end = offset + len(tlv)
    block_end = -(-end // block_size) * block_size
    image = bytearray(area)
    image[offset:end] = tlv
    image[end:block_end] = bytes(block_end - end)
    emptied = bytearray(image)
    emptied[offset + 1] = 0  # while it is written the TLV says "no message"
    first, header_last, last = offset // block_size, (offset + header - 1) // block_size, \
        (end - 1) // block_size

    def write_from(source: bytearray, start: int, stop: int) -> None:
        for block in range(start, stop + 1):
            write(block, bytes(source[block * block_size:(block + 1) * block_size]))

    write_from(emptied, first, header_last)
    if last > header_last:
        write_from(image, header_last + 1, last)
    write_from(image, first, header_last)
