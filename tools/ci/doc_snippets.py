#!/usr/bin/env python3
"""Takes the marked code blocks out of the documents, for CI to build and run
them as they stand.

A fenced block whose line before it (blank lines aside) is
    <!-- ci: GROUP/FILE -->
is written to OUT/GROUP/FILE. A block marked
    <!-- ci: skip: REASON -->
is left out, for a reason said there. Every other fenced block of the
documents named is an error, so a document cannot gain a block that CI
does not build.

    doc_snippets.py OUT DOC... [--subst FROM=TO]... [--expect GROUP/FILE]...

--subst replaces FROM with TO in every block written (the install prefix the
documents use stands for the one CI installed to). --expect names a block
that must be there. Prints one line per block written.
"""
import argparse
import pathlib
import re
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out")
    ap.add_argument("docs", nargs="+")
    ap.add_argument("--subst", action="append", default=[], metavar="FROM=TO")
    ap.add_argument("--expect", action="append", default=[], metavar="GROUP/FILE")
    args = ap.parse_args()
    substs = []
    for s in args.subst:
        if "=" not in s:
            raise SystemExit(f"--subst {s}: FROM=TO")
        substs.append(tuple(s.split("=", 1)))

    out = pathlib.Path(args.out)
    errors = []
    written = {}
    for doc in args.docs:
        path = pathlib.Path(doc)
        for line, mark, text in blocks(path):
            where = f"{doc}:{line}"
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
