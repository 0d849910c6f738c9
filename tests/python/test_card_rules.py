# SPDX-License-Identifier: MIT
"""The card rules that the package keeps beside the C++ interface's: the Mifare authentication
serial and the card type byte, checked against the tables that the C++ unit tests read."""

import os
from pathlib import Path

import pytest

from qvlib import CardInfo, CardType
from qvlib.mifare import authentication_serial

CASES = Path(os.environ.get("QVLIB_SOURCE_DIR", Path(__file__).parents[2])) / "tests/common/cases"


def table(name):
    rows = []
    for line in (CASES / name).read_text().splitlines():
        if line and not line.startswith("#"):
            rows.append(line.split())
    return rows


@pytest.mark.parametrize("uid, serial", table("mifare_serial.txt"))
def test_the_mifare_serial_is_the_uids_last_four_bytes(uid, serial):
    expected = None if serial == "-" else bytes.fromhex(serial)
    assert authentication_serial(bytes.fromhex(uid)) == expected


@pytest.mark.parametrize("type_byte, kind, family", table("card_type_byte.txt"))
def test_the_type_byte_gives_the_type_and_a_type_a_cards_family(type_byte, kind, family):
    byte = int(type_byte, 16)
    assert CardType.of_type_byte(byte) is CardType(kind)
    card = CardInfo(type=CardType.of_type_byte(byte), uid=b"\x01\x02\x03\x04", type_byte=byte)
    assert card.family == (None if family == "-" else int(family))
