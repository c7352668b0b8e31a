#!/usr/bin/env python3
"""Checks that every #include "..." of the project's sources points down.

The layers, from the top: the drivers (tools, tests, bench, examples), then
the scheduler and the module shell, then the platform interface
(platform/platform.h), then the hosts and the local heap. LAYERS says, for
each folder, which paths its files may include; the first prefix that
matches a file's path is its rule. Angle-bracket includes (the system's and
other libraries' headers) are not looked at.

    python3 tools/ci/check_includes.py [ROOT]

Prints each include that breaks a rule with file:line and exits 1, or says
how many were checked.
"""
import pathlib
import re
import subprocess
import sys

PLATFORM = ["platform/platform.h"]
# The public headers, as clients and the installed package name them
# (scheduler/include/korvan/); korvan/host.h is the emulated host's API.
PUBLIC = ["korvan/korvan.h", "korvan/client.h"]
EMU_API = ["platform/emu/host.h", "platform/emu/module_table.h", "korvan/host.h"]
LIBRARY = ["scheduler/", "module/", "korvan/korvan.h"] + PLATFORM
DRIVER = LIBRARY + PUBLIC + EMU_API
# What the hosts share: the local heap, its audit, its store, the hex format of their reports
# and the burst rule.
HOST_SHARED = ["platform/heap.h", "platform/heap_audit.h", "platform/heap_store.h", "platform/hex.h",
               "platform/burst.h"]

# (folder or file, what it may include), most specific first.
LAYERS = [
    # The client's binding helper loads the module through the host's loader.
    ("scheduler/include/korvan/client.h", ["scheduler/include/korvan/korvan.h", "korvan/host.h"]),
    ("scheduler/", ["scheduler/", "korvan/korvan.h"] + PLATFORM),
    # The import library runs in the client program, as a driver does.
    ("module/import/", ["module/import/"] + DRIVER),
    ("module/win/", ["module/", "scheduler/", "korvan/korvan.h", "platform/win/win_host.h"] + PLATFORM),
    ("module/", ["module/", "scheduler/", "korvan/korvan.h"] + PLATFORM),
    ("platform/platform.h", []),
    ("platform/emu/", ["platform/emu/"] + HOST_SHARED + PLATFORM),
    ("platform/win/", ["platform/win/"] + HOST_SHARED + PLATFORM),
    ("platform/", HOST_SHARED + PLATFORM),
    # The host's own tests look inside it.
    ("tests/host/", ["tests/host/", "platform/"] + DRIVER),
    ("tests/windows/", ["tests/windows/", "platform/win/"] + DRIVER),
    ("tests/", ["tests/"] + DRIVER),
    ("tools/", ["tools/"] + DRIVER),
    ("bench/", ["bench/"] + DRIVER),
    ("examples/", ["examples/"] + DRIVER),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def rule_for(path):
    for prefix, allowed in LAYERS:
        if path == prefix or path.startswith(prefix):
            return prefix, allowed
    return None, None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    files = subprocess.run(
        ["git", "-C", str(root), "ls-files", "*.c", "*.cpp", "*.h"],
        check=True, capture_output=True, text=True).stdout.split()
    faults = []
    checked = 0
    for name in files:
        prefix, allowed = rule_for(name)
        if prefix is None:
            faults.append(f"{name}: no layer of the house holds this file; add it to LAYERS")
            continue
        lines = (root / name).read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            # A path relative to the including file's folder, as the
            # compiler finds it first.
            beside = (pathlib.PurePosixPath(name).parent / target).as_posix()
            if (root / beside).exists() and not (root / target).exists():
                target = beside
            checked += 1
            if not any(target == a or target.startswith(a) for a in allowed):
                faults.append(f"{name}:{number}: includes \"{m.group(1)}\", which {prefix} "
                              f"may not include (it may include: {', '.join(allowed) or 'nothing'})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} includes point the wrong way")
        return 1
    print(f"includes: {checked} checked in {len(files)} files, all point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
