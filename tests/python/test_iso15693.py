# SPDX-License-Identifier: MIT
"""ISO 15693 tags through Reader.iso15693: inventory, control, blocks and raw frames."""

import os
from pathlib import Path

import pytest

import qvlib
from qvlib import AddressMode, DataOperation, ErrorCode, TagOperation

LABEL = bytes.fromhex("E004010012345678")
SHELF = bytes.fromhex("E007000011223344")


def test_inventory_gives_the_uids_as_written_on_the_tags(qv7200):
    tags = qv7200.iso15693.inventory()
    assert [(tag.uid, tag.dsfid) for tag in tags] == [(LABEL, 0), (SHELF, 1)]


def test_an_inventory_of_more_tags_than_one_reply_holds_lists_them_all(emulator):
    # One transport only: each full reply is cut, and the library drains the reader after it.
    extra = [bytes.fromhex(f"E0040100AA0000{number:02X}") for number in range(28)]
    for number, uid in enumerate(extra):
        emulator.command(f'@qv7200-0 add {{"name": "tag{number}", "type": "iso15693", '
                         f'"uid": "{uid.hex()}"}}')
    expected = {LABEL, SHELF, *extra}
    with qvlib.Reader(emulator.path("QV7200", "usb")) as reader:
        assert {tag.uid for tag in reader.iso15693.inventory()} == expected
        # The tags quieted on the way are ready again: the first of them answers an inventory
        # frame whose 64-bit mask is its UID (a quiet tag answers no inventory).
        frame = bytes([0x26, 0x01, 64]) + extra[0][::-1]
        assert reader.iso15693.free_read(frame) == b"\x00\x00" + extra[0][::-1]


def test_an_empty_field_gives_an_empty_inventory(emulator, qv7200):
    emulator.command("@qv7200-0 remove label")
    emulator.command("@qv7200-0 remove shelf")
    assert qv7200.iso15693.inventory() == []


def test_blocks_are_read_and_written_by_uid(qv7200):
    iso = qv7200.iso15693
    assert iso.read(0, 4, uid=LABEL) == b"QVLIB-LABEL-0001"
    assert iso.read(1, uid=LABEL) == b"B-LA"
    assert iso.write(2, b"ABCDEFGH", uid=LABEL) == b"\x00"
    assert iso.read(2, 2, uid=LABEL) == b"ABCDEFGH"
    # Each block with its security status: the shelf's block 0 is locked.
    assert iso.read(0, 2, uid=SHELF, option=3) == b"\x01SHLF\x00A-12"


def test_a_selected_tag_is_reached_without_its_uid(qv7200):
    iso = qv7200.iso15693
    assert iso.select(SHELF) == b"\x00"
    assert iso.read(0, 2, address_mode=AddressMode.SELECTED) == b"SHLFA-12"
    iso.tag_control(TagOperation.DESELECT)
    with pytest.raises(qvlib.Error) as failure:
        iso.read(0, address_mode=AddressMode.SELECTED)
    assert failure.value.code == ErrorCode.SCARD_F_COMM_ERROR


def test_data_control_writes_and_the_system_information_shows_it(qv7200):
    iso = qv7200.iso15693
    assert iso.data_control(DataOperation.WRITE_AFI, 0x42, uid=LABEL) == b"\x00"
    iso.data_control(DataOperation.WRITE_DSFID, 7, uid=LABEL)
    info = iso.system_information(uid=LABEL)
    assert (info.uid, info.dsfid, info.afi, info.block_count, info.block_size,
            info.ic_reference) == (LABEL, 7, 0x42, 28, 4, 0)
    assert info.raw[:9] == b"\x0f" + LABEL[::-1]
    assert iso.inventory()[0].dsfid == 7


def test_the_system_information_of_a_tag_that_leaves_out_dsfid_and_afi(emulator):
    uid = bytes.fromhex("E000000000004001")
    emulator.command('@qv7200-0 add {"name": "plain", "type": "iso15693", '
                     '"uid": "E000000000004001", "blocks": 64, "block_size": 8, '
                     '"info_flags": 12, "dsfid": 3, "ic_reference": 2}')
    with qvlib.Reader(emulator.path("QV7200", "usb")) as reader:
        info = reader.iso15693.system_information(uid=uid)
    assert (info.uid, info.dsfid, info.afi, info.block_count, info.block_size,
            info.ic_reference) == (uid, None, None, 64, 8, 2)


def _system_information_cases():
    """The table of answers that the library's C++ reading is checked against as well."""
    source = Path(os.environ.get("QVLIB_SOURCE_DIR", Path(__file__).parents[2]))
    with open(source / "tests/common/cases/system_information.txt") as table:
        for line in table:
            if line.strip() and not line.startswith("#"):
                answer, fields = line.split("|")
                words = fields.split()
                expected = None if words == ["cut"] else \
                    tuple(None if word == "-" else int(word) for word in words)
                yield pytest.param(bytes.fromhex(answer), expected, id=line.strip())


@pytest.mark.parametrize("raw, fields", list(_system_information_cases()))
def test_system_information_fields_follow_the_information_flags(raw, fields):
    if fields is None:
        with pytest.raises(ValueError):
            qvlib.ISO15693SystemInformation.parse(raw)
        return
    info = qvlib.ISO15693SystemInformation.parse(raw)
    assert info.uid == raw[1:9][::-1]
    assert (info.dsfid, info.afi, info.block_count, info.block_size, info.ic_reference) == fields


def test_a_raw_frame_reaches_the_tag_it_names(qv7200):
    # Addressed, high data rate: read single block 0 of the label.
    frame = bytes([0x22, 0x20]) + LABEL[::-1] + b"\x00"
    assert qv7200.iso15693.free_read(frame) == b"\x00QVLI"
    assert qv7200.iso15693.free_write(frame) == b"\x00QVLI"


@pytest.mark.parametrize("call, code", [
    (lambda iso: iso.write(0, b"ABCDEF", uid=LABEL), ErrorCode.ERROR_INVALID_PARAMETER),
    (lambda iso: iso.read(0, 0, uid=LABEL), ErrorCode.ERROR_INVALID_PARAMETER),
    (lambda iso: iso.read(0, uid=LABEL[:7]), ErrorCode.ERROR_INVALID_PARAMETER),
    (lambda iso: iso.read(0, address_mode=AddressMode.ADDRESSED),
     ErrorCode.SCARD_E_INVALID_PARAMETER),
    (lambda iso: iso.tag_control(TagOperation.SELECT), ErrorCode.ERROR_INVALID_PARAMETER),
    (lambda iso: iso.read(0), ErrorCode.SCARD_F_COMM_ERROR),  # both tags answer
])
def test_refusals(qv7200, call, code):
    with pytest.raises(qvlib.Error) as failure:
        call(qv7200.iso15693)
    assert failure.value.code == code
