#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The steps of `qvtool demo` from Python, with the qvlib package, against readers that are
attached (or served by qvemu): listing, opening and identifying both families, the RF field,
card-presence scanning, Qtag queries, ISO 14443 cards with two connected at once, Mifare
Classic, ISO 15693 tags and power-down.

    qvlib_demo.py [QV7200_PATH [QV8800_PATH]]

Without paths it takes the first reader of each family that the listing finds. Against qvemu
(`qvemu` in another terminal, with QVLIB_DRIVER_DIR set as for qvtool) every step has something
to show; with real readers a step whose card or tag is not in the field says so.
"""

import sys
import threading
import time

import qvlib

TRANSPORT_KEY = bytes.fromhex("FFFFFFFFFFFF")
SELECT_MF = bytes.fromhex("00A4000C023F00")


def heading(number, title):
    print(f"\n{number}. {title}")


def line(text):
    print(f"   {text}")


def find_reader(family):
    """The first listed path that opens as a reader of `family` (USB paths are listed for both
    families, so the identity test tells them apart)."""
    for path in qvlib.list_readers(family):
        try:
            with qvlib.Reader(path, family=family):
                return path
        except qvlib.Error:
            continue
    return None


def list_and_identify(qv7200, qv8800):
    heading(1, "List the attached readers and identify them")
    for family in qvlib.Family:
        for path in qvlib.list_readers(family):
            line(f"{family} lists {path}")
    for family, path in ((qvlib.Family.QV7200, qv7200), (qvlib.Family.QV8800, qv8800)):
        if path is None:
            line(f"no {family} found")
            continue
        with qvlib.Reader(path, family=family) as reader:
            info = reader.info
            line(f"{path}: model {info.model}, version {info.version}")
            if family is qvlib.Family.QV8800:
                line(f"  serial number {reader.serial_number!r}")
        try:
            qvlib.Reader(path, family="QV8800" if family is qvlib.Family.QV7200 else "QV7200")
        except qvlib.Error as error:
            line(f"  opened as the other family: {error.name} ({error.meaning})")


def watch_cards(reader):
    heading(3, "Watch card presence for half a second (the callback runs on the scan thread)")
    seen = []

    def on_card(scanning_reader, value):
        seen.append(value)
        line(f"callback on thread {threading.get_ident()}: value 0x{value:08X}")

    with reader.scanning(on_card):
        time.sleep(0.5)
    line(f"scan stopped; {len(seen)} notifications"
         + ("" if seen else " (a serial reader announces none)"))


def query_qtags(path):
    heading(4, "Query the Qtag tags through the QV8800")
    with qvlib.Reader(path, family="QV8800") as reader:
        reader.switch_rf_field(True)
        line(f"full band:   {reader.qtag.full_band().hex(' ').upper() or 'no tag'}")
        line(f"band 0:      {reader.qtag.single_band(0).hex(' ').upper() or 'no tag'}")
        line(f"scan result: {reader.qtag.scan_result().hex(' ').upper() or 'no tag'}")


def iso14443_cards(reader):
    heading(5, "List the ISO 14443 cards in the field")
    cards = reader.cards()
    for card in cards:
        family = f"  {card.family.name}" if card.family is not None else ""
        line(f"type {card.type.name}  UID {card.uid.hex().upper()}{family}")
    if not cards:
        line("no card in the field")

    heading(6, "Connect two cards at once and alternate APDUs between them")
    takers = [card for card in cards if card.takes_apdus][:2]
    # The listing left every card halted, and a wake-up revives only the first halted card it
    # finds: a field reset makes them all answer again before the first connection is made.
    reader.reset_field()
    connections = [reader.connect(card, cid) for cid, card in enumerate(takers)]
    try:
        for _ in range(2):
            for connection in connections:
                response = connection.transmit(SELECT_MF)
                line(f"CID {connection.cid} > {SELECT_MF.hex(' ').upper()}   "
                     f"< {response.hex(' ').upper()}")
    finally:
        for connection in connections:
            connection.disconnect()
    if not connections:
        line("no card that takes APDUs")


def mifare_classic(reader):
    heading(7, "Mifare Classic: store a key, authenticate, write and read, a value block")
    card = reader.mifare.select()
    if card is None:
        line("no Mifare Classic card in the field")
        return
    reader.mifare.save_key(0, TRANSPORT_KEY, key_type="A")
    reader.mifare.authenticate(4, 0, key_type="A")
    line(f"UID {card.uid.hex().upper()}: sector 1 authenticated with stored key 0")
    reader.mifare.write(4, b"QVLIB demo block")
    line(f"block 4: {reader.mifare.read(4)!r}")
    reader.mifare.init_value(5, 100)
    line(f"block 5: value 100, incremented by 25: {reader.mifare.increment(5, 25)}")


def iso15693_tags(reader):
    heading(8, "ISO 15693 tags: inventory and a block read")
    tags = reader.iso15693.inventory()
    for tag in tags:
        line(f"tag {tag.uid.hex().upper()}  DSFID {tag.dsfid:02X}")
    if tags:
        blocks = reader.iso15693.read(0, 4, uid=tags[0].uid)
        line(f"blocks 0 to 3 of the first tag: {blocks.hex(' ').upper()}  {blocks!r}")
    else:
        line("no tag in the field")


def main(arguments):
    qv7200 = arguments[0] if arguments else find_reader(qvlib.Family.QV7200)
    qv8800 = arguments[1] if len(arguments) > 1 else find_reader(qvlib.Family.QV8800)
    list_and_identify(qv7200, qv8800)
    if qv7200 is not None:
        with qvlib.Reader(qv7200) as reader:
            heading(2, "Switch the RF field off and on")
            reader.switch_rf_field(False)
            reader.switch_rf_field(True)
            line("field off, field on")
            watch_cards(reader)
    if qv8800 is not None:
        query_qtags(qv8800)
    if qv7200 is not None:
        with qvlib.Reader(qv7200) as reader:
            reader.switch_rf_field(True)
            iso14443_cards(reader)
            mifare_classic(reader)
            iso15693_tags(reader)
    heading(9, "Send the readers into power-down and close them")
    for family, path in ((qvlib.Family.QV7200, qv7200), (qvlib.Family.QV8800, qv8800)):
        if path is not None:
            with qvlib.Reader(path, family=family) as reader:
                reader.power_down()
            line(f"{family}: powered down, closed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
