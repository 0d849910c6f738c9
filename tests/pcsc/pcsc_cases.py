# SPDX-License-Identifier: MIT
"""The cases of the pcscd session (pcscd_session.py runs them, in this order, on one daemon).

Each case takes the World (pyscard readers and the two emulators), leaves the readers' fields as
it found them where later cases use them, and raises CaseFailed on the first wrong answer.
"""
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass

from smartcard import scard

ISO_ATR = [0x3B, 0x80, 0x80, 0x01, 0x01]
MIFARE_1K_ATR = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03,
                 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A]
# Standard byte 03: ISO 14443 A part 3; card name 00 00, a card the reader names no family of.
TYPE_A_STORAGE_ATR = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06,
                      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6B]
# Standard byte 0B: ISO 15693 part 3; card name 00 00.
ISO15693_ATR = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x0B,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63]
# Card name 00 03 (Ultralight): every NFC Forum Type 2 tag.
TYPE2_ATR = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03, 0x00,
             0x03, 0x00, 0x00, 0x00, 0x00, 0x68]
TYPE2_UID = "04C1D2E3F40516"
LOCKED_TYPE2_UID = "04C2D3E4F50617"
REFUSED_TYPE2_UID = "04C3D4E5F60718"
ISO_UID = "04112233445566"
OTHER_ISO_UID = "04AABBCCDDEE01"
MIFARE_UID = "C1C2C3C4"
OTHER_MIFARE_UID = "D1D2D3D4"
SEVEN_BYTE_MIFARE_UID = "04E1E2E3E4E5E6"
TAG_UID = "E004010012345678"
PLAIN_UID = "04A1B2C3D4E5F6"
# vicc's iso7816 card. Debian's vicc dies on a SELECT that asks for the FCI (P2 00), so the
# select asks for none (P2 0C).
SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
GET_CHALLENGE = [0x00, 0x84, 0x00, 0x00, 0x08]
GET_UID = [0xFF, 0xCA, 0x00, 0x00, 0x00]
LONG_READ = [0x00, 0xB0, 0x00, 0x00, 0x00]  # Le 00: up to 256 bytes
LONG_READ_EXTENDED = [0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00]  # Le 0000: up to 65536
# A file of 300 bytes at offset 0100, which gives all of them whatever Le a read asks for (as a
# card may): each Le form of READ BINARY reaches a card with more to give than that Le.
READS_OF_300 = {"short Le 00": [0x00, 0xB0, 0x01, 0x00, 0x00],
                "short Le 100": [0x00, 0xB0, 0x01, 0x00, 0x64],
                "extended Le 100": [0x00, 0xB0, 0x01, 0x00, 0x00, 0x00, 0x64],
                "extended Le 0000": [0x00, 0xB0, 0x01, 0x00, 0x00, 0x00, 0x00]}
RESPONSE_OF_300 = [(i * 7) & 0xFF for i in range(300)]
SCRIPTED_APDU = {"responses": {"00A4000C023F00": "9000", "0084000008": "0102030405060708" "9000",
                               "00B0000000": bytes(range(256)).hex() + "9000",
                               "00B00000000000": bytes(i & 0xFF for i in range(600)).hex() + "9000",
                               **{bytes(read).hex().upper(): bytes(RESPONSE_OF_300).hex() + "9000"
                                  for read in READS_OF_300.values()}},
                 "default": "6D00"}
# More ISO 15693 tags than one inventory reply holds (25).
CROWD_UIDS = [f"E00401000000{n:04X}" for n in range(1, 31)]

# The driver's reader functions (docs/pcsc.md).
CONTROL_READER_INFO = scard.SCARD_CTL_CODE(3600)
CONTROL_RF_FIELD = scard.SCARD_CTL_CODE(3601)
CONTROL_TLV_PROPERTIES = scard.SCARD_CTL_CODE(3602)
FEATURE_REQUEST = scard.SCARD_CTL_CODE(3400)
FEATURE_GET_TLV_PROPERTIES = 0x12
SCARD_ATTR_MAXINPUT = 0x7A007

# The firmware version of qvemu's readers: 263, 1.7.
IFD_VERSION = 0x01070000


def iso_card(name, uid):
    return {"name": name, "type": "iso14443a", "uid": uid, "apdu": SCRIPTED_APDU}


def shared_scenario(vicc_port):
    return {"readers": [
        {"name": "cards", "family": "QV7200", "transports": ["serial"],
         "field": [{"name": "relayed", "type": "iso14443a", "uid": ISO_UID,
                    "apdu": {"relay": f"127.0.0.1:{vicc_port}"}}]},
        {"name": "storage", "family": "QV7200", "transports": ["usb"],
         "field": [{"name": "mifare", "type": "mifare_classic", "uid": MIFARE_UID}],
         "spares": [{"name": "mifare2", "type": "mifare_classic", "uid": OTHER_MIFARE_UID},
                    {"name": "mifare7", "type": "mifare_classic",
                     "uid": SEVEN_BYTE_MIFARE_UID}]},
        # A tag whose system information leaves out DSFID and AFI: the memory size that the
        # driver reads comes straight after the UID.
        {"name": "tags", "family": "QV7200", "transports": ["usb"],
         "field": [{"name": "label", "type": "iso15693", "uid": TAG_UID, "blocks": 28,
                    "info_flags": 12, "memory": "51564C49422D4C4142454C2D30303031"}]},
        {"name": "usbcards", "family": "QV7200", "transports": ["usb"],
         "field": [iso_card("scripted", ISO_UID)],
         "spares": [iso_card("other", OTHER_ISO_UID)]},
        {"name": "unsplit", "family": "QV7200", "transports": ["serial"],
         "split_long_responses": False, "field": [iso_card("whole", ISO_UID)]},
        {"name": "empty", "family": "QV7200", "transports": ["usb"],
         "spares": [iso_card("visitor", OTHER_ISO_UID)]},
        {"name": "shared", "family": "QV7200", "transports": ["usb"],
         "field": [iso_card("common", ISO_UID)]},
        # SAK 00: neither ISO 14443-4 nor Mifare Classic.
        {"name": "plain", "family": "QV7200", "transports": ["usb"],
         "field": [{"name": "sticker", "type": "iso14443a", "uid": PLAIN_UID, "sak": "00"}],
         "spares": [{"name": "ntag", "type": "type2", "model": "ntag213", "uid": TYPE2_UID},
                    {"name": "readonly", "type": "type2", "model": "ntag213",
                     "uid": LOCKED_TYPE2_UID, "ndef": {"message": "D00000"}, "locked": True}]},
    ]}


# The readers of one driver process that cases stop and restart: each must report its card again.
# (pcscd loads the driver once, and the library opens ten readers at most: these and the shared
# ones are ten.)
PHOENIX_SCENARIO = {"readers": [
    {"name": "phoenix", "family": "QV7200", "transports": ["usb"],
     "field": [iso_card("survivor", ISO_UID)]},
    # A firmware that does not carry Type 2 commands through its block commands.
    {"name": "crowd", "family": "QV7200", "transports": ["usb"], "type2_block_commands": False,
     "spares": [{"name": "ntag", "type": "type2", "model": "ntag213", "uid": REFUSED_TYPE2_UID}],
     "field": [{"name": f"tag{n}", "type": "iso15693", "uid": uid}
               for n, uid in enumerate(CROWD_UIDS)]}]}


class CaseFailed(Exception):
    pass


def fail(message):
    raise CaseFailed(message)


def check(condition, message):
    if not condition:
        fail(message)


def hexbytes(data):
    return " ".join(f"{b:02X}" for b in data)


@dataclass
class World:
    readers: dict  # reader name ("cards") -> pyscard reader
    shared: object  # the Emulator of the shared readers
    phoenix: object  # the Emulator of the reader that a case stops and restarts


class Client:
    """One PC/SC context with the raw calls, each checked."""

    def __init__(self):
        result, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        check(result == scard.SCARD_S_SUCCESS, f"SCardEstablishContext: {result:08X}")

    def close(self):
        scard.SCardReleaseContext(self.context)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def connect(self, reader, share=scard.SCARD_SHARE_SHARED,
                protocols=scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1):
        result, card, protocol = scard.SCardConnect(self.context, str(reader), share, protocols)
        check(result == scard.SCARD_S_SUCCESS,
              f"SCardConnect {reader}: {scard.SCardGetErrorMessage(result)}")
        return Card(card, protocol)

    def state(self, reader, timeout_ms=0, known=scard.SCARD_STATE_UNAWARE):
        result, states = scard.SCardGetStatusChange(self.context, timeout_ms,
                                                    [(str(reader), known)])
        if result == scard.SCARD_E_TIMEOUT:
            return known
        check(result == scard.SCARD_S_SUCCESS, f"SCardGetStatusChange: {result:08X}")
        return states[0][1]

    def wait_for(self, reader, wanted, timeout):
        """Seconds until the reader's state has a bit of `wanted`, or None after `timeout`."""
        started = time.monotonic()
        state = self.state(reader)
        while not state & wanted:
            left = timeout - (time.monotonic() - started)
            if left <= 0:
                return None
            state = self.state(reader, int(min(left, 0.5) * 1000), state & ~scard.SCARD_STATE_CHANGED)
        return time.monotonic() - started

    def events(self, reader):
        """The reader's event counter: pcscd counts every insertion and removal."""
        return self.state(reader) >> 16


class Card:
    def __init__(self, handle, protocol):
        self.handle = handle
        self.protocol = protocol

    def transmit(self, apdu):
        result, response = scard.SCardTransmit(self.handle, self.protocol, apdu)
        check(result == scard.SCARD_S_SUCCESS,
              f"SCardTransmit {hexbytes(apdu)}: {scard.SCardGetErrorMessage(result)}")
        check(len(response) >= 2, f"a response without a status word: {hexbytes(response)}")
        return response[:-2], (response[-2] << 8) | response[-1]

    def transmit_result(self, apdu):
        return scard.SCardTransmit(self.handle, self.protocol, apdu)[0]

    def atr(self):
        result, _, _, _, atr = scard.SCardStatus(self.handle)
        check(result == scard.SCARD_S_SUCCESS, f"SCardStatus: {scard.SCardGetErrorMessage(result)}")
        return atr

    def attribute(self, attribute):
        return scard.SCardGetAttrib(self.handle, attribute)

    def control(self, code, data=()):
        return scard.SCardControl(self.handle, code, list(data))

    def reconnect(self, disposition):
        result, self.protocol = scard.SCardReconnect(
            self.handle, scard.SCARD_SHARE_SHARED,
            scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1, disposition)
        check(result == scard.SCARD_S_SUCCESS, f"SCardReconnect: {scard.SCardGetErrorMessage(result)}")

    def disconnect(self, disposition=scard.SCARD_LEAVE_CARD):
        scard.SCardDisconnect(self.handle, disposition)


def uid_of(card):
    data, sw = card.transmit(GET_UID)
    check(sw == 0x9000, f"GET DATA UID: {sw:04X}")
    return bytes(data).hex().upper()


def expect_sw(card, apdu, wanted, what):
    data, sw = card.transmit(apdu)
    check(sw == wanted, f"{what}: {hexbytes(data)} {sw:04X}, expected {wanted:04X}")
    return data


def wait_present(client, reader, timeout=5):
    took = client.wait_for(reader, scard.SCARD_STATE_PRESENT, timeout)
    check(took is not None, f"{reader}: no card reported within {timeout} s")
    return took


def swap(client, emulator, reader, *commands, timeout=5):
    """Runs the emulator commands at once and waits for pcscd's removal and insertion."""
    before = client.events(reader)
    emulator.command(*commands)
    deadline = time.monotonic() + timeout
    while client.events(reader) < before + 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    check(client.events(reader) >= before + 2,
          f"{reader}: {', '.join(commands)} gave no removal and insertion")
    wait_present(client, reader, timeout)


def wait_removed(client, reader, timeout=5):
    took = client.wait_for(reader, scard.SCARD_STATE_EMPTY, timeout)
    check(took is not None, f"{reader}: the card's removal was not reported within {timeout} s")
    return took


# ---- the cases ---------------------------------------------------------------------------------

def iso_card_answers_apdus_and_attributes(world):
    """APDUs, pseudo-APDUs and the reader attributes of SCardGetAttrib."""
    with Client() as client:
        card = client.connect(world.readers["cards"])
        expect_sw(card, SELECT_MF, 0x9000, "SELECT MF")
        data = expect_sw(card, GET_CHALLENGE, 0x9000, "GET CHALLENGE")
        check(len(data) == 8, f"GET CHALLENGE gave {len(data)} bytes")
        check(uid_of(card) == ISO_UID, "GET DATA UID")
        expect_sw(card, [0xFF, 0xCA, 0x00, 0x00, 0x04], 0x6C07, "GET DATA with a short Le")
        expect_sw(card, [0xFF, 0x12, 0x00, 0x00, 0x00], 0x6A81, "an unknown pseudo-APDU")
        # The reader gives no historical bytes of an ISO 14443-4 card: not available.
        expect_sw(card, [0xFF, 0xCA, 0x01, 0x00, 0x00], 0x6A81, "GET DATA historical bytes")

        def attribute(name, number):
            result, value = card.attribute(number)
            check(result == scard.SCARD_S_SUCCESS,
                  f"SCardGetAttrib {name}: {scard.SCardGetErrorMessage(result)}")
            return value

        def dword(name, number):
            return int.from_bytes(bytes(attribute(name, number)), "little")

        check(attribute("ATR", scard.SCARD_ATTR_ATR_STRING) == ISO_ATR, "ATR attribute")
        check(bytes(attribute("IFD type", scard.SCARD_ATTR_VENDOR_IFD_TYPE)) == b"QV7200\0",
              "IFD type")
        check(len(attribute("vendor", scard.SCARD_ATTR_VENDOR_NAME)) > 1, "vendor name")
        check(dword("IFD version", scard.SCARD_ATTR_VENDOR_IFD_VERSION) == IFD_VERSION,
              "IFD version")
        check(dword("maximum input", SCARD_ATTR_MAXINPUT) == 261, "maximum input")
        check(dword("protocol", scard.SCARD_ATTR_CURRENT_PROTOCOL_TYPE) == card.protocol,
              "current protocol")
        # A QV7200 has no serial number to tell.
        result, _ = card.attribute(scard.SCARD_ATTR_VENDOR_IFD_SERIAL_NO)
        check(result == scard.SCARD_E_UNSUPPORTED_FEATURE, f"serial number: {result:08X}")
        card.disconnect()


def mifare_keys_belong_to_the_reader(world):
    """The storage-card commands, both GENERAL AUTHENTICATE forms, keys kept over a reset."""
    authenticate = [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00]
    authenticate_obsolete = [0xFF, 0x88, 0x00, 0x04, 0x60, 0x00]
    with Client() as client:
        card = client.connect(world.readers["storage"])
        atr = card.atr()
        check(atr == MIFARE_1K_ATR, f"Mifare 1K ATR: {hexbytes(atr)}")
        check(uid_of(card) == MIFARE_UID, "UID")
        expect_sw(card, [0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6, 0x9000, "LOAD KEYS")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x04, 0x10], 0x6982, "READ BINARY unauthenticated")
        expect_sw(card, authenticate, 0x9000, "GENERAL AUTHENTICATE")
        block = list(range(0x10, 0x20))
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x05, 0x10] + block, 0x9000, "UPDATE BINARY")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x05, 0x10], 0x9000, "READ BINARY")
        check(data == block, f"READ BINARY: {hexbytes(data)}")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x05], 0x6700, "READ BINARY without Le")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x05, 0x11], 0x6700, "READ BINARY past the block")
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x05, 0x04, 1, 2, 3, 4], 0x6700, "a short UPDATE")
        # A reset ends the authentication but not the reader's key slots.
        card.reconnect(scard.SCARD_RESET_CARD)
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x05, 0x10], 0x6982, "READ BINARY after a reset")
        expect_sw(card, authenticate_obsolete, 0x9000, "the older AUTHENTICATE after a reset")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x05, 0x10], 0x9000, "READ BINARY")
        check(data == block, f"READ BINARY after the older AUTHENTICATE: {hexbytes(data)}")
        # Refusals with the status word of each command's own table.
        for apdu, wanted, what in (
                ([0xFF, 0x88, 0x00, 0x04, 0x60, 0x01], 0x6984, "an empty key slot"),
                ([0xFF, 0x82, 0x00, 0x02, 0x06] + [0xFF] * 6, 0x6988, "LOAD KEYS to slot 02"),
                ([0xFF, 0x82, 0x20, 0x00, 0x06] + [0xFF] * 6, 0x6987, "LOAD KEYS, non-volatile"),
                ([0xFF, 0x82, 0x00, 0x00, 0x04] + [0xFF] * 4, 0x6989, "LOAD KEYS of 4 bytes"),
                ([0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x62, 0x00], 0x6986,
                 "GENERAL AUTHENTICATE with key type 62"),
                ([0xFF, 0xB0, 0x01, 0x05, 0x10], 0x6B00, "READ BINARY of block 0105"),
                ([0xFF, 0xD6, 0x01, 0x05, 0x10] + block, 0x6B00, "UPDATE BINARY of block 0105")):
            expect_sw(card, apdu, wanted, what)
        card.disconnect()


def seven_byte_uid_mifare_card_authenticates(world):
    """A Mifare Classic card with a 7-byte UID authenticates by its UID's last four bytes."""
    storage = world.readers["storage"]
    with Client() as client:
        swap(client, world.shared, storage, "@storage remove mifare2", "@storage add mifare7")
        card = client.connect(storage)
        check(uid_of(card) == SEVEN_BYTE_MIFARE_UID, "the 7-byte UID")
        expect_sw(card, [0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6, 0x9000, "LOAD KEYS")
        expect_sw(card, [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00], 0x9000,
                  "GENERAL AUTHENTICATE on the 7-byte-UID card")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x04, 0x10], 0x9000, "READ BINARY")
        card.disconnect()


def iso15693_tag_is_a_storage_card(world):
    tag_uid_on_air = bytes.fromhex(TAG_UID)[::-1].hex().upper()
    with Client() as client:
        card = client.connect(world.readers["tags"])
        atr = card.atr()
        check(atr == ISO15693_ATR, f"ISO 15693 ATR: {hexbytes(atr)}")
        check(uid_of(card) == tag_uid_on_air, "the tag's UID, as on the air")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x00, 0x00], 0x9000, "READ BINARY block 0")
        check(bytes(data) == b"QVLI", f"block 0: {hexbytes(data)}")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x01, 0x02], 0x9000, "READ BINARY, Le 2")
        check(bytes(data) == b"B-", f"block 1, 2 bytes: {hexbytes(data)}")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x00, 0x05], 0x6700, "READ BINARY past the block")
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x09, 0x04, 0xCA, 0xFE, 0xF0, 0x0D], 0x9000,
                  "UPDATE BINARY")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x09, 0x00], 0x9000, "READ BINARY back")
        check(data == [0xCA, 0xFE, 0xF0, 0x0D], f"block 9: {hexbytes(data)}")
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x09, 0x03, 1, 2, 3], 0x6700, "UPDATE of 3 bytes")
        expect_sw(card, [0xFF, 0xB0, 0x00, 28, 0x00], 0x6B00, "READ BINARY past the memory")
        expect_sw(card, [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00], 0x6981,
                  "a Mifare authentication")
        expect_sw(card, SELECT_MF, 0x6E00, "an ISO 7816 APDU")
        card.disconnect()
        # The same presence rules as a Mifare card: taken away, it is reported removed.
        world.shared.command("@tags remove label")
        wait_removed(client, world.readers["tags"], 5)
        world.shared.command("@tags add label")
        wait_present(client, world.readers["tags"], 5)


def crowded_iso15693_field_has_a_card(world):
    """More tags than one inventory reply holds: the first of those that came is the card."""
    with Client() as client:
        card = client.connect(world.readers["crowd"])
        atr = card.atr()
        check(atr == ISO15693_ATR, f"ISO 15693 ATR in a crowded field: {hexbytes(atr)}")
        on_air = {bytes.fromhex(uid)[::-1].hex().upper() for uid in CROWD_UIDS}
        uid = uid_of(card)
        check(uid in on_air, f"the UID of a tag of the field: {uid}")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x00, 0x00], 0x9000, "READ BINARY block 0")
        # Unpowered, the tag leaves the reader's slot free for a card put in front of it.
        card.disconnect(scard.SCARD_UNPOWER_CARD)


def type_a_card_without_block_protocol_is_a_storage_card(world):
    """A type A card that is neither ISO 14443-4 nor Mifare Classic: powered as a storage card
    known by its UID, and its removal and return are reported."""
    reader = world.readers["plain"]
    with Client() as client:
        card = client.connect(reader)
        atr = card.atr()
        check(atr == TYPE_A_STORAGE_ATR, f"type A storage card ATR: {hexbytes(atr)}")
        check(uid_of(card) == PLAIN_UID, "the card's UID")
        expect_sw(card, [0xFF, 0xCA, 0x01, 0x00, 0x00], 0x6A81, "GET DATA historical bytes")
        expect_sw(card, SELECT_MF, 0x6E00, "an ISO 7816 APDU")
        card.disconnect()
        world.shared.command("@plain remove sticker")
        wait_removed(client, reader, 5)
        world.shared.command("@plain add sticker")
        wait_present(client, reader, 5)
        card = client.connect(reader)
        check(uid_of(card) == PLAIN_UID, "the card's UID once it is back")
        card.disconnect()


def check_pcsc_scan_shows(reader, atr):
    """pcsc_scan (when installed), a client nobody here wrote, lists the reader with this ATR."""
    if shutil.which("pcsc_scan") is None:
        return
    scan = subprocess.run(["pcsc_scan", "-c", "-n", "-t", "1"], capture_output=True, text=True,
                          timeout=30)
    shown = re.search(rf"Reader \d+: {re.escape(str(reader))}\n(?:  .*\n)*?  ATR: (.*)",
                      scan.stdout)
    check(shown is not None and shown.group(1).strip() == hexbytes(atr),
          f"pcsc_scan on {reader}: {shown.group(1) if shown else scan.stdout[-400:]}")


def type2_tag_pages_through_read_and_update_binary(world):
    """A Type 2 tag: its ATR, its UID, its pages read 16 bytes at a time and written one at a
    time, the refusals of locked and absent pages, and a firmware that does not carry Type 2
    commands."""
    plain = world.readers["plain"]
    uid = bytes.fromhex(TYPE2_UID)
    with Client() as client:
        swap(client, world.shared, plain, "@plain remove sticker", "@plain add ntag")
        card = client.connect(plain)
        check(card.atr() == TYPE2_ATR, f"Type 2 ATR: {hexbytes(card.atr())}")
        check_pcsc_scan_shows(plain, TYPE2_ATR)
        check(uid_of(card) == TYPE2_UID, "the tag's UID")
        expect_sw(card, [0xFF, 0xCA, 0x01, 0x00, 0x00], 0x6A81, "GET DATA historical bytes")
        pages = bytes(expect_sw(card, [0xFF, 0xB0, 0x00, 0x00, 0x10], 0x9000, "pages 0-3"))
        check(pages[0:3] == uid[0:3] and pages[4:8] == uid[3:7] and pages[12] == 0xE1,
              f"pages 0-3: UID, check bytes, capability container: {pages.hex()}")
        # An NTAG213 as delivered: a Lock Control TLV and an empty NDEF message from page 4.
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x04, 0x00], 0x9000, "pages 4-7")
        check(bytes(data[:8]) == bytes.fromhex("0103A00C340300FE"), f"pages 4-7: {hexbytes(data)}")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x01, 0x04], 0x9000, "page 1, Le 4")
        check(bytes(data) == uid[3:7], f"page 1: {hexbytes(data)}")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x04, 0x11], 0x6700, "READ BINARY of 17 bytes")
        page = [0xDE, 0xAD, 0xBE, 0xEF]
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x10, 0x04] + page, 0x9000, "UPDATE BINARY page 16")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x10, 0x04], 0x9000, "page 16 back")
        check(data == page, f"page 16: {hexbytes(data)}")
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x10, 0x10] + page * 4, 0x6700, "16 bytes to a page")
        # The tag refuses a UID page and a page beyond its 45; it is selected again for the next.
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x00, 0x04] + page, 0x6982, "a write to page 0")
        expect_sw(card, [0xFF, 0xB0, 0x00, 45, 0x10], 0x6982, "a read of page 45")
        data = expect_sw(card, [0xFF, 0xB0, 0x00, 0x10, 0x04], 0x9000, "page 16 after refusals")
        check(data == page, f"page 16 after the refusals: {hexbytes(data)}")
        expect_sw(card, [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00], 0x6981,
                  "a Mifare authentication")
        expect_sw(card, SELECT_MF, 0x6E00, "an ISO 7816 APDU")
        card.disconnect()

        # A read-only tag: reads are served, writes refused.
        swap(client, world.shared, plain, "@plain remove ntag", "@plain add readonly")
        card = client.connect(plain)
        check(card.atr() == TYPE2_ATR and uid_of(card) == LOCKED_TYPE2_UID, "the read-only tag")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x04, 0x00], 0x9000, "READ BINARY page 4")
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x04, 0x04] + page, 0x6982, "a write to a locked page")
        card.disconnect()
        swap(client, world.shared, plain, "@plain remove readonly", "@plain add sticker")

        # A reader that does not serve the tag with its block commands: a part-3 card known by its
        # UID, whose pages are not offered.
        crowd = world.readers["crowd"]
        swap(client, world.phoenix, crowd, "@crowd add ntag")
        card = client.connect(crowd)
        check(card.atr() == TYPE_A_STORAGE_ATR, f"the tag's ATR: {hexbytes(card.atr())}")
        check(uid_of(card) == REFUSED_TYPE2_UID, "the tag's UID")
        expect_sw(card, [0xFF, 0xB0, 0x00, 0x04, 0x10], 0x6981, "READ BINARY")
        expect_sw(card, [0xFF, 0xD6, 0x00, 0x04, 0x04] + page, 0x6981, "UPDATE BINARY")
        card.disconnect()
        world.phoenix.command("@crowd remove ntag")
        wait_present(client, crowd)


def reader_functions_through_scard_control(world):
    """The feature list, the TLV properties, the information record and the RF field."""
    reader = world.readers["empty"]
    with Client() as client:
        direct = client.connect(reader, scard.SCARD_SHARE_DIRECT, 0)
        result, features = direct.control(FEATURE_REQUEST)
        check(result == scard.SCARD_S_SUCCESS, f"feature request: {result:08X}")
        tlv = {features[i]: int.from_bytes(bytes(features[i + 2:i + 6]), "big")
               for i in range(0, len(features), 6)}
        check(tlv.get(FEATURE_GET_TLV_PROPERTIES) == CONTROL_TLV_PROPERTIES,
              f"feature list: {hexbytes(features)}")
        result, properties = direct.control(CONTROL_TLV_PROPERTIES)
        check(result == scard.SCARD_S_SUCCESS and properties[0] == 0x08 and
              bytes(properties[2:2 + properties[1]]) == b"QV7200 1.7",
              f"TLV properties: {result:08X} {hexbytes(properties)}")
        result, info = direct.control(CONTROL_READER_INFO)
        check(result == scard.SCARD_S_SUCCESS and len(info) == 14 and bytes(info[:6]) == b"QV7200"
              and int.from_bytes(bytes(info[8:10]), "little") == 263,
              f"reader information: {result:08X} {hexbytes(info)}")
        result, _ = direct.control(CONTROL_RF_FIELD, [0x02])
        check(result == scard.SCARD_E_NOT_TRANSACTED, f"a field switch of 02: {result:08X}")
        result, _ = direct.control(scard.SCARD_CTL_CODE(3699))
        check(result == scard.SCARD_E_UNSUPPORTED_FEATURE, f"an unknown control code: {result:08X}")

        # With the field off, a card put on the reader is not seen; with it on again, it is.
        result, _ = direct.control(CONTROL_RF_FIELD, [0x00])
        check(result == scard.SCARD_S_SUCCESS, f"RF field off: {result:08X}")
        world.shared.command("@empty add visitor")
        check(client.wait_for(reader, scard.SCARD_STATE_PRESENT, 1.0) is None,
              "a card was seen with the field off")
        result, _ = direct.control(CONTROL_RF_FIELD, [0x01])
        check(result == scard.SCARD_S_SUCCESS, f"RF field on: {result:08X}")
        wait_present(client, reader, 3)

        # A client that holds the card in a transaction: pcscd refuses another client's switch.
        card = client.connect(reader)
        check(uid_of(card) == OTHER_ISO_UID, "the visitor's UID")
        check(scard.SCardBeginTransaction(card.handle) == scard.SCARD_S_SUCCESS, "a transaction")
        result, _ = direct.control(CONTROL_RF_FIELD, [0x00])
        check(result == scard.SCARD_E_SHARING_VIOLATION,
              f"a field switch under another client's transaction: {result:08X}")
        expect_sw(card, GET_CHALLENGE, 0x9000, "an APDU after the refused switch")
        scard.SCardEndTransaction(card.handle, scard.SCARD_LEAVE_CARD)
        # Otherwise the switch takes the card's power: it is reported gone, its client's handle
        # is done with, and with the field on again the card is reported anew.
        before = client.events(reader)
        result, _ = direct.control(CONTROL_RF_FIELD, [0x00])
        check(result == scard.SCARD_S_SUCCESS, f"a field switch under a powered card: {result:08X}")
        wait_removed(client, reader, 3)
        check(card.transmit_result(GET_CHALLENGE) != scard.SCARD_S_SUCCESS,
              "an APDU reached a card whose field was switched off")
        card.disconnect()
        result, _ = direct.control(CONTROL_RF_FIELD, [0x01])
        check(result == scard.SCARD_S_SUCCESS, f"RF field on: {result:08X}")
        wait_present(client, reader, 3)
        check(client.events(reader) >= before + 2, "no removal and insertion for the switch")
        card = client.connect(reader)
        expect_sw(card, GET_CHALLENGE, 0x9000, "an APDU once the field is on again")
        card.disconnect()
        direct.disconnect()
        # The visitor stays for the docs' example, which runs after a program that used the card.


def long_responses_come_whole(world):
    """256 bytes for a short Le 00, 600 for an extended Le, whether the reader splits or not."""
    with Client() as client:
        # A reader that splits them: the driver gathers the parts.
        card = client.connect(world.readers["usbcards"])
        data = expect_sw(card, LONG_READ, 0x9000, "READ BINARY, Le 00")
        check(data == list(range(256)), f"{len(data)} bytes for Le 00")
        data = expect_sw(card, LONG_READ_EXTENDED, 0x9000, "READ BINARY, extended Le")
        check(data == [i & 0xFF for i in range(600)], f"{len(data)} bytes for an extended Le")
        expect_sw(card, SELECT_MF, 0x9000, "an APDU after the long ones")
        # A card with more to give than each Le form asks for: no more than Le, the rest
        # announced and given to the client's GET RESPONSE.
        for (what, read), (wanted, status) in zip(READS_OF_300.items(), (
                (256, 0x612C), (100, 0x61C8), (100, 0x61C8), (300, 0x9000))):
            data, sw = card.transmit(read)
            check(data == RESPONSE_OF_300[:wanted] and sw == status,
                  f"{what}: {len(data)} bytes and {sw:04X}, expected {wanted} and {status:04X}")
            if sw >> 8 == 0x61:
                rest = expect_sw(card, [0x00, 0xC0, 0x00, 0x00, sw & 0xFF], 0x9000,
                                 f"GET RESPONSE after {what}")
                check(data + rest == RESPONSE_OF_300, f"{what}: the rest, {len(rest)} bytes")
        card.disconnect()
        # A reader that passes them whole: 256 bytes and the status word come in one reply; a
        # longer response is more than one exchange of the library carries, so it fails cleanly.
        card = client.connect(world.readers["unsplit"])
        data = expect_sw(card, LONG_READ, 0x9000, "READ BINARY, Le 00, from a reader without parts")
        check(data == list(range(256)), f"{len(data)} bytes for Le 00 without parts")
        check(card.transmit_result(LONG_READ_EXTENDED) == scard.SCARD_E_NOT_TRANSACTED,
              "600 bytes in one reply")
        expect_sw(card, SELECT_MF, 0x9000, "an APDU after the cut reply")
        card.disconnect()


def idle_connected_card_removal_is_reported_within_a_second(world):
    """An ISO 14443-4 card connected and idle: its removal is seen on both transports."""
    for name, card_name in (("usbcards", "scripted"), ("cards", "relayed")):
        reader = world.readers[name]
        with Client() as client:
            card = client.connect(reader)
            card.transmit(SELECT_MF)
            time.sleep(0.5)  # the connection is idle: only pcscd's polls reach the reader
            world.shared.command(f"@{name} remove {card_name}")
            took = wait_removed(client, reader, 3)
            print(f"     {name}: removal reported after {took:.2f} s")
            check(took < 1.0, f"{name}: the removal took {took:.1f} s")
            check(card.transmit_result(GET_CHALLENGE) != scard.SCARD_S_SUCCESS,
                  f"{name}: an APDU to a card taken away succeeded")
            card.disconnect()
    # The card comes back for later cases; the relayed one stays away (its vicc is shared).
    world.shared.command("@usbcards add scripted")


def presence_means_this_card(world):
    """A card that leaves while powered, and a card swapped for another, powered or not."""
    with Client() as client:
        # A powered Mifare card swapped for another: a removal, then the new card.
        storage = world.readers["storage"]
        card = client.connect(storage)
        check(uid_of(card) == MIFARE_UID, "the first Mifare card")
        card.disconnect()
        swap(client, world.shared, storage, "@storage remove mifare", "@storage add mifare2")
        card = client.connect(storage)
        check(uid_of(card) == OTHER_MIFARE_UID, "the swapped-in Mifare card")
        card.disconnect()

        # A connected card that leaves and comes back is found again.
        usb = world.readers["usbcards"]
        card = client.connect(usb)
        world.shared.command("@usbcards remove scripted")
        wait_removed(client, usb, 3)
        card.disconnect()
        world.shared.command("@usbcards add scripted")
        wait_present(client, usb, 3)
        card = client.connect(usb)
        expect_sw(card, SELECT_MF, 0x9000, "SELECT MF to the card put back")

        # Swapped for another between two polls: a removal and an insertion, the new card's UID.
        swap(client, world.shared, usb, "@usbcards remove scripted", "@usbcards add other")
        check(card.transmit_result(SELECT_MF) != scard.SCARD_S_SUCCESS,
              "an APDU on the old card's connection reached the new card")
        card.disconnect()
        card = client.connect(usb)
        check(uid_of(card) == OTHER_ISO_UID, "the swapped-in card")
        # Swapped while no card is powered: the same.
        card.disconnect(scard.SCARD_UNPOWER_CARD)
        time.sleep(0.5)
        swap(client, world.shared, usb, "@usbcards remove other", "@usbcards add scripted")
        card = client.connect(usb)
        check(uid_of(card) == ISO_UID, "the card swapped in while none was powered")
        card.disconnect()


def reader_that_recovers_comes_back(world):
    """Stopped, silent, hung up, then killed and restarted on its paths: it serves again."""
    reader = world.readers["phoenix"]

    def serves_again(what, timeout=15):
        # pcscd may report the card before the driver has seen it go: a failed APDU is tried again.
        with Client() as client:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if client.state(reader) & scard.SCARD_STATE_PRESENT:
                    result, handle, protocol = scard.SCardConnect(
                        client.context, str(reader), scard.SCARD_SHARE_SHARED,
                        scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
                    if result == scard.SCARD_S_SUCCESS:
                        card = Card(handle, protocol)
                        result, response = scard.SCardTransmit(handle, protocol, GET_CHALLENGE)
                        card.disconnect()
                        if result == scard.SCARD_S_SUCCESS and response[-2:] == [0x90, 0x00]:
                            return
                time.sleep(0.2)
            fail(f"the reader did not serve again after {what}")

    def lose_an_exchange(what, stop, resume):
        # An APDU whose reply does not come while the reader is away: the card may keep its link
        # in the reader, and the library has given it up.
        with Client() as client:
            card = client.connect(reader)
            expect_sw(card, SELECT_MF, 0x9000, "SELECT MF")
            stop()
            started = time.monotonic()
            check(card.transmit_result(GET_CHALLENGE) != scard.SCARD_S_SUCCESS,
                  f"an APDU answered during {what}")
            time.sleep(max(0.0, 3 - (time.monotonic() - started)))
            resume()
            card.disconnect()
        serves_again(what)

    lose_an_exchange("a stop of 3 s", lambda: world.phoenix.process.send_signal(signal.SIGSTOP),
                     lambda: world.phoenix.process.send_signal(signal.SIGCONT))
    lose_an_exchange("3 s of silence", lambda: world.phoenix.command("fault silent"),
                     lambda: world.phoenix.command("fault clear"))

    # The driver process hangs up: the device is free for the next open.
    with Client() as client:
        card = client.connect(reader)
        world.phoenix.command("fault hangup")
        check(card.transmit_result(GET_CHALLENGE) != scard.SCARD_S_SUCCESS,
              "an APDU answered through a hung-up driver")
        card.disconnect()
    serves_again("a hang-up of the driver")

    with Client() as client:
        # Killed: the reader itself is gone, which is no card taken away.
        world.phoenix.process.kill()
        world.phoenix.process.wait()
        world.phoenix.session.processes.pop(world.phoenix.name)
        time.sleep(1.5)
        state = client.state(reader)
        check(not state & scard.SCARD_STATE_PRESENT, f"a card present on a reader gone: {state:X}")
        world.phoenix.start()
        serves_again("a restart on the same paths")


def follow(client, readers, known, done, timeout):
    """Follows the readers' states as a card monitor does (SCardGetStatusChange with the states it
    knows, each change taken as the new known state) until done(known) or the timeout; the
    seconds it took, or None."""
    started = time.monotonic()
    while not done(known):
        left = timeout - (time.monotonic() - started)
        if left <= 0:
            return None
        result, states = scard.SCardGetStatusChange(
            client.context, int(min(left, 0.5) * 1000), [(str(r), known[str(r)]) for r in readers])
        if result == scard.SCARD_E_TIMEOUT:
            continue
        check(result == scard.SCARD_S_SUCCESS, f"SCardGetStatusChange: {result:08X}")
        for name, state, _ in states:
            known[name] = state & ~scard.SCARD_STATE_CHANGED
    return time.monotonic() - started


def monitors_see_every_card_return_after_reader_restarts(world):
    """The driver process of two readers (an ISO 14443-4 card, a field of ISO 15693 tags) killed
    and started again, with the cards idle, left powered by pcscd, held by a client and in the
    middle of exchanges: a client that follows the readers' states sees each reader's card go and
    come back every time."""
    readers = [world.readers[name] for name in world.phoenix.paths]

    def all_present(known):
        return all(known[str(r)] & scard.SCARD_STATE_PRESENT for r in readers)

    def none_present(known):
        return not any(known[str(r)] & scard.SCARD_STATE_PRESENT for r in readers)

    def powered_by_pcscd(client):
        # A program used each card and left it: pcscd keeps it powered.
        for reader in readers:
            client.connect(reader).disconnect(scard.SCARD_LEAVE_CARD)
        return []

    def held(client):
        return [client.connect(reader) for reader in readers]

    class Traffic:
        """A client per reader exchanging APDUs without a pause, until disconnect()."""

        def __init__(self):
            self.stop = threading.Event()
            self.threads = [threading.Thread(target=self.exchange, args=(r,)) for r in readers]
            for thread in self.threads:
                thread.start()
            time.sleep(0.5)

        def exchange(self, reader):
            _, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
            while not self.stop.is_set():
                result, handle, protocol = scard.SCardConnect(
                    context, str(reader), scard.SCARD_SHARE_SHARED,
                    scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
                if result != scard.SCARD_S_SUCCESS:
                    time.sleep(0.05)
                    continue
                for _ in range(20):
                    scard.SCardTransmit(handle, protocol, GET_UID)
                scard.SCardDisconnect(handle, scard.SCARD_LEAVE_CARD)
            scard.SCardReleaseContext(context)

        def disconnect(self):
            self.stop.set()
            for thread in self.threads:
                thread.join()

    rounds = [("idle", lambda client: []), ("powered", powered_by_pcscd), ("held", held),
              ("in traffic", lambda client: [Traffic()])]
    with Client() as client:
        known = {str(r): scard.SCARD_STATE_UNAWARE for r in readers}
        check(follow(client, readers, known, all_present, 15) is not None,
              f"the readers' cards before the restarts: {known}")
        for round_, (what, before) in enumerate(rounds):
            cards = before(client)
            world.phoenix.process.kill()
            world.phoenix.process.wait()
            world.phoenix.session.processes.pop(world.phoenix.name)
            check(follow(client, readers, known, none_present, 5) is not None,
                  f"round {round_} ({what}): a card still shown on a reader gone: {known}")
            world.phoenix.start()
            took = follow(client, readers, known, all_present, 10)
            check(took is not None,
                  f"round {round_} ({what}): cards not back after a restart: {known}")
            print(f"     round {round_} ({what}): every card back after {took:.1f} s")
            for card in cards:
                card.disconnect()


def clients_that_leave_reset_and_unpower_never_empty_the_reader(world):
    """Clients sharing one card come and go, each leaving it as it is, reset or unpowered while
    the others exchange APDUs: the card never leaves the field, so the reader is never shown
    empty and every client can connect."""
    reader = world.readers["shared"]
    dispositions = (scard.SCARD_LEAVE_CARD, scard.SCARD_RESET_CARD, scard.SCARD_UNPOWER_CARD)
    # A client whose card another one reset or unpowered under it is told so by pcscd, or its
    # exchange is not transacted: the answers for a card that is still there.
    card_still_there = {scard.SCARD_S_SUCCESS, scard.SCARD_W_RESET_CARD,
                        scard.SCARD_W_UNPOWERED_CARD, scard.SCARD_E_PROTO_MISMATCH,
                        scard.SCARD_E_NOT_TRANSACTED}
    # pcscd itself refuses a connect that lands between its own check of the card's power and
    # another client's unpower (with no call to the driver); the next connect is served.
    pcscd_race = scard.SCARD_E_PROTO_MISMATCH
    refused, wrong = [], []
    stop = threading.Event()

    def client(number):
        _, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        rounds, refused_before = 0, False
        while not stop.is_set():
            result, handle, protocol = scard.SCardConnect(
                context, str(reader), scard.SCARD_SHARE_SHARED,
                scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
            if result != scard.SCARD_S_SUCCESS:
                if result != pcscd_race or refused_before:
                    refused.append(scard.SCardGetErrorMessage(result))
                refused_before = True
                time.sleep(0.05)
                continue
            refused_before = False
            for apdu in (SELECT_MF, GET_CHALLENGE):
                result = scard.SCardTransmit(handle, protocol, apdu)[0]
                if result not in card_still_there:
                    wrong.append(scard.SCardGetErrorMessage(result))
            scard.SCardDisconnect(handle, dispositions[(number + rounds) % len(dispositions)])
            rounds += 1
        scard.SCardReleaseContext(context)

    with Client() as watcher:
        wait_present(watcher, reader)
        clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in clients:
            thread.start()
        shown_empty = 0
        deadline = time.monotonic() + 6
        try:
            while time.monotonic() < deadline:
                if watcher.state(reader) & scard.SCARD_STATE_EMPTY:
                    shown_empty += 1
                time.sleep(0.05)
        finally:
            stop.set()
            for thread in clients:
                thread.join()
        check(not refused, f"{len(refused)} connects refused, first: {refused[:3]}")
        check(not shown_empty, f"the reader was shown empty at {shown_empty} looks")
        check(not wrong, f"{len(wrong)} exchanges failed as if the card had left: {wrong[:3]}")
        card = watcher.connect(reader)
        expect_sw(card, GET_CHALLENGE, 0x9000, "an APDU after the churn")
        card.disconnect()


def docs_show_what_runs(world):
    """docs/pcsc.md names files that exist, and its pyscard example runs as it is shown."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, "docs", "pcsc.md")) as page:
        text = page.read()
    for path in re.findall(r"`((?:tests|drivers|docs)/[\w./-]+)`", text):
        check(os.path.exists(os.path.join(root, path)), f"docs/pcsc.md names {path}")
    examples = re.findall(r"```python\n(.*?)```", text, re.S)
    check(examples, "docs/pcsc.md shows no pyscard example")
    reader = world.readers["empty"]
    with Client() as client:
        for example in examples:
            # Another program used the card and left it: pcscd keeps it powered.
            card = client.connect(reader)
            expect_sw(card, GET_CHALLENGE, 0x9000, "an APDU of the program before the example")
            card.disconnect(scard.SCARD_LEAVE_CARD)
            # The example's reader is the one of this session.
            example = re.sub(r'^READER = ".*?"', f'READER = "{reader}"', example, flags=re.M)
            try:
                exec(compile(example, "docs/pcsc.md", "exec"), {})
            except Exception as error:  # the example's own failure is the finding
                fail(f"the docs/pcsc.md example failed: {error!r}")
            wait_present(client, reader, 3)
        world.shared.command("@empty remove visitor")
        wait_removed(client, reader, 5)


CASES = [
    iso_card_answers_apdus_and_attributes,
    mifare_keys_belong_to_the_reader,
    iso15693_tag_is_a_storage_card,
    crowded_iso15693_field_has_a_card,
    type_a_card_without_block_protocol_is_a_storage_card,
    type2_tag_pages_through_read_and_update_binary,
    reader_functions_through_scard_control,
    presence_means_this_card,
    seven_byte_uid_mifare_card_authenticates,
    long_responses_come_whole,
    idle_connected_card_removal_is_reported_within_a_second,
    clients_that_leave_reset_and_unpower_never_empty_the_reader,
    reader_that_recovers_comes_back,
    monitors_see_every_card_return_after_reader_restarts,
    docs_show_what_runs,
]
