# SPDX-License-Identifier: MIT
"""Times qvtool's listings with silent serial ports: qvemu's default readers in a private driver
directory, and pseudo-terminals that nothing answers on, held open for the runs. Writes the
median wall time of each command, in ms, as JSON.
Usage: listing.py QVTOOL QVEMU OUT.json [SILENT_PORTS]"""
import json
import os
import pty
import statistics
import subprocess
import sys
import tempfile
import time

qvtool, qvemu, out = sys.argv[1:4]
silent = int(sys.argv[4]) if len(sys.argv) > 4 else 6
ROUNDS = 3


def timed(command):
    times = []
    for _ in range(ROUNDS):
        start = time.monotonic()
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        times.append((time.monotonic() - start) * 1e3)
    return statistics.median(times)


with tempfile.TemporaryDirectory() as driver_dir:
    os.environ["QVLIB_DRIVER_DIR"] = driver_dir
    emulator = subprocess.Popen([qvemu], stdout=subprocess.PIPE, text=True)
    paths = {}
    for line in emulator.stdout:
        if line.startswith("control: "):
            break
        label, _, rest = line.partition(": open ")
        paths[label] = rest.split()[0]
    # The masters are kept open and never read: each slave is a port where nothing answers.
    terminals = [pty.openpty() for _ in range(silent)]
    try:
        figures = {
            "silent_ports": silent,
            "list_qv7200": timed([qvtool, "list", "--family", "qv7200"]),
            "list_qv8800": timed([qvtool, "list", "--family", "qv8800"]),
            "list_both": timed([qvtool, "list"]),
            "info_serial_path": timed([qvtool, "info", paths["QV7200 on serial"]]),
            "info_usb_path": timed([qvtool, "info", paths["QV7200 on USB"]]),
        }
    finally:
        emulator.terminate()
        emulator.wait()
        for master, slave in terminals:
            os.close(master)
            os.close(slave)
with open(out, "w") as f:
    json.dump(figures, f)
