# SPDX-License-Identifier: MIT
"""Prints the qvtool commands of the docs' shell examples, one a line, as
FILE:LINE<TAB>EXPECT<TAB>COMMAND, where EXPECT is "ok" or "fails" (the example shows qvtool's
error). A shell example is a fenced block without a language or marked sh, bash, shell or
console: in a block with "$ " prompts the prompted lines are the commands and the lines after
them what they print; in one without, every line is a command. Only commands that run qvtool
are printed; comments are cut."""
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
                block = {"shell": fence.group(1) in SHELL_BLOCKS, "lines": []}
            else:
                if block["shell"]:
                    yield from commands(block["lines"])
                block = None
            continue
        if block is not None:
            block["lines"].append((number, line))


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


for path in sys.argv[1:]:
    for number, expect, command in examples(path):
        print(f"{path}:{number}\t{expect}\t{command}")
