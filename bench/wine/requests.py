#!/usr/bin/env python3
"""Wineserver requests per delivery, from a server trace (wineserver -d1) of
a korvan-bench-wine.exe --mark run and that run's "mark" lines:

    mark,<label>,<deliveries>,<thread ids in hex>

Each measured run lies between the add_atom requests of "<label>:begin" and
"<label>:end"; the requests in between from the program's own threads are
counted (the other processes of the prefix are left out), less the
delete_atom of the opening marker. Prints CSV:

    system,n,period_ms,deliveries,requests,requests_per_delivery,top

where top names the most frequent requests with their count per delivery.

    requests.py TRACE MARKS
"""
import collections
import csv
import re
import sys

REQUEST = re.compile(r"^([0-9a-f]{4,8}): (\w+)\( ")
MARKER = re.compile(r'add_atom\( name=L"(kb:[^"]*):(begin|end)" \)')


def main(trace_path, marks_path):
    runs = {}
    for line in open(marks_path, encoding="utf-8", errors="replace"):
        parts = line.rstrip("\n").split(",")
        if len(parts) == 4 and parts[0] == "mark":
            runs[parts[1]] = (int(parts[2]), set(parts[3].split()))
    counts = {label: collections.Counter() for label in runs}
    open_label = None
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            m = REQUEST.match(line)
            if not m:
                continue
            marker = MARKER.search(line)
            if marker:
                label, which = marker.groups()
                open_label = label if which == "begin" and label in runs else None
                continue
            if open_label and m.group(1) in runs[open_label][1]:
                counts[open_label][m.group(2)] += 1
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(["system", "n", "period_ms", "deliveries", "requests",
                  "requests_per_delivery", "top"])
    for label, (delivered, _) in runs.items():
        _, system, n, period, _round = label.split(":")
        c = counts[label]
        if c["delete_atom"]:
            c["delete_atom"] -= 1  # the opening marker's own
        total = sum(c.values())
        per = total / delivered if delivered else 0.0
        top = " ".join(f"{name}:{k / delivered:.2f}" for name, k in c.most_common(4)
                       if delivered)
        out.writerow([system, n, period, delivered, total, f"{per:.2f}", top])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: requests.py TRACE MARKS")
    main(sys.argv[1], sys.argv[2])
