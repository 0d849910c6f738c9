# SPDX-License-Identifier: MIT
"""Arguments checked at the package's boundary: a value of the wrong kind raises TypeError, one
out of range InvalidArgument, before anything reaches the reader."""

import pytest

import qvlib

SELECT_MF = bytes.fromhex("00A4000C023F00")

# (call on an open QV7200, the error): each kind of argument the package takes.
QV7200_CASES = {
    "field switched by a str": (lambda r: r.switch_rf_field("off"), TypeError),
    "field switched by 2": (lambda r: r.switch_rf_field(2), qvlib.InvalidArgument),
    "field switched by None": (lambda r: r.switch_rf_field(None), TypeError),
    "list_card type_a a str": (lambda r: r.list_card(type_a="no"), TypeError),
    "list_card wake_up a float": (lambda r: r.list_card(wake_up=0.0), TypeError),
    "cards reset a str": (lambda r: r.cards(reset="never"), TypeError),
    "find_card match not callable": (lambda r: r.find_card(5), TypeError),
    "connect a str": (lambda r: r.connect("x"), TypeError),
    "connect a cid too large": (lambda r: r.connect(cid=256), qvlib.InvalidArgument),
    "halt None": (lambda r: r.halt(None), TypeError),
    "halt a str": (lambda r: r.halt("04A1B2C3D4E5F6"), TypeError),
    "mifare select a str": (lambda r: r.mifare.select("x"), TypeError),
    "mifare authenticate a card of bytes": (
        lambda r: r.mifare.authenticate(4, 0, card=b"\xa1"), TypeError),
    "iso15693 count a str": (lambda r: r.iso15693.read(0, "2"), TypeError),
    "iso15693 count 0": (lambda r: r.iso15693.read(0, 0), qvlib.InvalidArgument),
}


@pytest.mark.parametrize("case", QV7200_CASES)
def test_a_qv7200_argument_of_the_wrong_kind_or_range_is_refused(emulator, qv7200, case):
    call, error = QV7200_CASES[case]
    qv7200.switch_rf_field(False)
    with pytest.raises(error):
        call(qv7200)
    # Refused before the reader heard of it: the field is still off.
    assert "field off" in emulator.command("@qv7200-0 field")


def test_switching_the_field_takes_bools_and_0_or_1(emulator, qv7200):
    qv7200.switch_rf_field(0)
    assert "field off" in emulator.command("@qv7200-0 field")
    qv7200.switch_rf_field(1)
    assert "field on" in emulator.command("@qv7200-0 field")


@pytest.mark.parametrize("band, error", [(16, qvlib.InvalidArgument),
                                         (-1, qvlib.InvalidArgument),
                                         (256 + 3, qvlib.InvalidArgument), ("3", TypeError)])
def test_a_band_past_the_readers_is_refused(qv8800, band, error):
    with pytest.raises(error):
        qv8800.qtag.single_band(band)
    # The last band is the reader's: its tags answer it (with no data there).
    assert qv8800.qtag.single_band(15) != b""


def test_an_apdu_longer_than_the_reader_takes_is_an_argument_error(qv7200):
    with qv7200.connect() as card:
        with pytest.raises(qvlib.InvalidArgument) as failure:
            card.transmit(SELECT_MF[:4] + bytes(4093))
        assert failure.value.code == qvlib.ErrorCode.ERROR_INVALID_PARAMETER
        # The longest the reader takes goes through, and the link stays up.
        assert card.transmit(bytes.fromhex("00B00000") + bytes(4092))[-2:] != b""
        assert card.transmit(SELECT_MF) == bytes.fromhex("9000")
