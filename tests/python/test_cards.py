# SPDX-License-Identifier: MIT
"""ISO 14443 cards: listing, halting, connections and APDUs, over both transports."""

import pytest

import qvlib
from qvlib import CardFamily, CardType, ErrorCode

DESFIRE = bytes.fromhex("04A1B2C3D4E5F6")
MIFARE = bytes.fromhex("A1B2C3D4")
TRANSIT = bytes.fromhex("5A6B7C8D")
SELECT_MF = bytes.fromhex("00A4000C023F00")


def test_cards_lists_the_field_type_a_first(qv7200):
    cards = qv7200.cards()
    assert [(card.type, card.uid) for card in cards] == [
        (CardType.A, DESFIRE), (CardType.A, MIFARE), (CardType.B, TRANSIT)]
    assert [card.type for card in cards] == ["A", "A", "B"]
    assert [card.family for card in cards] == [
        CardFamily.ISO14443_4, CardFamily.MIFARE_CLASSIC_1K, None]
    assert [card.takes_apdus for card in cards] == [True, False, True]
    # The walk halted every card; the next one wakes them again.
    assert qv7200.cards() == cards
    assert qv7200.cards(type_a=False) == cards[2:]


def test_an_empty_field_gives_no_cards_and_no_card(emulator, qv7200):
    for card in ("desfire", "transit", "mifare"):
        emulator.command(f"@qv7200-0 remove {card}")
    assert qv7200.cards() == []
    assert qv7200.list_card() is None


def test_list_card_and_halt_step_through_the_field(qv7200):
    first = qv7200.list_card()
    assert first.uid == DESFIRE and qv7200.selected == first
    qv7200.halt(first)
    assert qv7200.selected is None
    assert qv7200.list_card(wake_up=False).uid == MIFARE
    assert qv7200.list_card(wake_up=True).uid == DESFIRE


def test_halted_cards_are_listed_again_after_a_field_reset_unless_a_card_is_connected(qv7200):
    everything = qv7200.cards()
    # Without a reset halted type A cards answer only a wake-up, which wakes the first alone.
    assert MIFARE not in [card.uid for card in qv7200.cards(reset=False)]
    assert qv7200.cards() == everything
    with qv7200.connect(everything[-1]) as transit:
        # The automatic reset is left out while a card is connected: it would end the link.
        assert everything[-1] not in qv7200.cards()
        assert transit.transmit(SELECT_MF).endswith(b"\x6a\x82")
    assert qv7200.cards() == everything


def test_a_connected_card_exchanges_apdus(qv7200):
    desfire = qv7200.cards()[0]
    with qv7200.connect(desfire) as card:
        assert card.uid == DESFIRE and card.connected
        assert card.transmit(SELECT_MF) == bytes.fromhex("9000")
        assert card.transmit(bytearray.fromhex("0084000008")) == bytes.fromhex(
            "0123456789ABCDEF9000")
        properties = card.properties
        assert (properties.type, properties.uid, properties.cid) == (CardType.A, DESFIRE, 0)
        assert properties.device_path == qv7200.path
    assert not card.connected
    with pytest.raises(qvlib.Error) as failure:
        card.transmit(SELECT_MF)
    assert failure.value.code == ErrorCode.SCARD_E_INVALID_HANDLE


def test_two_cards_at_once_alternate_apdus(qv7200):
    with qv7200.connect(cid=0) as desfire, qv7200.connect(qv7200.cards()[-1], cid=1) as transit:
        assert (desfire.uid, desfire.cid, transit.uid, transit.cid) == (DESFIRE, 0, TRANSIT, 1)
        assert transit.properties.type is CardType.B
        for _ in range(2):
            assert desfire.transmit(SELECT_MF) == bytes.fromhex("9000")
            assert transit.transmit(bytes.fromhex("00B2010C00")).endswith(b"\x90\x00")


def test_connecting_a_card_not_in_the_field_or_one_without_apdus_fails(emulator, qv7200):
    mifare = qv7200.cards()[1]
    with pytest.raises(qvlib.Error) as failure:
        qv7200.connect(mifare)
    assert failure.value.code == ErrorCode.SCARD_E_UNSUPPORTED_FEATURE
    emulator.command("@qv7200-0 remove mifare")
    with pytest.raises(qvlib.Error) as failure:
        qv7200.connect(mifare)
    assert (failure.value.code, failure.value.function) == (
        ErrorCode.SCARD_E_NO_SMARTCARD, "QV7200_ConnectCard")


def test_apdu_arguments_the_library_cannot_take(qv7200):
    with qv7200.connect() as card:
        with pytest.raises(qvlib.Error) as failure:
            card.transmit(b"\x00\xA4\x00")
        assert failure.value.code == ErrorCode.ERROR_INVALID_PARAMETER
        with pytest.raises(TypeError):
            card.transmit("00A4000C023F00")
        with pytest.raises(TypeError):
            card.transmit(7)


def test_closing_the_reader_drops_its_connections(emulator):
    reader = qvlib.Reader(emulator.path("QV7200", "usb"))
    reader.switch_rf_field(True)
    card = reader.connect()
    reader.close()
    assert not card.connected
    card.disconnect()
    with pytest.raises(qvlib.Error) as failure:
        card.transmit(SELECT_MF)
    assert failure.value.code == ErrorCode.SCARD_E_INVALID_HANDLE
