#!/usr/bin/env python3
"""Takes the marked code blocks out of the documents, for CI to build and run
them as they stand.

A fenced block whose line before it (blank lines aside) is
    <!-- ci: GROUP/FILE -->
is written to OUT/GROUP/FILE. A block marked
    <!-- ci: skip: REASON -->
is left out, for a reason said there. A block marked
    <!-- ci: output: WHERE -->
shows what programs print: its lines that start with "$ " are commands,
the lines after each one what the command writes (standard output, then
standard error, as a terminal shows a program that prints its summary
last); a line "..." stands for any number of lines. Every other fenced
block of the documents named is an error, so a document cannot gain a block
that CI does not build or check.

    doc_snippets.py OUT DOC... [--subst FROM=TO]... [--expect GROUP/FILE]...
    doc_snippets.py --check-output --at WHERE=DIR... DOC... [--subst FROM=TO]...

--subst replaces FROM with TO in every block written or command run (the
install prefix the documents use stands for the one CI installed to).
--expect names a block that must be there. Prints one line per block
written.

--check-output runs the commands of every output block (with bash, in the
folder DIR that --at gives for the block's WHERE, every WHERE the documents
name needing one) and fails, showing both in full, where what they print
differs from the block. A scenario file (.scn) among the documents is held
to its comment: lines "#   $ COMMAND" and the "#   " lines after them are
an output block run at the WHERE "scenarios".
"""
import argparse
import pathlib
import re
import subprocess
import sys

MARK = re.compile(r"^<!--\s*ci:\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)")
NAME = re.compile(r"^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$")


def blocks(path):
    """(line number, mark or None, text) for each fenced block of a file."""
    lines = path.read_text(encoding="utf-8").splitlines()
    mark = None
    i = 0
    while i < len(lines):
        line = lines[i]
        m = MARK.match(line)
        if m:
            mark = (i + 1, m.group(1))
            i += 1
            continue
        f = FENCE.match(line)
        if f:
            start = i + 1
            fence = f.group(1)
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith(fence):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise SystemExit(f"{path}:{start}: a code block that is never closed")
            yield start, mark[1] if mark else None, "\n".join(body) + "\n"
            mark = None
        elif line.strip() and mark:
            raise SystemExit(f"{path}:{mark[0]}: the mark 'ci: {mark[1]}' is not followed by a code block")
        i += 1
    if mark:
        raise SystemExit(f"{path}:{mark[0]}: the mark 'ci: {mark[1]}' is not followed by a code block")


SCENARIO_OUTPUT = re.compile(r"^#   (.*)$")
OUTPUT = re.compile(r"^output:\s*(\S+)$")


def scenario_blocks(path):
    """(line number, mark, text) for the output block of a scenario's
    comment: from "#   $ ..." to the last "#   " line after it."""
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        m = SCENARIO_OUTPUT.match(lines[i])
        if m and m.group(1).startswith("$ "):
            start, body = i + 1, []
            while i < len(lines) and SCENARIO_OUTPUT.match(lines[i]):
                body.append(SCENARIO_OUTPUT.match(lines[i]).group(1))
                i += 1
            yield start, "output: scenarios", "\n".join(body) + "\n"
        else:
            i += 1


def matches(expected, actual):
    """Whether the lines `actual` are the lines `expected`, where a line
    "..." of `expected` stands for any number of lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and actual[0] == expected[0] and matches(expected[1:], actual[1:])


def check_output(where, text, folder, substs):
    """None when the block's commands print what it shows, else why not."""
    commands = []  # (command, expected lines)
    for line in text.splitlines():
        if line.startswith("$ "):
            commands.append((line[2:], []))
        elif not commands:
            return f"{where}: an output block must start with a '$ ' command"
        else:
            commands[-1][1].append(line)
    for command, expected in commands:
        run = command
        for a, b in substs:
            run = run.replace(a, b)
        p = subprocess.run(["bash", "-c", run], cwd=folder, capture_output=True, text=True, timeout=120)
        actual = (p.stdout + p.stderr).splitlines()
        if not matches(expected, actual):
            return (f"{where}: '$ {command}' (in {folder}, status {p.returncode}) printed what the "
                    "block does not show\n--- the block\n" + "\n".join(expected) +
                    "\n--- printed\n" + "\n".join(actual))
    return None


def check_outputs(args, substs):
    folders = {}
    for a in args.at:
        if "=" not in a:
            raise SystemExit(f"--at {a}: WHERE=DIR")
        name, folder = a.split("=", 1)
        folders[name] = folder
    errors, checked = [], 0
    for doc in args.docs:
        path = pathlib.Path(doc)
        found = scenario_blocks(path) if path.suffix == ".scn" else blocks(path)
        for line, mark, text in found:
            where = f"{doc}:{line}"
            m = OUTPUT.match(mark or "")
            if not m:
                continue
            if m.group(1) not in folders:
                errors.append(f"{where}: no --at {m.group(1)}=DIR says where to run this block")
                continue
            why = check_output(where, text, folders[m.group(1)], substs)
            if why:
                errors.append(why)
            else:
                checked += 1
                print(f"output of {where} as shown")
    for e in errors:
        print(f"doc_snippets: {e}", file=sys.stderr)
    if not errors and checked == 0:
        print("doc_snippets: no output block in the documents named", file=sys.stderr)
        return 1
    return 1 if errors else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", nargs="?")
    ap.add_argument("docs", nargs="*")
    ap.add_argument("--subst", action="append", default=[], metavar="FROM=TO")
    ap.add_argument("--expect", action="append", default=[], metavar="GROUP/FILE")
    ap.add_argument("--check-output", action="store_true")
    ap.add_argument("--at", action="append", default=[], metavar="WHERE=DIR")
    args = ap.parse_args()
    substs = []
    for s in args.subst:
        if "=" not in s:
            raise SystemExit(f"--subst {s}: FROM=TO")
        substs.append(tuple(s.split("=", 1)))
    if args.check_output:
        args.docs = ([args.out] if args.out else []) + args.docs
        return check_outputs(args, substs)
    if not args.out or not args.docs:
        ap.error("OUT and at least one DOC")

    out = pathlib.Path(args.out)
    errors = []
    written = {}
    for doc in args.docs:
        path = pathlib.Path(doc)
        for line, mark, text in blocks(path):
            where = f"{doc}:{line}"
            if mark and OUTPUT.match(mark):
                continue
            if mark is None:
                errors.append(f"{where}: a code block with no 'ci:' mark (name it GROUP/FILE for CI "
                              "to build it, or 'skip: REASON')")
                continue
            if mark.startswith("skip:"):
                if not mark[5:].strip():
                    errors.append(f"{where}: 'ci: skip:' needs a reason")
                continue
            if not NAME.match(mark):
                errors.append(f"{where}: 'ci: {mark}' is neither GROUP/FILE nor 'skip: REASON'")
                continue
            if mark in written:
                errors.append(f"{where}: {mark} is named again (first at {written[mark]})")
                continue
            for a, b in substs:
                text = text.replace(a, b)
            target = out / mark
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
            written[mark] = where
            print(f"{mark}  from {where}")
    for name in args.expect:
        if name not in written:
            errors.append(f"no document has the block {name}")
    if errors:
        for e in errors:
            print(f"doc_snippets: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
