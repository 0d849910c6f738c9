# SPDX-License-Identifier: MIT
"""Reader.type2: pages of the default scenario's Type 2 tags through the block commands, on both
transports, against the memory qvemu saves of them."""

import json
import os
import tempfile

import pytest

import qvlib

from conftest import running_emulator

BLANK, URI, LOCKED = "04B1C2D3E4F501", "04B2C3D4E5F602", "04B3C4D5E6F703"


@pytest.fixture
def reader(demo_emulator, transport):
    with qvlib.Reader(demo_emulator.path("QV7200", transport)) as opened:
        yield opened


def card(reader, uid):
    (found,) = [card for card in reader.cards() if card.uid == bytes.fromhex(uid)]
    return found


def saved(emulator, name):
    with tempfile.TemporaryDirectory(prefix="qvlib-type2-") as folder:
        path = os.path.join(folder, "tag.bin")
        emulator.command(f"@qv7200-0 save {name} {path}")
        with open(path, "rb") as image:
            return image.read()


@pytest.mark.parametrize("name, uid, pages", [("blank-tag", BLANK, 45), ("uri-tag", URI, 135)])
def test_a_dump_is_the_whole_memory_as_the_tag_holds_it(demo_emulator, reader, name, uid,
                                                         pages):
    tag = card(reader, uid)
    memory = reader.type2.dump(tag)
    # As the tag reads: the password and its acknowledge (the last two pages) as zeros.
    image = saved(demo_emulator, name)
    assert len(memory) == pages * 4 and memory[:-8] == image[:-8] and memory[-8:] == bytes(8)
    # Pages 0 and 1: the UID with its check byte (the cascade tag 88 included).
    assert memory[:3] + memory[4:8] == tag.uid
    assert memory[3] == 0x88 ^ tag.uid[0] ^ tag.uid[1] ^ tag.uid[2]
    assert reader.type2.read(3, 1, tag)[0] == 0xE1  # the capability container


def test_pages_are_read_across_the_end_and_written_one_at_a_time(demo_emulator, reader):
    tag = card(reader, BLANK)
    memory = reader.type2.dump(tag)
    assert reader.type2.read(4, 6, tag) == memory[16:40]
    assert reader.type2.read(44, 4, tag) == memory[176:180] + memory[:12]
    reader.type2.write(8, b"QVLIB-T2", tag)
    assert reader.type2.read(8, 2, tag) == b"QVLIB-T2"
    assert saved(demo_emulator, "blank-tag")[32:40] == b"QVLIB-T2"
    # Without a card: the first Type 2 tag of the field, found by its pages.
    assert reader.type2.read(8, 2) == b"QVLIB-T2"


@pytest.mark.parametrize("page, why", [(4, "page 4: its static lock bits lock it"),
                                       (1, "page 1: pages 0 and 1 hold the UID"),
                                       (200, "page 200: it is locked")])
def test_a_refused_write_says_which_page_and_why(demo_emulator, reader, page, why):
    tag = card(reader, LOCKED)
    before = saved(demo_emulator, "locked-tag")
    with pytest.raises(qvlib.Error, match=why):
        reader.type2.write(page, b"\x00\x11\x22\x33", tag)
    assert saved(demo_emulator, "locked-tag") == before
    assert reader.type2.read(0, 1, tag) == before[:4]  # the tag is found again after the NAK


def test_a_reader_that_keeps_its_block_commands_to_mifare_cards_is_a_clear_error(monkeypatch,
                                                                                 transport):
    scenario = {"readers": [{"name": "qv7200-0", "family": "QV7200",
                             "transports": ["serial", "usb"], "type2_block_commands": False,
                             "field": [{"name": "tag", "type": "type2", "uid": BLANK}]}]}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(scenario, file)
    try:
        for emulator in running_emulator(monkeypatch, file.name):
            with qvlib.Reader(emulator.path("QV7200", transport)) as reader:
                tag = card(reader, BLANK)
                with pytest.raises(qvlib.Error, match="does not serve the Type 2 tag"):
                    reader.type2.read(4, 1, tag)
                with pytest.raises(qvlib.NoCardError, match="no Type 2 tag"):
                    reader.type2.read(4)
    finally:
        os.unlink(file.name)
