# SPDX-License-Identifier: MIT
"""Reader.wait_for_card and CardMonitor: cards that come and go, on both transports; Ctrl-C
ending a wait."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import qvlib
from qvlib import CardFamily

MIFARE_4K = bytes.fromhex("B2C3D4E5")  # the default scenario's spare "mifare4k"
WAIT = 10


def later(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.start()
    return timer


def test_a_card_in_the_field_is_returned_at_once_and_kinds_choose_it(qv7200):
    assert qv7200.wait_for_card(timeout=0).uid == bytes.fromhex("04A1B2C3D4E5F6")
    assert qv7200.wait_for_card(timeout=0, kinds=["B"]).uid == bytes.fromhex("5A6B7C8D")
    assert qv7200.wait_for_card(timeout=0, kinds=[CardFamily.MIFARE_CLASSIC_1K]).uid == \
        bytes.fromhex("A1B2C3D4")
    tag = qv7200.wait_for_card(timeout=0, kinds="ISO15693")
    assert isinstance(tag, qvlib.ISO15693Tag) and tag.uid == bytes.fromhex("E004010012345678")
    with pytest.raises(ValueError):
        qv7200.wait_for_card(timeout=0, kinds=["C"])


def test_a_wait_ends_with_the_card_that_comes_or_none_at_the_timeout(emulator, qv7200):
    kinds = [CardFamily.MIFARE_CLASSIC_4K]
    started = time.monotonic()
    assert qv7200.wait_for_card(timeout=0.3, kinds=kinds) is None
    assert time.monotonic() - started >= 0.3
    later(0.3, lambda: emulator.command("@qv7200-0 add mifare4k"))
    card = qv7200.wait_for_card(timeout=WAIT, kinds=kinds)
    assert card is not None and card.uid == MIFARE_4K
    assert not qv7200.scanning_now
    assert "scanning no" in emulator.command("@qv7200-0 field")


def test_a_usb_readers_announcement_ends_the_wait_before_the_next_listing(emulator):
    with qvlib.Reader(emulator.path("QV7200", "usb")) as reader:
        later(0.3, lambda: emulator.command("@qv7200-0 add mifare4k"))
        started = time.monotonic()
        card = reader.wait_for_card(kinds=[CardFamily.MIFARE_CLASSIC_4K], interval=60)
        assert card.uid == MIFARE_4K and time.monotonic() - started < WAIT
    assert "scanning no" in emulator.command("@qv7200-0 field")


def test_a_monitor_reports_arrivals_and_departures(emulator, qv7200):
    arrived, left = queue.Queue(), queue.Queue()
    with qvlib.CardMonitor(qv7200, arrived.put, left.put,
                           kinds=["A", "ISO15693"]) as monitor:
        first = {arrived.get(timeout=WAIT).uid for _ in range(4)}
        assert first == {bytes.fromhex(uid) for uid in (
            "04A1B2C3D4E5F6", "A1B2C3D4", "E004010012345678", "E007000011223344")}
        emulator.command("@qv7200-0 add mifare4k")
        assert arrived.get(timeout=WAIT).uid == MIFARE_4K
        emulator.command("@qv7200-0 remove mifare4k")
        assert left.get(timeout=WAIT).uid == MIFARE_4K
        emulator.command("@qv7200-0 remove label")
        assert left.get(timeout=WAIT).uid == bytes.fromhex("E004010012345678")
        assert "running" in repr(monitor)
    assert not monitor.running and arrived.empty()
    assert "scanning no" in emulator.command("@qv7200-0 field")


def test_a_monitor_on_usb_lists_the_field_when_the_reader_announces_a_card(emulator):
    with qvlib.Reader(emulator.path("QV7200", "usb")) as reader:
        arrived = queue.Queue()
        with qvlib.CardMonitor(reader, arrived.put, kinds=[CardFamily.MIFARE_CLASSIC_4K],
                               interval=60):
            assert "scanning yes" in emulator.command("@qv7200-0 field")
            emulator.command("@qv7200-0 add mifare4k")
            assert arrived.get(timeout=WAIT).uid == MIFARE_4K


def test_a_failing_callback_is_reported_and_the_monitor_goes_on(emulator, qv7200, monkeypatch):
    reported = queue.Queue()
    monkeypatch.setattr(sys, "unraisablehook", reported.put)
    seen = queue.Queue()

    def failing(card):
        seen.put(card)
        raise RuntimeError("callback failed")

    left = queue.Queue()
    with qvlib.CardMonitor(qv7200, failing, left.put, kinds=[CardFamily.MIFARE_CLASSIC_4K]):
        emulator.command("@qv7200-0 add mifare4k")
        seen.get(timeout=WAIT)
        emulator.command("@qv7200-0 remove mifare4k")
        left.get(timeout=WAIT)
        emulator.command("@qv7200-0 add mifare4k")
        seen.get(timeout=WAIT)
    assert isinstance(reported.get(timeout=WAIT).exc_value, RuntimeError)


WAITING_SCRIPT = """
import sys, qvlib
reader = qvlib.Reader(sys.argv[1])
print("waiting", flush=True)
try:
    reader.wait_for_card(kinds=[qvlib.CardFamily.MIFARE_CLASSIC_4K])
except KeyboardInterrupt:
    print("interrupted", reader.scanning_now, reader.info.model)
reader.close()
"""


def test_ctrl_c_ends_a_wait_cleanly(emulator, transport):
    process = subprocess.Popen(
        [sys.executable, "-B", "-c", WAITING_SCRIPT, emulator.path("QV7200", transport)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    assert process.stdout.readline() == "waiting\n"
    time.sleep(0.5)
    process.send_signal(signal.SIGINT)
    output, errors = process.communicate(timeout=WAIT)
    assert (process.returncode, output, errors) == (0, "interrupted False QV7200\n", "")
    assert "scanning no" in emulator.command("@qv7200-0 field")


def test_a_monitor_leaves_a_connected_cards_link_alone_and_still_sees_arrivals(emulator, qv7200):
    arrived, left, links = queue.Queue(), queue.Queue(), []

    def connect_first(card):
        if card.takes_apdus and not links:
            links.append(qv7200.connect(card))
        arrived.put(card)

    with qvlib.CardMonitor(qv7200, connect_first, left.put, kinds="A"):
        for _ in range(2):
            arrived.get(timeout=WAIT)
        emulator.command("@qv7200-0 add mifare4k")
        assert arrived.get(timeout=WAIT).uid == MIFARE_4K
        # The link stayed up through the listings, and no card seemed to leave.
        assert links[0].transmit(bytes.fromhex("00A4000C023F00")) == bytes.fromhex("9000")
    assert left.empty()
