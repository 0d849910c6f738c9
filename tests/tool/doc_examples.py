# SPDX-License-Identifier: MIT
"""Prints the qvtool commands of the docs' shell examples, one a line, as
FILE:LINE<TAB>EXPECT<TAB>COMMAND, where EXPECT is "ok" or "fails" (the example shows qvtool's
error). A shell example is a fenced block without a language or marked sh, bash, shell or
console: in a block with "$ " prompts the prompted lines are the commands and the lines after
them what they print; in one without, every line is a command. Only commands that run qvtool
are printed; comments are cut. A block marked apdu is an APDU script: written to the directory
given first, it is printed as the command that pipes it to qvtool apdu, EXPECT "script"."""
import os
import re
import sys

SHELL_BLOCKS = {"", "sh", "bash", "shell", "console"}
RUNS_QVTOOL = re.compile(r"(^|\$\(|&& |; )([A-Z_]+=\S+ )*qvtool( |$)")


def examples(path):
    with open(path, encoding="utf-8") as text:
        lines = text.read().split("\n")
    block = None
    for number, line in enumerate(lines, 1):
        fence = re.match(r"^```(\w*)", line)
        if fence:
            if block is None:
                block = {"kind": fence.group(1), "lines": [], "start": number}
            else:
                if block["kind"] in SHELL_BLOCKS:
                    yield from commands(block["lines"])
                elif block["kind"] == "apdu":
                    yield script(path, block)
                block = None
            continue
        if block is not None:
            block["lines"].append((number, line))


def script(path, block):
    name = os.path.join(SCRIPTS, f"{os.path.basename(path)}-{block['start']}.apdu")
    with open(name, "w", encoding="utf-8") as out:
        out.write("".join(line + "\n" for _, line in block["lines"]))
    return block["start"], "script", f"qvtool apdu -r qv7200-0 < '{name}'"


def commands(lines):
    prompted = any(line.startswith("$ ") for _, line in lines)
    for index, (number, line) in enumerate(lines):
        if prompted and not line.startswith("$ "):
            continue
        command = re.sub(r"\s+#.*$", "", line[2:] if prompted else line).strip()
        if not RUNS_QVTOOL.search(command):
            continue
        shown = lines[index + 1][1] if prompted and index + 1 < len(lines) else ""
        fails = shown.startswith("qvtool: ") and " failed" in shown
        yield number, "fails" if fails else "ok", command


SCRIPTS = sys.argv[1]
for path in sys.argv[2:]:
    for number, expect, command in examples(path):
        print(f"{path}:{number}\t{expect}\t{command}")
