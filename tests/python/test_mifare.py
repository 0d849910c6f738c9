# SPDX-License-Identifier: MIT
"""Mifare Classic through Reader.mifare: keys, authentication, blocks and value blocks."""

import pytest

import qvlib
from qvlib import ErrorCode, KeyType

MIFARE = bytes.fromhex("A1B2C3D4")
TRANSPORT_KEY = bytes.fromhex("FFFFFFFFFFFF")
TEXT = b"QVLIB demo block"


def test_authenticate_finds_the_card_then_blocks_are_written_and_read(qv7200):
    card = qv7200.mifare.authenticate(4, TRANSPORT_KEY)
    assert card.uid == MIFARE and qv7200.selected == card
    assert qv7200.mifare.read(4) == bytes(16)
    qv7200.mifare.write(4, TEXT)
    assert qv7200.mifare.read(4) == TEXT
    # The sector stays open: block 5 of it needs no new authentication.
    assert qv7200.mifare.read(5) == bytes(16)


def test_a_card_with_a_seven_byte_uid_authenticates_with_its_last_four_bytes(emulator, qv7200):
    emulator.command("@qv7200-0 remove mifare")
    emulator.command('@qv7200-0 add {"name": "long", "type": "mifare_classic", '
                     '"uid": "04112233445566"}')
    card = qv7200.mifare.authenticate(1, TRANSPORT_KEY)
    assert card.uid == bytes.fromhex("04112233445566")
    assert qv7200.mifare.read(1) == bytes(16)


@pytest.mark.parametrize("key_type", ["A", "a", KeyType.A, 0x60])
def test_a_stored_key_authenticates(qv7200, key_type):
    qv7200.mifare.save_key(3, TRANSPORT_KEY, key_type=key_type)
    qv7200.mifare.authenticate(8, 3, key_type=key_type)
    assert qv7200.mifare.read(8) == bytes(16)


def test_a_wrong_key_is_refused_and_the_card_is_found_again_for_the_next_try(qv7200):
    with pytest.raises(qvlib.Error) as failure:
        qv7200.mifare.authenticate(4, bytes(6))
    assert (failure.value.code, failure.value.function) == (
        ErrorCode.SCARD_F_COMM_ERROR, "QV7200_MifareAuthKey")
    assert qv7200.selected is None
    qv7200.mifare.authenticate(4, TRANSPORT_KEY)
    assert qv7200.mifare.read(4) == bytes(16)


def test_a_block_outside_the_authenticated_sector_is_refused(qv7200):
    qv7200.mifare.authenticate(4, TRANSPORT_KEY)
    with pytest.raises(qvlib.Error) as failure:
        qv7200.mifare.read(8)
    assert failure.value.code == ErrorCode.SCARD_F_COMM_ERROR


def test_value_blocks(qv7200):
    qv7200.mifare.authenticate(4, TRANSPORT_KEY)
    assert qv7200.mifare.init_value(5, 100) == 100
    assert qv7200.mifare.increment(5, 25) == 125
    assert qv7200.mifare.decrement(5, 200) == -75
    assert qv7200.mifare.restore(5, 6) == -75
    assert qv7200.mifare.get_value(6) == -75
    qv7200.mifare.write(4, TEXT)
    with pytest.raises(qvlib.Error) as failure:
        qv7200.mifare.get_value(4)
    assert failure.value.code == ErrorCode.ERROR_INVALID_DATA


def test_authenticate_takes_the_card_given_and_fails_without_one(emulator, qv7200):
    mifare = next(card for card in qv7200.cards() if card.is_mifare_classic)
    assert qv7200.mifare.authenticate(4, TRANSPORT_KEY, card=mifare) == mifare
    emulator.command("@qv7200-0 remove mifare")
    assert qv7200.mifare.select() is None
    with pytest.raises(qvlib.Error) as failure:
        qv7200.mifare.authenticate(4, TRANSPORT_KEY)
    assert failure.value.code == ErrorCode.SCARD_E_NO_SMARTCARD


@pytest.mark.parametrize("call", [
    lambda mifare: mifare.authenticate(4, bytes(5)),
    lambda mifare: mifare.save_key(0, bytes(7)),
    lambda mifare: mifare.write(4, bytes(256)),
    lambda mifare: mifare.read(256),
    lambda mifare: mifare.init_value(5, 2**31),
    lambda mifare: mifare.authenticate(4, TRANSPORT_KEY, key_type="C"),
])
def test_arguments_that_do_not_fit_the_commands_are_refused(qv7200, call):
    with pytest.raises(ValueError):
        call(qv7200.mifare)
