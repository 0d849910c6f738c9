# SPDX-License-Identifier: MIT
"""How the package's values print: enums by name, readers, cards and monitors readably."""

import pytest

import qvlib
from qvlib import AddressMode, CardFamily, ErrorCode, KeyType, ValueOperation


@pytest.mark.parametrize("member, name", [
    (CardFamily.MIFARE_CLASSIC_1K, "MIFARE_CLASSIC_1K"), (KeyType.B, "B"),
    (ValueOperation.RESTORE, "RESTORE"), (AddressMode.ADDRESSED, "ADDRESSED"),
    (ErrorCode.SCARD_E_NO_SMARTCARD, "SCARD_E_NO_SMARTCARD"),
])
def test_an_enum_prints_by_name_and_keeps_its_number(member, name):
    assert (str(member), f"{member}", f"{member!s:>{len(name)}}") == (name, name, name)
    assert f"{member:d}" == str(int(member)) and member + 0 == int(member)


def test_a_cards_family_prints_by_name(qv7200):
    families = [str(card.family) for card in qv7200.cards(type_b=False)]
    assert families == ["ISO14443_4", "MIFARE_CLASSIC_1K"]


def test_readers_cards_and_monitors_have_readable_reprs(qv7200, transport):
    assert repr(qv7200) == f"<qvlib.Reader QV7200 {qv7200.path!r} open>"
    card = qv7200.cards()[0]
    assert repr(card) == ("CardInfo(type=CardType.A, uid=bytes.fromhex('04A1B2C3D4E5F6'), "
                          "type_byte=0x10)")
    assert eval(repr(card), {"CardInfo": qvlib.CardInfo, "CardType": qvlib.CardType}) == card
    with qv7200.connect() as connection:
        assert repr(connection) == f"<qvlib.CardConnection {card!r} connected>"
    monitor = qvlib.CardMonitor(qv7200)
    assert repr(monitor) == f"<qvlib.CardMonitor {qv7200!r} stopped, 0 present>"
