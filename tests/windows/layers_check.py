#!/usr/bin/env python3
"""Checks that the Windows host's units stand in layers: a unit includes only
units below it.

The order is the source list of korvan_winhost in platform/win/CMakeLists.txt,
from the bottom up; a unit is <name>.cpp with its header <name>.h. A unit
that is a header alone (heap_list.h, handover_record.h) stands below every
unit with a source, and includes no unit that has one.

    python3 tests/windows/layers_check.py ROOT

Prints each include that points up or sideways with file:line and exits 1.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
host = root / "platform" / "win"
cmake = (host / "CMakeLists.txt").read_text()
listed = re.search(r"add_library\(korvan_winhost STATIC([^)]*)\)", cmake).group(1).split()
order = [name[:-4] for name in listed if name.endswith(".cpp")]
headers_alone = sorted(p.stem for p in host.glob("*.h") if not (host / (p.stem + ".cpp")).exists())
include = re.compile(r'^\s*#\s*include\s+"platform/win/([a-z_]+)\.h"')

faults = []
checked = 0
for path in sorted(list(host.glob("*.cpp")) + list(host.glob("*.h"))):
    unit = path.stem
    if unit not in order and unit not in headers_alone:
        continue  # not a unit of the DLL's services (the heap's store is the heap's)
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = include.match(line)
        if not m:
            continue
        checked += 1
        target = m.group(1)
        if target == unit or target in headers_alone and unit not in headers_alone:
            continue
        if unit in headers_alone:
            ok = target in headers_alone
        else:
            ok = target in order and order.index(target) < order.index(unit)
        if not ok:
            faults.append(f"platform/win/{path.name}:{number}: {unit} includes {target}, "
                          f"which does not stand below it")
for fault in faults:
    print(fault)
if faults:
    sys.exit(1)
print(f"{checked} includes of {len(order)} units and {len(headers_alone)} headers alone: "
      f"every one points down ({' < '.join(headers_alone + order)})")
