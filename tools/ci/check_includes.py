#!/usr/bin/env python3
"""Checks that every #include "..." of the project's sources points down.

The layers, from the top: the drivers (tools, tests, bench, examples), then
the scheduler and the module shell, then the platform interface
(platform/platform.h), then the hosts and the local heap. LAYERS says, for
each folder, which paths its files may include; the first prefix that
matches a file's path is its rule. Angle-bracket includes (the system's and
other libraries' headers) are not looked at.

Within the emulated host (platform/emu/), the units stand in layers too:
EMU_UNITS names them from the bottom, with their files and what each holds,
and a unit's files include only its own and those of the units below it.

docs/architecture.md shows both tables; this script writes them there
(between the marks TABLES_BEGIN and TABLES_END) and the check fails when the
document's differ from what it would write.

    python3 tools/ci/check_includes.py [ROOT]
    python3 tools/ci/check_includes.py --write-docs [ROOT]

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

# (folder or file, what it may include, why), most specific first.
LAYERS = [
    ("scheduler/include/korvan/client.h", ["scheduler/include/korvan/korvan.h", "korvan/host.h"],
     "it binds through the emulated host's loader"),
    ("scheduler/", ["scheduler/", "korvan/korvan.h"] + PLATFORM, "the library, on the platform interface"),
    ("module/import/", ["module/import/"] + DRIVER,
     "as drivers: the emulated host's import library runs in the client program"),
    ("module/win/", ["module/", "scheduler/", "korvan/korvan.h", "platform/win/win_host.h"] + PLATFORM,
     "as `module/`, and the owner-thread services the gate calls"),
    ("module/", ["module/", "scheduler/", "korvan/korvan.h"] + PLATFORM, "the module shell, on the library"),
    ("platform/platform.h", [], "the one interface includes nothing of the project"),
    ("platform/emu/", ["platform/emu/"] + HOST_SHARED + PLATFORM,
     "its own units as they stand in layers (below), and what the hosts share"),
    ("platform/win/", ["platform/win/"] + HOST_SHARED + PLATFORM, "its own units and what the hosts share"),
    ("platform/", HOST_SHARED + PLATFORM, "what the hosts share"),
    ("tests/host/", ["tests/host/", "platform/"] + DRIVER, "the host's own tests look inside it"),
    ("tests/windows/", ["tests/windows/", "platform/win/"] + DRIVER, "the Windows host's own tests"),
    ("tests/", ["tests/"] + DRIVER, "drivers"),
    ("tools/", ["tools/"] + DRIVER, "drivers"),
    ("bench/", ["bench/"] + DRIVER, "drivers"),
    ("examples/", ["examples/"] + DRIVER, "drivers"),
]

# The emulated host's units, from the bottom: (unit, its files in
# platform/emu/, what it holds). A unit's files may include its own and
# those of the units before it.
EMU_UNITS = [
    ("host", ["host.h"], "the drivers' API (virtual time, windows, faults, heap audit and peek, loader)"),
    ("module_table", ["module_table.h"], "the entry table a module exports, the module format"),
    ("thread_guard", ["thread_guard.h", "thread_guard.cpp"],
     "the host's thread and the one thread check (CheckThread), the epoch (NewEpoch), RunCount"),
    ("timer_table", ["timer_table.h"], "the live timers: reused slots, oldest first, identifier to slot"),
    ("burst_list", ["burst_list.h"], "the host's list for the burst tracker, and the tracker's type"),
    ("host_state", ["host_state.h", "host_state.cpp"],
     "the run's state, from Reset() to Reset(), and the one setter of its last error"),
    ("clock", ["clock.h", "clock.cpp"], "the clock, virtual or real, and the tick grid"),
    ("segments", ["segments.h", "segments.cpp"],
     "data segments, the local heap in each and the heap services on them; AuditHeap, PeekBlock"),
    ("heap_store", ["heap_store.cpp"], "the retail heap's store; its header is the hosts' "
     "`platform/heap_store.h`"),
    ("timers", ["timers.h", "timers.cpp"],
     "SetTimer, KillTimer and the due time of an arm; KillTimersIn; Timers()"),
    ("messages", ["messages.h", "messages.cpp"],
     "windows by handle, the posted queue, PostMessage and SendMessage, procedure calls"),
    ("run_control", ["run_control.h", "run_control.cpp"],
     "Reset() and the options, Halt (the first reason stays), Stop(), LastError(), the spy"),
    ("loop", ["loop.cpp"], "the message loop: what is due and in which order, the timer callbacks it "
     "begins and ends in the burst tracker, nested loops; no unit calls it, its header is host.h's"),
    ("loader", ["loader.cpp"], "modules by name: map, check, load and unload, exports by name or "
     "ordinal; no unit calls it, its header is host.h's"),
    ("instance", ["instance.cpp"], "linked into each module, not the host: the module's heap services "
     "(platform.h's) on its own data segment"),
]
EMU = "platform/emu/"

DOC = "docs/architecture.md"
TABLES_BEGIN = "<!-- TABLES_BEGIN: written by tools/ci/check_includes.py --write-docs -->"
TABLES_END = "<!-- TABLES_END -->"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def rule_for(path):
    for prefix, allowed, _ in LAYERS:
        if path == prefix or path.startswith(prefix):
            return prefix, allowed
    return None, None


def emu_rank(path):
    """The index of the emulated host's unit that holds path, or None."""
    name = path[len(EMU):]
    for rank, (_, names, _) in enumerate(EMU_UNITS):
        if name in names:
            return rank
    return None


def code(items):
    return ", ".join(f"`{item}`" for item in dict.fromkeys(items)) or "nothing of the project"


def tables():
    """The document's tables, as this script holds them."""
    out = ["| folder | may include | why |", "|---|---|---|"]
    for prefix, allowed, why in LAYERS:
        out.append(f"| `{prefix}` | {code(allowed)} | {why} |")
    out += ["", "The emulated host's units, from the bottom up: a unit's files include only its "
            "own and those of the units listed before it.", "",
            "| unit | files (`platform/emu/`) | holds |", "|---|---|---|"]
    for unit, names, holds in EMU_UNITS:
        out.append(f"| {unit} | {code(names)} | {holds} |")
    return "\n".join(out) + "\n"


def docs_tables(root, write):
    """Faults of the document's tables, or none; with write, writes them."""
    path = root / DOC
    text = path.read_text(encoding="utf-8")
    begin, end = text.find(TABLES_BEGIN), text.find(TABLES_END)
    if begin < 0 or end < begin:
        return [f"{DOC}: no {TABLES_BEGIN} ... {TABLES_END} for the tables of includes"]
    begin += len(TABLES_BEGIN) + 1
    want = "\n" + tables() + "\n"
    if text[begin:end] == want:
        return []
    if write:
        path.write_text(text[:begin] + want + text[end:], encoding="utf-8")
        print(f"{DOC}: tables written")
        return []
    return [f"{DOC}: its tables of includes differ from tools/ci/check_includes.py's; "
            f"run python3 tools/ci/check_includes.py --write-docs"]


def main():
    args = sys.argv[1:]
    write = "--write-docs" in args
    args = [a for a in args if a != "--write-docs"]
    root = pathlib.Path(args[0] if args else ".").resolve()
    files = subprocess.run(
        ["git", "-C", str(root), "ls-files", "*.c", "*.cpp", "*.h"],
        check=True, capture_output=True, text=True).stdout.split()
    faults = docs_tables(root, write)
    checked = 0
    for name in files:
        prefix, allowed = rule_for(name)
        if prefix is None:
            faults.append(f"{name}: no layer of the house holds this file; add it to LAYERS")
            continue
        rank = None
        if name.startswith(EMU):
            rank = emu_rank(name)
            if rank is None:
                faults.append(f"{name}: no unit of the emulated host holds this file; add it to EMU_UNITS")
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
            elif rank is not None and target.startswith(EMU):
                below = emu_rank(target)
                if below is None or below > rank:
                    faults.append(f"{name}:{number}: includes \"{m.group(1)}\", a unit above "
                                  f"{EMU_UNITS[rank][0]} (EMU_UNITS)")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} faults: includes that point the wrong way, or tables that differ")
        return 1
    print(f"includes: {checked} checked in {len(files)} files, all point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
