#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""PC/SC sessions end to end, against the real daemon and a real client.

One pcscd loads the driver for every reader of two qvemu processes, and pyscard drives them
through the cases of pcsc_cases.py. The first qvemu serves the readers that the cases share:
"cards" on a pseudo-terminal, holding an ISO 14443-4 card whose APDUs are relayed to the virtual
smart card vicc, and "unsplit", a reader that passes long responses on whole; "storage" (a Mifare
Classic 1K card), "tags" (an ISO 15693 tag), "usbcards" (a scripted ISO 14443-4 card), "empty"
and "shared" (a scripted card that several clients share at once) on its USB driver socket. The
second serves "phoenix" alone, on USB, so that a case can stop, kill and restart it on the same
paths.

pcscd listens on the fixed socket /run/pcscd/pcscd.comm, so the test runs its daemon and its
client in a private mount namespace with a fresh tmpfs on /run/pcscd: a pcscd already running on
the machine is left alone. Every process it starts is stopped on every way out.

Exit status 77 (a skip for CTest) when pcscd, pyscard, vicc or a mount namespace cannot be had;
1 when a case failed (every case runs, and each failure is printed).

A sanitizer build of the driver runs inside the daemon, which is not instrumented, with the
sanitizer's runtime preloaded (--sanitizer-runtime): a report in a process's log fails the
session.

  pcscd_session.py --qvemu PATH --driver PATH [--sanitizer-runtime PATH] [--only CASE] [--keep]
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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcsc_cases  # noqa: E402

SKIP = 77
VICC = "/usr/bin/vicc"
VICC_MODULES = "/usr/lib/python3/site-packages/virtualsmartcard"
RUN_DIRECTORY = "/run/pcscd"
SANITIZER_REPORT = re.compile(r"^.*(?:ERROR: \w+Sanitizer|runtime error:).*$", re.M)


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Session:
    """The processes of the session; stop() ends every one of them."""

    def __init__(self, work):
        self.work = work
        self.processes = {}

    def start(self, name, command, **options):
        log = open(os.path.join(self.work, f"{name}.log"), "a")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, **options)
        self.processes[name] = process
        return process

    def log(self, name):
        with open(os.path.join(self.work, f"{name}.log")) as log:
            return log.read()

    def end(self, name, sig=signal.SIGTERM):
        process = self.processes.pop(name)
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop(self):
        for name in reversed(list(self.processes)):
            process = self.processes[name]
            if process.poll() is None:
                process.send_signal(signal.SIGCONT)  # a case may have left it stopped
        for name in reversed(list(self.processes)):
            self.end(name)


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
    pcsc_cases.fail(f"vicc did not listen: {session.log('vicc')}")


class Emulator:
    """One qvemu process: its readers' device paths and its control channel."""

    def __init__(self, session, qvemu, name, scenario):
        self.session = session
        self.qvemu = qvemu
        self.name = name
        self.scenario = os.path.join(session.work, f"{name}.json")
        with open(self.scenario, "w") as out:
            json.dump(scenario, out)
        self.driver_dir = os.path.join(session.work, f"{name}-driver")
        self.control = os.path.join(session.work, f"{name}.control")
        self.paths = {}
        self.start()

    def start(self):
        if os.path.exists(self.control):
            os.unlink(self.control)
        log_path = os.path.join(self.session.work, f"{self.name}.log")
        started = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        self.session.start(self.name, [self.qvemu, self.scenario, "--driver-dir", self.driver_dir,
                                       "--control", self.control])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            log = self.session.log(self.name)[started:]
            announced = re.findall(r"^QV7200 on \S+: open (.*?)   \((\w+)\)$", log, re.M)
            if announced and os.path.exists(self.control):
                self.paths = {name: path for path, name in announced}
                return
            time.sleep(0.05)
        pcsc_cases.fail(f"qvemu {self.name} did not start: {self.session.log(self.name)}")

    @property
    def process(self):
        return self.session.processes[self.name]

    def command(self, *lines):
        with socket.socket(socket.AF_UNIX) as channel:
            channel.connect(self.control)
            replies = channel.makefile("r")
            for line in lines:
                channel.sendall((line + "\n").encode())
                while True:
                    reply = replies.readline()
                    if not reply or re.match(r"^(ok|error)", reply):
                        break
                pcsc_cases.check(reply.startswith("ok"), f"qvemu refused {line!r}: {reply!r}")


def start_pcscd(session, driver, readers, sanitizer_runtime):
    conf = os.path.join(session.work, "reader.conf.d")
    os.makedirs(conf)
    with open(os.path.join(conf, "qvlib"), "w") as out:
        for name, path in readers.items():
            # pcscd wants a device name that exists as a file: a serial port as /dev/NAME.
            if path.startswith("\\\\.\\"):
                path = "/dev/" + path[len("\\\\.\\"):]
            out.write(f'FRIENDLYNAME "QV7200 {name}"\nDEVICENAME {path}\nLIBPATH {driver}\n'
                      f'CHANNELID 0\n\n')
    environment = None
    if sanitizer_runtime:
        # The runtime must come before every library that needs it, so it is preloaded into the
        # daemon that loads the driver; a report ends the daemon, and the session fails. The
        # leak check at the daemon's exit cannot suspend the daemon's threads here and fails, so
        # it is left to the suites that run the library itself under the sanitizer.
        environment = dict(os.environ, LD_PRELOAD=sanitizer_runtime,
                           ASAN_OPTIONS="detect_leaks=0",
                           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    session.start("pcscd", ["pcscd", "--foreground", "--debug", "--config", conf],
                  env=environment)


def sanitizer_reports(session):
    """The first line of every sanitizer report in the logs of the session's processes."""
    reports = []
    for name in os.listdir(session.work):
        if name.endswith(".log"):
            with open(os.path.join(session.work, name), errors="replace") as log:
                reports += [f"{name}: {line}" for line in SANITIZER_REPORT.findall(log.read())]
    return reports


def wait_for_readers(names):
    from smartcard.System import readers
    deadline = time.monotonic() + 15
    found = []
    while time.monotonic() < deadline:
        try:
            found = [str(r) for r in readers()]
        except Exception:  # the daemon is still starting
            found = []
        if all(any(f"QV7200 {name} " in reader for reader in found) for name in names):
            return {name: next(r for r in readers() if f"QV7200 {name} " in str(r))
                    for name in names}
        time.sleep(0.1)
    pcsc_cases.fail(f"pcscd did not list the readers {names}: {found}")


def run(arguments):
    work = tempfile.mkdtemp(prefix="qvlib-pcscd-")
    session = Session(work)

    def interrupted(signum, _frame):
        session.stop()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    failures = []
    try:
        vicc_port = start_vicc(session)
        shared = Emulator(session, arguments.qvemu, "qvemu", pcsc_cases.shared_scenario(vicc_port))
        phoenix = Emulator(session, arguments.qvemu, "phoenix", pcsc_cases.PHOENIX_SCENARIO)
        start_pcscd(session, os.path.abspath(arguments.driver), {**shared.paths, **phoenix.paths},
                    arguments.sanitizer_runtime)
        world = pcsc_cases.World(readers=wait_for_readers([*shared.paths, *phoenix.paths]),
                                 shared=shared, phoenix=phoenix)
        for case in pcsc_cases.CASES:
            if arguments.only and case.__name__ not in arguments.only:
                continue
            started = time.monotonic()
            try:
                case(world)
                print(f"ok   {case.__name__} ({time.monotonic() - started:.1f} s)")
            except pcsc_cases.CaseFailed as failure:
                print(f"FAIL {case.__name__}: {failure}")
                failures.append(case.__name__)
        if failures:
            print(f"--- pcscd log (last lines) ---")
            print("\n".join(session.log("pcscd").splitlines()[-40:]))
            print(f"pcscd session: {len(failures)} case(s) failed: {' '.join(failures)}")
        else:
            print("pcscd session: all cases passed")
    except pcsc_cases.CaseFailed as failure:
        print(f"FAIL setting up: {failure}")
        for name in ("pcscd", "qvemu", "phoenix", "vicc"):
            try:
                print(f"--- {name} log (last lines) ---")
                print("\n".join(session.log(name).splitlines()[-30:]))
            except OSError:
                pass
        failures.append("setup")
    finally:
        session.stop()
        reports = sanitizer_reports(session)
        if reports:
            print("FAIL sanitizer reports:\n" + "\n".join(reports))
            failures.append("sanitizer")
        if arguments.keep:
            print(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--qvemu", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--sanitizer-runtime", help="preload this sanitizer runtime into pcscd")
    parser.add_argument("--only", action="append", help="run only this case (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the logs")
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
        os.execvp(namespace[0], namespace + [sys.executable, os.path.abspath(__file__), "--inside"]
                  + sys.argv[1:])

    os.makedirs(RUN_DIRECTORY, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", RUN_DIRECTORY], check=True)
    run(arguments)


if __name__ == "__main__":
    main()
