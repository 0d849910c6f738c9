# SPDX-License-Identifier: MIT
"""qvlib.ndef and Reader.ndef: messages against the byte cases the C++ layer is tested on
(tests/common/cases), and the tag procedures against qvemu's Type 5, Type 4 and Mifare Classic
tags on both transports, checked against qvtool's (the C++ procedures): each reads what the
other wrote, and both leave the same bytes on twin tags."""

import json
import os
import subprocess
from pathlib import Path

import pytest

import qvlib
from qvlib import ndef
from qvlib.ndef import NdefError

from conftest import running_emulator

CASES = Path(os.environ.get("QVLIB_SOURCE_DIR", Path(__file__).parents[2])) / "tests/common/cases"
SCENARIO = Path(__file__).with_name("ndef_scenario.json")

POSTER, POSTER_TWIN = "E004010055667788", "E004010055667799"
STICKER, CARD, CARD_TWIN = "04C1D2E3F40512", "C4D3E2F1", "C4D3E2F2"
TAGS = {"type5": POSTER, "type4": STICKER, "mifare": CARD}
FIRST_MESSAGES = {"type5": "https://example.com/type5", "type4": "https://example.com/type4",
                  "mifare": "https://example.com/classic"}
SEALED = {"type5": "E0040100AABBCCDD", "type4": "04C1D2E3F40513", "mifare": "C4D3E2F3"}


def table(name):
    return [line.split() for line in (CASES / name).read_text().splitlines()
            if line and not line.startswith("#")]


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


# ---- Messages and the TLV area, case for case with the C++ layer ----

@pytest.mark.parametrize("case", table("ndef_messages.txt"), ids=" ".join)
def test_messages_are_the_bytes_the_cxx_layer_builds_and_refuses(case):
    kind, *words = case
    if kind == "refused":
        with pytest.raises(NdefError) as failure:
            ndef.decode_message(bytes.fromhex(words[0]))
        assert failure.value.kind == words[1]
        return
    if kind == "uri":
        record = ndef.UriRecord(words[0])
        read = lambda found: found.uri == words[0]
    elif kind == "text":
        text = unhex(words[2]).decode()
        record = ndef.TextRecord(text, words[0], utf16=words[1] == "utf16")
        read = lambda found: (found.text, found.language) == (text, words[0])
    else:
        record = ndef.MimeRecord(words[0], unhex(words[1]))
        read = lambda found: (found.mime_type, found.data) == (words[0], unhex(words[1]))
    message = bytes.fromhex(words[-1])
    assert ndef.encode_message([record]) == message
    (decoded,) = ndef.decode_message(message)
    assert type(decoded) is type(record) and decoded == record and read(decoded)


@pytest.mark.parametrize("case", table("ndef_areas.txt"), ids=lambda case: " ".join(case)[:60])
def test_the_tlv_area_is_read_and_written_as_the_cxx_layer_does(case):
    kind, *words = case
    expected = words[-1]
    try:
        if kind == "find":
            result = " ".join(map(str, ndef.find_ndef_tlv(bytes.fromhex(words[0]))))
            expected = " ".join(words[1:])
        elif kind == "tlv":
            result = ndef.encode_ndef_tlv(unhex(words[0]), int(words[1])).hex().upper()
        else:
            writes = []
            ndef.write_message_in_area(bytes.fromhex(words[0]), int(words[1]),
                                       bytes.fromhex(words[2]),
                                       lambda block, data: writes.append(f"{block}:{data.hex()}"))
            result = ",".join(writes).upper()
    except NdefError as error:
        result = error.kind
    assert result == expected


def test_records_of_every_kind_round_trip_through_a_message():
    records = [
        ndef.SmartPoster("https://example.org/p", {"en": "Poster", "de": "Plakat"}, action=1),
        ndef.ExternalRecord("Example.com:sensor", b"\x01\x02", id=b"s1"),
        ndef.Record(ndef.TNF.UNKNOWN, b"", b"\xff"),
        ndef.Record(ndef.TNF.ABSOLUTE_URI, b"https://example.org/abs", b""),
        ndef.MimeRecord("application/octet-stream", bytes(300)),
    ]
    message = ndef.encode_message(records)
    decoded = ndef.decode_message(message)
    assert decoded == records and ndef.encode_message(decoded) == message
    poster, external = decoded[0], decoded[1]
    assert (poster.uri, poster.titles, poster.action) == (
        "https://example.org/p", {"en": "Poster", "de": "Plakat"}, 1)
    assert (external.name, external.data, external.id) == ("example.com:sensor", b"\x01\x02",
                                                           b"s1")
    assert repr(poster) == ("SmartPoster('https://example.org/p', titles={'en': 'Poster', "
                            "'de': 'Plakat'}, action=1)")
    assert str(ndef.TNF.EXTERNAL) == "EXTERNAL"
    for bad, kind in ((lambda: ndef.encode_message([]), "invalid-record"),
                      (lambda: ndef.encode_message([ndef.Record(ndef.TNF.EMPTY, b"", b"\x01")]),
                       "invalid-record"),
                      (lambda: ndef.TextRecord("x", "a" * 64), "invalid-record"),
                      (lambda: ndef.TextRecord("\udc80"), "invalid-record"),
                      (lambda: ndef.decode_message(bytes.fromhex("D1010255FF00")), "malformed")):
        with pytest.raises(NdefError) as failure:
            bad()
        assert failure.value.kind == kind


# ---- Tags in the field ----

@pytest.fixture
def ndef_emulator(monkeypatch):
    yield from running_emulator(monkeypatch, str(SCENARIO))


@pytest.fixture
def reader(ndef_emulator, transport):
    with qvlib.Reader(ndef_emulator.path("QV7200", transport)) as opened:
        yield opened


def qvtool(emulator, transport, *arguments):
    if "QVTOOL" not in os.environ:
        pytest.skip("qvtool is not built")
    result = subprocess.run([os.environ["QVTOOL"], "--json", "ndef", *arguments,
                             emulator.path("QV7200", transport)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("kind", TAGS)
def test_a_message_is_read_written_and_read_back(reader, kind):
    uid = bytes.fromhex(TAGS[kind])
    (first,) = reader.ndef.read(uid)
    assert first == ndef.UriRecord(FIRST_MESSAGES[kind])
    records = [ndef.UriRecord("https://example.org/second"),
               ndef.TextRecord("zweite Nachricht", "de")]
    reader.ndef.write(records, uid)
    assert reader.ndef.read(uid) == records
    # A message longer than one read or write of the tag (Type 4: MLe 32, MLc 16 here).
    long = [ndef.MimeRecord("application/octet-stream", bytes(range(60)))]
    reader.ndef.write(long, uid)
    assert reader.ndef.read(uid) == long


def test_without_a_uid_the_first_tag_that_holds_ndef_serves(reader):
    assert reader.ndef.read() == [ndef.UriRecord(FIRST_MESSAGES["type5"])]


@pytest.mark.parametrize("kind", TAGS)
def test_the_cxx_procedures_read_what_python_wrote_and_the_other_way(ndef_emulator, transport,
                                                                      kind):
    path = ndef_emulator.path("QV7200", transport)
    uid = TAGS[kind]
    with qvlib.Reader(path) as reader:
        reader.ndef.write([ndef.UriRecord("https://example.org/from-python")],
                          bytes.fromhex(uid))
    read = qvtool(ndef_emulator, transport, "read", "--uid", uid)
    assert read["records"][0]["uri"] == "https://example.org/from-python"
    qvtool(ndef_emulator, transport, "write", "--uid", uid, "--text", "aus C++", "--lang", "de")
    with qvlib.Reader(path) as reader:
        assert reader.ndef.read(bytes.fromhex(uid)) == [ndef.TextRecord("aus C++", "de")]


def mifare_blocks(reader, uid):
    card = qvlib.CardInfo(type=qvlib.CardType.A, uid=bytes.fromhex(uid), type_byte=0x11)
    blocks = b""
    for sector in range(1, 16):
        reader.mifare.authenticate(sector * 4, bytes.fromhex("D3F7D3F7D3F7"), card=card)
        blocks += b"".join(reader.mifare.read(sector * 4 + i) for i in range(3))
    return blocks


@pytest.mark.parametrize("kind, uid, twin, memory", [
    ("type5", POSTER, POSTER_TWIN,
     lambda reader, uid: reader.iso15693.read(0, 32, uid=bytes.fromhex(uid))),
    ("mifare", CARD, CARD_TWIN, mifare_blocks),
])
def test_python_and_the_cxx_procedures_leave_the_same_bytes(ndef_emulator, transport, kind, uid,
                                                            twin, memory):
    uri = "https://example.org/" + "a-much-longer-path-than-before/" * 3
    path = ndef_emulator.path("QV7200", transport)
    with qvlib.Reader(path) as reader:
        reader.ndef.write([ndef.UriRecord(uri)], bytes.fromhex(uid))
    qvtool(ndef_emulator, transport, "write", "--uid", twin, "--uri", uri)
    with qvlib.Reader(path) as reader:
        assert memory(reader, uid) == memory(reader, twin)


@pytest.mark.parametrize("kind", TAGS)
def test_a_read_only_tag_is_refused_before_anything_is_written(reader, kind):
    uid = bytes.fromhex(SEALED[kind])
    before = reader.ndef.read(uid)
    with pytest.raises(NdefError) as failure:
        reader.ndef.write([ndef.UriRecord("https://example.org/no")], uid)
    assert failure.value.kind == "read-only"
    assert reader.ndef.read(uid) == before


@pytest.mark.parametrize("kind", TAGS)
def test_a_message_too_large_is_refused_before_anything_is_written(reader, kind):
    uid = bytes.fromhex(TAGS[kind])
    with pytest.raises(NdefError) as failure:
        reader.ndef.write([ndef.MimeRecord("application/octet-stream", bytes(4000))], uid)
    assert failure.value.kind == "too-large"
    assert reader.ndef.read(uid) == [ndef.UriRecord(FIRST_MESSAGES[kind])]


@pytest.mark.parametrize("uid", ["E004010012345678", "B2C3D4E5"])
def test_a_blank_tag_is_formatted_then_holds_an_empty_message(reader, uid):
    tag = bytes.fromhex(uid)
    with pytest.raises(NdefError) as failure:
        reader.ndef.read(tag)
    assert failure.value.kind == "not-formatted"
    reader.ndef.format(tag)
    assert reader.ndef.read(tag) == []
    reader.ndef.write([ndef.UriRecord("https://example.org/new")], tag)
    assert reader.ndef.read(tag) == [ndef.UriRecord("https://example.org/new")]


def test_a_card_that_is_not_in_the_field_is_no_card(reader):
    with pytest.raises(qvlib.NoCardError):
        reader.ndef.read(bytes.fromhex("01020304"))


# ---- Type 2 tags (the default scenario's) ----

TYPE2_URI, TYPE2_BLANK, TYPE2_LOCKED = "04B2C3D4E5F602", "04B1C2D3E4F501", "04B3C4D5E6F703"


@pytest.fixture
def type2_reader(demo_emulator, transport):
    with qvlib.Reader(demo_emulator.path("QV7200", transport)) as opened:
        yield opened


def test_a_type2_message_is_read_written_and_read_back(type2_reader):
    reader = type2_reader
    assert reader.ndef.read(bytes.fromhex(TYPE2_URI)) == [ndef.UriRecord(
        "https://example.com/type2")]
    blank = bytes.fromhex(TYPE2_BLANK)
    assert reader.ndef.read(blank) == []
    records = [ndef.UriRecord("https://example.org/t2"), ndef.TextRecord("Seite zwei", "de")]
    reader.ndef.write(records, blank)
    assert reader.ndef.read(blank) == records
    pages = reader.type2.dump(next(card for card in reader.cards() if card.uid == blank))
    # The Lock Control TLV stays before the message; the message TLV follows it, length last.
    message = ndef.encode_message(records)
    assert pages[16:21] == bytes.fromhex("0103A00C34")
    assert pages[21:23 + len(message) + 1] == bytes([3, len(message)]) + message + b"\xfe"


def test_a_locked_type2_tag_is_refused_before_anything_is_written(demo_emulator, type2_reader):
    locked = bytes.fromhex(TYPE2_LOCKED)
    before = type2_reader.ndef.read(locked)
    with pytest.raises(NdefError) as failure:
        type2_reader.ndef.write([ndef.UriRecord("https://example.org/no")], locked)
    assert failure.value.kind == "read-only" and type2_reader.ndef.read(locked) == before


def test_a_blank_ultralight_is_formatted(demo_emulator, type2_reader):
    demo_emulator.command('@qv7200-0 add {"name": "ul", "type": "type2", "model": "ultralight", '
                          '"uid": "04D1E2F3A4B5C6"}')
    tag = bytes.fromhex("04D1E2F3A4B5C6")
    with pytest.raises(NdefError) as failure:
        type2_reader.ndef.read(tag)
    assert failure.value.kind == "not-formatted"
    type2_reader.ndef.format(tag)
    assert type2_reader.ndef.read(tag) == []
    card = next(card for card in type2_reader.cards() if card.uid == tag)
    assert type2_reader.type2.read(3, 1, card) == bytes.fromhex("E1100600")
    type2_reader.ndef.write([ndef.UriRecord("https://example.org/ul")], tag)
    assert type2_reader.ndef.read(tag) == [ndef.UriRecord("https://example.org/ul")]
