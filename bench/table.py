# SPDX-License-Identifier: MIT
"""Prints the table of bench/run from the benchmarks' JSON output."""
import json
import os
import sys

out, pty_calls, socket_calls, note = sys.argv[1:5]


def load(name):
    with open(os.path.join(out, name + ".json")) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"]}


def us(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale


transact = load("transact_bench")
floor = load("link_floor_bench")
reader = load("reader_bench")
rows = []


def row(figure, measured, target, floor_text, met):
    rows.append((figure, measured, target, floor_text, "yes" if met else "NO"))


for usb, transport in ((0, "pty"), (1, "socket")):
    for size in (0, 4, 64, 255, 256):
        b = transact[f"BM_Transact/usb:{usb}/bytes:{size}"]
        allocs = b["allocs_per_exchange"]
        row(f"Transact in memory, {transport}, {size} B each way",
            f"{b['real_time']:.0f} ns, {allocs:g} allocs", "0 allocs", "-", allocs == 0)

for usb, transport in ((0, "pty"), (1, "driver socket")):
    b = floor[f"BM_LibraryVsRaw/usb:{usb}/iterations:1/real_time"]
    row(f"library vs raw client, echo peer, {transport}",
        f"{b['measured_us']:.1f} us, ratio {b['ratio']:.2f}; client cpu "
        f"{b['measured_client_cpu_us']:.1f} us", ">= 0.95",
        f"raw {b['floor_us']:.1f} us; cpu {b['floor_client_cpu_us']:.1f} us", b["ratio"] >= 0.95)
for usb, transport in ((0, "pty"), (1, "driver socket")):
    b = floor[f"BM_EmulatorVsEcho/usb:{usb}/iterations:1/real_time"]
    row(f"raw client: qvemu vs echo peer, {transport}",
        f"{b['measured_us']:.1f} us, ratio {b['ratio']:.2f}; peer cpu "
        f"{b['measured_peer_cpu_us']:.1f} us, {b['measured_allocs']:.1f} allocs", ">= 0.90",
        f"echo {b['floor_us']:.1f} us; cpu {b['floor_peer_cpu_us']:.1f} us", b["ratio"] >= 0.90)


def calls_row(transport, measured, most):
    met = measured != "-" and float(measured) <= most
    row(f"system calls per exchange, {transport}", measured, f"<= {most}", "raw: 2", met)


calls_row("pty", pty_calls, 5)
calls_row("driver socket", socket_calls, 4)

for usb, transport in ((0, "pty"), (1, "driver socket")):
    b = reader[f"BM_ReaderInfoRoundTrip/usb:{usb}"]
    row(f"GetReaderInfo, library -> qvemu, {transport}", f"{us(b):.1f} us", "-", "-", True)
spacing = us(reader["BM_SpacingSleep/real_time"]) / 1e3
for usb, transport in ((0, "pty"), (1, "driver socket")):
    for size in (4, 300):
        b = reader[f"BM_ApduRoundTrip/usb:{usb}/bytes:{size}"]
        row(f"APDU {size} B, {transport}", f"{us(b) / 1e3:.2f} ms", "-",
            f"5 ms spacing: a 5 ms sleep takes {spacing:.2f} ms", True)


# A throttled exchange beside its wire time, and beside wire time plus the same exchange on an
# unthrottled line (the pseudo-terminal and the wake-ups, which a line at any speed also pays).
# Every exchange of 17 bytes or more keeps within 2 % of its wire time, the 4-byte one within 5 %;
# the raw exchanges are judged by their median exchange, the mean beside it.
def throttled_row(figure, b, line, most=1.02):
    measured = b.get("median_us", us(b))
    ratio = measured / b["wire_us"]
    mean = f" (mean {us(b) / b['wire_us']:.3f})" if "median_us" in b else ""
    row(figure, f"{measured:.0f} us = {ratio:.3f} x wire{mean}, "
        f"{measured / (b['wire_us'] + line):.3f} x (wire + line)", f"<= {most:.2f} x wire",
        f"wire {b['wire_us']:.0f} us + line {line:.0f} us", ratio <= most)


for size in (4, 17, 64, 128, 256):
    b = reader[f"BM_ThrottledExchange/bytes:{size}/real_time"]
    throttled_row(f"57600 baud, raw exchange of {size} B ({size - 2} out, 2 back)", b,
                  b["line_us"], 1.05 if size < 17 else 1.02)


# The pseudo-terminal's own crossing, one byte one way, with no emulator: back to back and after
# the pauses of a short exchange, taken by a blocking read() (as a client) or by the emulator's
# event loop (as qvemu takes a request).
def crossing(replies, pause, loop):
    return reader[f"BM_PtyCrossing/replies:{replies}/pause_us:{pause}/loop:{loop}"
                  "/iterations:1/real_time"]


for replies, direction in ((0, "requests"), (1, "replies")):
    for loop, taker in ((0, "read()"), (1, "event loop")):
        medians = " / ".join(f"{crossing(replies, p, loop)['median_us']:.0f}"
                             for p in (0, 174, 520))
        fastest = min(crossing(replies, p, loop)["fastest_us"] for p in (0, 174, 520))
        row(f"pty crossing alone, {direction}, taken by {taker}",
            f"median {medians} us (back to back / after 174 / 520 us)", "-",
            f"fastest {fastest:.0f} us", True)
for ahead in (174, 520, 2000):
    b = reader[f"BM_LoopTimerLateness/ahead_us:{ahead}/iterations:1/real_time"]
    row(f"event loop: a timer set {ahead} us ahead runs late by",
        f"median {b['median_us']:.1f} us, latest {b['latest_us']:.0f} us", "-", "-", True)
b = reader["BM_ThrottledRawReaderInfo/real_time"]
throttled_row("57600 baud, raw exchange of 17 B (2 out, 15 back)", b, b["line_us"])
throttled_row("57600 baud, GetReaderInfo (17 B)", reader["BM_ThrottledReaderInfo/real_time"],
              us(reader["BM_ReaderInfoRoundTrip/usb:0"]))
# NDEF reads of a 22-byte message beside the wire time of the frames they take: a read costs its
# frames and little more (a Type 4 tag's APDUs also wait the library's 5 ms spacing each).
for kind, name, most in (("type5", "Type 5", 1.10), ("type4", "Type 4", None),
                         ("mifare", "Mifare Classic", 1.10)):
    b = reader[f"BM_ThrottledNdefRead/{kind}/real_time"]
    ratio = us(b) / b["wire_us"]
    row(f"57600 baud, NDEF read, {name} ({b['wire_bytes']:.0f} B of frames)",
        f"{us(b) / 1e3:.1f} ms = {ratio:.2f} x wire",
        f"<= {most:.2f} x wire" if most else "-",
        f"wire {b['wire_us'] / 1e3:.1f} ms" + ("" if most else " + 5 ms spacing an APDU"),
        ratio <= most if most else True)
for usb, transport in ((0, "pty"), (1, "driver socket")):
    b = reader[f"BM_ScanStopLatency/usb:{usb}/iterations:50"]
    row(f"scan stop latency, {transport}", f"{us(b) / 1e3:.2f} ms", "< 10 ms", "-",
        us(b) < 10e3)
for usb, transport in ((0, "pty"), (1, "driver socket")):
    for disconnect, call in ((0, "GetReaderInfo"), (1, "DisconnectCard")):
        b = reader[f"BM_TurnBehindApduLoop/usb:{usb}/disconnect:{disconnect}/iterations:30"]
        row(f"{call} behind a thread looping APDUs, {transport}", f"{us(b) / 1e3:.2f} ms",
            "about one APDU", "-", True)
for usb, transport in ((0, "pty"), (1, "driver socket")):
    b = reader[f"BM_OpenClose/usb:{usb}"]
    row(f"open and close, {transport}", f"{us(b) / 1e3:.3f} ms", "-", "-", True)
# An inventory whose reply is cut (26 tags and more) reads the cut reply's rest off the line, so
# the next listing starts at once: every field size lists in well under the second a drain takes.
for usb, transport in ((0, "pty"), (1, "driver socket")):
    for tags in (10, 25, 26, 60):
        b = reader[f"BM_Iso15693Inventory/usb:{usb}/tags:{tags}/real_time"]
        row(f"ISO 15693 inventory of {tags} tags, {transport}", f"{us(b):.1f} us", "< 1 ms",
            "-", us(b) < 1e3)
# N threads, each looping GetReaderInfo on a reader of its own, beside one thread on one reader:
# N readers' throughput over N times one reader's.
for usb, transport in ((1, "driver socket"), (0, "pty")):
    for readers in (1, 4, 8):
        b = reader[f"BM_ParallelReaders/usb:{usb}/readers:{readers}/iterations:1/real_time"]
        row(f"{readers} reader{'s' if readers > 1 else ''} driven in parallel, {transport}",
            f"scaling {b['scaling']:.2f} ({b['together_us']:.0f} us an exchange, "
            f"{b['alone_us']:.0f} us alone)", ">= 0.90", "-", b["scaling"] >= 0.90)
b = reader["BM_ListReaders/iterations:5"]
row("ListReaders, emulated readers present", f"{us(b) / 1e3:.1f} ms", "-",
    "300 ms per serial port without a reader", True)

# qvtool with silent serial ports: a listing costs one probe time-out however many ports
# there are, so one family's listing is one time-out, and a PATH needs no listing at all.
with open(os.path.join(out, "listing.json")) as f:
    listing = json.load(f)
ports = listing["silent_ports"]
for family in ("qv7200", "qv8800"):
    ms = listing[f"list_{family}"]
    row(f"qvtool list --family {family}, {ports} silent ptys", f"{ms:.0f} ms",
        "<= 1.1 x one listing", "one listing: 300 ms probe time-out", ms <= 330)
row(f"qvtool list, both families, {ports} silent ptys", f"{listing['list_both']:.0f} ms", "-",
    "two listings: 600 ms", True)
for transport in ("serial", "usb"):
    ms = listing[f"info_{transport}_path"]
    row(f"qvtool info PATH ({transport}), {ports} silent ptys", f"{ms:.1f} ms", "< 50 ms",
        "no listing", ms < 50)

widths = [max(len(r[i]) for r in rows + [("figure", "measured", "target", "floor", "met")])
          for i in range(5)]
header = ("figure", "measured", "target", "floor", "met")
for r in [header, tuple("-" * w for w in widths)] + rows:
    print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
if note:
    print(f"\nNote: {note}")
