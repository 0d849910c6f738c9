#!/usr/bin/python3
"""A PC/SC session end to end, against the real daemon and a real client.

qvemu serves two QV7200 readers: "cards" on a pseudo-terminal, holding an ISO 14443-4 card whose
APDUs are relayed to the virtual smart card vicc, and "storage" on its USB driver socket, holding
a Mifare Classic 1K card. pcscd loads the driver for both from a reader.conf.d of the test's own,
and pyscard drives them: the readers are listed, the cards have their ATRs, APDUs and the class-FF
commands are answered, and a card taken out of the field is reported removed.

pcscd listens on the fixed socket /run/pcscd/pcscd.comm, so the test runs its daemon and its
client in a private mount namespace with a fresh tmpfs on /run/pcscd: a pcscd already running on
the machine is left alone. Every process it starts is stopped on every way out.

Exit status 77 (a skip for CTest) when pcscd, pyscard, vicc or a mount namespace cannot be had.

  pcscd_session.py --qvemu PATH --driver PATH
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
VICC = "/usr/bin/vicc"
VICC_MODULES = "/usr/lib/python3/site-packages/virtualsmartcard"
RUN_DIRECTORY = "/run/pcscd"

ISO_ATR = [0x3B, 0x80, 0x80, 0x01, 0x01]
MIFARE_1K_ATR = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03,
                 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A]
ISO_UID = "04112233445566"
MIFARE_UID = "C1C2C3C4"
# vicc's iso7816 card. Debian's vicc dies on a SELECT that asks for the FCI (P2 00), so the
# select asks for none (P2 0C).
SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
GET_CHALLENGE = [0x00, 0x84, 0x00, 0x00, 0x08]


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def hexbytes(data):
    return " ".join(f"{b:02X}" for b in data)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Session:
    """The processes of the session; stop() ends every one of them."""

    def __init__(self, work):
        self.work = work
        self.processes = []

    def start(self, name, command, **options):
        log = open(os.path.join(self.work, f"{name}.log"), "w")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, **options)
        self.processes.append((name, process))
        return process

    def log(self, name):
        with open(os.path.join(self.work, f"{name}.log")) as log:
            return log.read()

    def stop(self):
        for _, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.processes = []


def start_vicc(session):
    # Debian installs vicc's Python package outside python3's path, and vicc imports Crypto,
    # which Debian's pycryptodome names Cryptodome.
    aliases = os.path.join(session.work, "python")
    os.makedirs(aliases)
    with open(os.path.join(aliases, "Crypto.py"), "w") as alias:
        alias.write("import sys, Cryptodome, Cryptodome.Hash.SHA1\n"
                    "sys.modules['Crypto'], sys.modules['Crypto.Hash.SHA'] = "
                    "Cryptodome, Cryptodome.Hash.SHA1\n")
    port = free_port()
    environment = dict(os.environ, PYTHONPATH=f"{aliases}:{VICC_MODULES}")
    session.start("vicc", [VICC, "-t", "iso7816", "--reversed", "-P", str(port)],
                  env=environment)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        # A probe that connects must read before it closes: a reset connection ends vicc.
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as probe:
                probe.sendall(b"\x00\x01\x04")  # get ATR
                probe.recv(64)
            return port
        except OSError:
            time.sleep(0.1)
    fail(f"vicc did not listen: {session.log('vicc')}")


def start_qvemu(session, qvemu, vicc_port):
    scenario = {"readers": [
        {"name": "cards", "family": "QV7200", "transports": ["serial"],
         "field": [{"name": "relayed", "type": "iso14443a", "uid": ISO_UID,
                    "apdu": {"relay": f"127.0.0.1:{vicc_port}"}}]},
        {"name": "storage", "family": "QV7200", "transports": ["usb"],
         "field": [{"name": "mifare", "type": "mifare_classic", "uid": MIFARE_UID}]},
    ]}
    path = os.path.join(session.work, "scenario.json")
    with open(path, "w") as out:
        json.dump(scenario, out)
    driver_dir = os.path.join(session.work, "driver")
    control = os.path.join(session.work, "qvemu.control")
    session.start("qvemu", [qvemu, path, "--driver-dir", driver_dir, "--control", control])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        announced = dict(re.findall(r"^QV7200 on \S+: open (.*?)   \((\w+)\)$",
                                    session.log("qvemu"), re.M))
        paths = {name: path for path, name in announced.items()}
        if "cards" in paths and "storage" in paths and os.path.exists(control):
            return paths, control
        time.sleep(0.1)
    fail(f"qvemu did not announce its readers: {session.log('qvemu')}")


def emulator_command(control, *lines):
    with socket.socket(socket.AF_UNIX) as channel:
        channel.connect(control)
        replies = channel.makefile("r")
        for line in lines:
            channel.sendall((line + "\n").encode())
            while True:
                reply = replies.readline()
                if not reply or re.match(r"^(ok|error)", reply):
                    break
            check(reply.startswith("ok"), f"qvemu refused {line!r}: {reply!r}")


def start_pcscd(session, driver, paths):
    conf = os.path.join(session.work, "reader.conf.d")
    os.makedirs(conf)
    with open(os.path.join(conf, "qvlib"), "w") as out:
        # pcscd wants a device name that exists as a file: a serial port as /dev/NAME.
        serial = "/dev/" + paths["cards"][len("\\\\.\\"):]
        for name, path in (("QV7200 cards", serial), ("QV7200 storage", paths["storage"])):
            out.write(f'FRIENDLYNAME "{name}"\nDEVICENAME {path}\nLIBPATH {driver}\nCHANNELID 0\n\n')
    session.start("pcscd", ["pcscd", "--foreground", "--debug", "--config", conf])


def wait_for_readers(expected):
    from smartcard.System import readers
    from smartcard.Exceptions import CardConnectionException  # noqa: F401 (import check)
    deadline = time.monotonic() + 15
    found = []
    while time.monotonic() < deadline:
        try:
            found = [str(r) for r in readers()]
        except Exception:  # the daemon is still starting
            found = []
        if all(any(name in reader for reader in found) for name in expected):
            return {name: next(r for r in readers() if name in str(r)) for name in expected}
        time.sleep(0.2)
    fail(f"pcscd did not list the readers {expected}: {found}")


def transmit(connection, apdu):
    data, sw1, sw2 = connection.transmit(apdu)
    return data, (sw1 << 8) | sw2


def check_iso_card(reader):
    connection = reader.createConnection()
    connection.connect()
    check(connection.getATR() == ISO_ATR, f"ISO 14443-4 ATR: {hexbytes(connection.getATR())}")
    data, sw = transmit(connection, SELECT_MF)
    check(sw == 0x9000 and not data, f"SELECT MF: {hexbytes(data)} {sw:04X}")
    data, sw = transmit(connection, GET_CHALLENGE)
    check(sw == 0x9000 and len(data) == 8, f"GET CHALLENGE: {hexbytes(data)} {sw:04X}")
    data, sw = transmit(connection, [0xFF, 0xCA, 0x00, 0x00, 0x00])
    check(sw == 0x9000 and bytes(data).hex().upper() == ISO_UID, f"GET DATA UID: {hexbytes(data)}")
    data, sw = transmit(connection, [0xFF, 0xCA, 0x00, 0x00, 0x04])
    check(sw == 0x6C07, f"GET DATA with a short Le: {sw:04X}")
    data, sw = transmit(connection, [0xFF, 0x12, 0x00, 0x00, 0x00])
    check(sw == 0x6A81, f"an unknown pseudo-APDU: {sw:04X}")
    return connection


def check_mifare_card(reader):
    connection = reader.createConnection()
    connection.connect()
    check(connection.getATR() == MIFARE_1K_ATR, f"Mifare 1K ATR: {hexbytes(connection.getATR())}")
    data, sw = transmit(connection, [0xFF, 0xCA, 0x00, 0x00, 0x00])
    check(sw == 0x9000 and bytes(data).hex().upper() == MIFARE_UID, f"UID: {hexbytes(data)}")
    _, sw = transmit(connection, [0xFF, 0x82, 0x00, 0x00, 0x06] + [0xFF] * 6)
    check(sw == 0x9000, f"LOAD KEYS: {sw:04X}")
    _, sw = transmit(connection, [0xFF, 0xB0, 0x00, 0x04, 0x10])
    check(sw == 0x6982, f"READ BINARY before authentication: {sw:04X}")
    _, sw = transmit(connection, [0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00])
    check(sw == 0x9000, f"GENERAL AUTHENTICATE: {sw:04X}")
    block = list(range(0x10, 0x20))
    _, sw = transmit(connection, [0xFF, 0xD6, 0x00, 0x05, 0x10] + block)
    check(sw == 0x9000, f"UPDATE BINARY: {sw:04X}")
    data, sw = transmit(connection, [0xFF, 0xB0, 0x00, 0x05, 0x10])
    check(sw == 0x9000 and data == block, f"READ BINARY: {hexbytes(data)} {sw:04X}")
    _, sw = transmit(connection, [0xFF, 0xB0, 0x00, 0x05])
    check(sw == 0x6700, f"READ BINARY without Le: {sw:04X}")
    connection.disconnect()


def wait_until_removed(reader_name, timeout):
    from smartcard.scard import (SCardEstablishContext, SCardGetStatusChange,
                                 SCardReleaseContext, SCARD_SCOPE_USER, SCARD_STATE_EMPTY,
                                 SCARD_STATE_UNAWARE)
    _, context = SCardEstablishContext(SCARD_SCOPE_USER)
    try:
        states = [(reader_name, SCARD_STATE_UNAWARE)]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            _, states = SCardGetStatusChange(context, 500, states)
            if states and states[0][1] & SCARD_STATE_EMPTY:
                return True
            states = [(name, state) for name, state, _ in states]
        return False
    finally:
        SCardReleaseContext(context)


def run(arguments):
    work = tempfile.mkdtemp(prefix="qvlib-pcscd-")
    session = Session(work)

    def interrupted(signum, _frame):
        session.stop()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    try:
        vicc_port = start_vicc(session)
        paths, control = start_qvemu(session, arguments.qvemu, vicc_port)
        start_pcscd(session, os.path.abspath(arguments.driver), paths)
        readers = wait_for_readers(["QV7200 cards", "QV7200 storage"])
        iso = check_iso_card(readers["QV7200 cards"])
        check_mifare_card(readers["QV7200 storage"])
        emulator_command(control, "use cards", "remove relayed")
        started = time.monotonic()
        check(wait_until_removed(str(readers["QV7200 cards"]), 10),
              "pcscd did not report the card taken out of the field")
        print(f"card removal reported after {time.monotonic() - started:.1f} s")
        try:
            iso.transmit(GET_CHALLENGE)
            fail("an APDU to a card taken out of the field succeeded")
        except Exception:
            pass
        try:
            iso.disconnect()
        except Exception:  # the card is gone: pcscd may have ended the connection already
            pass
        print("pcscd session: all checks passed")
    except SystemExit:
        if sys.exc_info()[1].code not in (0, None):
            for name in ("pcscd", "qvemu", "vicc"):
                try:
                    print(f"--- {name} log (last lines) ---", file=sys.stderr)
                    print("\n".join(session.log(name).splitlines()[-30:]), file=sys.stderr)
                except OSError:
                    pass
        raise
    finally:
        session.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qvemu", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()

    if not arguments.inside:
        if shutil.which("pcscd") is None:
            skip("pcscd is not installed (apt install pcscd)")
        try:
            import smartcard  # noqa: F401
        except ImportError:
            skip("pyscard is not installed (apt install python3-pyscard)")
        if not os.access(VICC, os.X_OK) or not os.path.isdir(VICC_MODULES):
            skip("vicc is not installed (apt install vsmartcard-vpicc python3-virtualsmartcard)")
        if shutil.which("unshare") is None:
            skip("unshare is not available")
        # A private mount namespace (as root; otherwise inside a user namespace of our own).
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace.insert(1, "--map-root-user")
        probe = subprocess.run(namespace + ["true"], capture_output=True)
        if probe.returncode != 0:
            skip(f"no private mount namespace here: {probe.stderr.decode().strip()}")
        os.execvp(namespace[0], namespace + [sys.executable, os.path.abspath(__file__),
                                             "--inside", "--qvemu", arguments.qvemu,
                                             "--driver", arguments.driver])

    os.makedirs(RUN_DIRECTORY, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", RUN_DIRECTORY], check=True)
    run(arguments)


if __name__ == "__main__":
    main()
