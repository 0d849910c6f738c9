# SPDX-License-Identifier: MIT
"""Qtag queries through Reader.qtag, over both transports."""

PALLET = bytes.fromhex("0A0B0C0D")
CRATE = bytes.fromhex("11223344")


def test_the_queries_return_the_readers_records(qv8800):
    # Per tag: id, signal, then the band's data with its length (qvemu's records).
    assert qv8800.qtag.single_band(3) == PALLET + bytes([212, 8]) + bytes.fromhex(
        "DEADBEEF00112233") + CRATE + bytes([140, 0])
    full = qv8800.qtag.full_band()
    assert full.startswith(PALLET + bytes([212, 2, 0, 4, 1, 2, 3, 4, 3, 8]))
    assert qv8800.qtag.scan_result() == bytes([2]) + PALLET + bytes([212, 0x09, 0x00]) + \
        CRATE + bytes([140, 0x03, 0x00])


def test_no_tag_answering_gives_empty_results(emulator, qv8800):
    emulator.command("@qv8800-0 remove pallet")
    emulator.command("@qv8800-0 remove crate")
    assert qv8800.qtag.full_band() == b""
    assert qv8800.qtag.single_band(0) == b""
    assert qv8800.qtag.scan_result() == b""
