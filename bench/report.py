#!/usr/bin/env python3
"""Writes docs/benchmarks.md and its plot from one run's results.

  report.py RESULTS_DIR OUT_MD OUT_SVG

RESULTS_DIR holds what bench/run.sh collected with the retail heap:
count.txt (capacity and memory lines of korvan-bench-count), cg/ (its
callgrind dumps), ops.json (Google Benchmark), lateness.csv, machine.txt,
command.txt and, when the Windows build was there, wine.csv and
wine-cpu.csv; and the same with the checking heap in RESULTS_DIR/checking.
"""
import csv
import json
import math
import os
import re
import sys

SYSTEMS = ["korvan", "libuv", "glib", "multimap", "heap"]
PEERS = ["libuv", "glib"]
LABEL = {"korvan": "KORVAN", "libuv": "libuv", "glib": "GLib", "multimap": "std::multimap",
         "heap": "indexed heap", "timerfd": "timerfd floor"}
STUBS = re.compile(r"^korvan::(LocalAlloc|LocalLock|LocalUnlock|LocalInit|UnlockSegment)\(")


def parse_dump(path):
    """Label, total Ir, and Ir spent in KORVAN's own code (korvan.so less the
    heap stubs linked into it) of one callgrind dump."""
    label, total = None, 0
    names = {"ob": {}, "fn": {}}
    ob = fn = ""
    own = 0
    after_calls = False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("desc: Trigger: Client Request: "):
                label = line[len("desc: Trigger: Client Request: "):].strip()
            elif line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
            elif line.startswith(("ob=", "fn=")):
                key, val = line[:2], line[3:].strip()
                m = re.match(r"\((\d+)\)\s*(.*)", val)
                if m:
                    if m.group(2):
                        names[key][m.group(1)] = m.group(2)
                    val = names[key].get(m.group(1), "")
                if key == "ob":
                    ob = val
                else:
                    fn = val
                after_calls = False
            elif line.startswith(("cob=", "cfn=")):
                m = re.match(r"c(ob|fn)=\((\d+)\)\s*(.*)", line.strip())
                if m and m.group(3):
                    names[m.group(1)][m.group(2)] = m.group(3)
            elif line.startswith("calls="):
                after_calls = True
            elif line[:1] in "0123456789+-*":
                parts = line.split()
                if after_calls:
                    after_calls = False
                    continue
                if len(parts) >= 2 and ob.endswith("korvan.so") and not STUBS.match(fn):
                    own += int(parts[1])
    if label is None:
        return None
    return label, total, own


def load_counts(cgdir):
    counts = {}  # (workload, system, op, periods, n) -> (per op total, per op own)
    if not os.path.isdir(cgdir):
        return counts
    for name in sorted(os.listdir(cgdir)):
        got = parse_dump(os.path.join(cgdir, name))
        if not got:
            continue
        label, total, own = got
        w, system, op, periods, n, ops = label.split(";")
        ops = int(ops)
        if ops:
            counts[(w, system, op, periods, int(n))] = (total / ops, own / ops)
    return counts


def load_ops(path):
    ops = {}  # (op, system, periods, n) -> ns per operation
    clock = None
    if not os.path.exists(path):
        return ops, clock
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        ns = b["real_time"] * scale[b.get("time_unit", "ns")]
        parts = b["name"].split("/")
        if parts[0] == "Clock":
            clock = ns
            continue
        op, system, periods, n = parts[0], parts[1], parts[2], int(parts[3])
        if op == "Delivery":
            ns /= n
        ops[(op, system, periods, n)] = ns
    return ops, clock


def fmt(x, digits=0):
    if x is None:
        return "–"
    if digits == 0:
        return f"{x:,.0f}"
    return f"{x:,.{digits}f}"


def ratio(a, b):
    if a is None or not b:
        return "–"
    return f"{a / b:.2f}"


def best(values, systems):
    vals = [values.get(s) for s in systems if values.get(s) is not None]
    return min(vals) if vals else None


# --- SVG ---------------------------------------------------------------------------

COLOURS = {"korvan": "#c0392b", "korvan-own": "#c0392b", "libuv": "#2471a3", "glib": "#229954",
           "multimap": "#7d3c98", "heap": "#b9770e"}


def svg_panel(x0, y0, w, h, title, series, xs):
    """series: list of (key, label, {n: value}); log-log axes."""
    out = []
    vals = [v for _, _, d in series for v in d.values() if v and v > 0]
    if not vals or not xs:
        return out
    ymin = 10 ** math.floor(math.log10(min(vals)))
    ymax = 10 ** math.ceil(math.log10(max(vals)))
    if ymax <= ymin:
        ymax = ymin * 10
    xmin, xmax = min(xs), max(xs)
    left, right, top, bottom = 60, 24, 30, 40
    pw, ph = w - left - right, h - top - bottom

    def px(n):
        return x0 + left + (math.log10(n) - math.log10(xmin)) / (math.log10(xmax) - math.log10(xmin)) * pw

    def py(v):
        return y0 + top + ph - (math.log10(v) - math.log10(ymin)) / (math.log10(ymax) - math.log10(ymin)) * ph

    out.append(f'<text x="{x0 + w / 2}" y="{y0 + 18}" text-anchor="middle" font-size="14">{title}</text>')
    out.append(f'<rect x="{x0 + left}" y="{y0 + top}" width="{pw}" height="{ph}" fill="none" stroke="#888"/>')
    e = math.log10(ymin)
    while e <= math.log10(ymax) + 1e-9:
        v = 10 ** e
        y = py(v)
        out.append(f'<line x1="{x0 + left}" y1="{y:.1f}" x2="{x0 + left + pw}" y2="{y:.1f}" stroke="#ddd"/>')
        lab = f"{v:,.0f}" if v >= 1 else f"{v:g}"
        out.append(f'<text x="{x0 + left - 4}" y="{y + 4:.1f}" text-anchor="end" font-size="10">{lab}</text>')
        e += 1
    for n in xs:
        x = px(n)
        out.append(f'<line x1="{x:.1f}" y1="{y0 + top}" x2="{x:.1f}" y2="{y0 + top + ph}" stroke="#eee"/>')
        out.append(f'<text x="{x:.1f}" y="{y0 + top + ph + 14}" text-anchor="middle" font-size="10">{n}</text>')
    out.append(f'<text x="{x0 + left + pw / 2}" y="{y0 + h - 8}" text-anchor="middle" font-size="11">'
               f'queue length n</text>')
    out.append(f'<text x="{x0 + 14}" y="{y0 + top + ph / 2}" text-anchor="middle" font-size="11" '
               f'transform="rotate(-90 {x0 + 14} {y0 + top + ph / 2})">instructions</text>')
    for i, (key, label, d) in enumerate(series):
        pts = [(px(n), py(d[n])) for n in xs if d.get(n)]
        if not pts:
            continue
        dash = ' stroke-dasharray="5,3"' if key == "korvan-own" else ""
        path = " ".join(f"{x:.1f},{y:.1f}" for x, y in pts)
        out.append(f'<polyline points="{path}" fill="none" stroke="{COLOURS[key]}" stroke-width="2"{dash}/>')
        for x, y in pts:
            out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="2.5" fill="{COLOURS[key]}"/>')
        ly = y0 + top + 12 + i * 14
        lx = x0 + left + 8
        out.append(f'<line x1="{lx}" y1="{ly - 4}" x2="{lx + 18}" y2="{ly - 4}" stroke="{COLOURS[key]}" '
                   f'stroke-width="2"{dash}/>')
        out.append(f'<text x="{lx + 22}" y="{ly}" font-size="10">{label}</text>')
    return out


def write_svg(path, counts, lengths):
    panels = [("w1", "schedule", "ScheduleMessage / start, uniform periods"),
              ("w1", "delete", "DeleteScheduledMessage / stop, uniform periods"),
              ("w2", "delivery", "one delivery of a due backlog, uniform periods")]
    w, h = 420, 320
    body = []
    for i, (wl, op, title) in enumerate(panels):
        series = []
        for s in SYSTEMS:
            d = {n: counts[(wl, s, op, "uniform", n)][0] for n in lengths if (wl, s, op, "uniform", n) in counts}
            series.append((s, LABEL[s] + (" (with the emulated host)" if s == "korvan" else ""), d))
            if s == "korvan":
                own = {n: counts[(wl, s, op, "uniform", n)][1] for n in lengths
                       if (wl, s, op, "uniform", n) in counts}
                series.append(("korvan-own", "KORVAN's own code", own))
        body += svg_panel(i * w, 0, w, h, title, series, lengths)
    with open(path, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{3 * w}" height="{h}" '
                f'font-family="sans-serif">\n<rect width="100%" height="100%" fill="white"/>\n')
        f.write("\n".join(body))
        f.write("\n</svg>\n")


# --- Markdown ------------------------------------------------------------------------

# --- Results --------------------------------------------------------------------------

STEADY = [10, 100, 500, 1000, 2000]
HEAPS = [("retail", "retail heap"), ("checking", "checking heap")]


def read_csv(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return list(csv.DictReader(f))


def load_build(res):
    """One build's figures: counts, wall clock, memory, capacity and lateness."""
    capacity, mem = None, {}
    path = os.path.join(res, "count.txt")
    for line in (open(path).read().splitlines() if os.path.exists(path) else []):
        parts = line.split(" ", 3)
        if parts[0] == "capacity":
            capacity = int(parts[1])
        elif parts[0] == "bytes":
            mem[parts[1]] = (float(parts[2]), parts[3] if len(parts) > 3 else "")
    ops, clock = load_ops(os.path.join(res, "ops.json"))
    return {"counts": load_counts(os.path.join(res, "cg")), "ops": ops, "clock": clock, "mem": mem,
            "capacity": capacity, "lat": read_csv(os.path.join(res, "lateness.csv"))}


def load_results(res):
    r = {"retail": load_build(res), "checking": load_build(os.path.join(res, "checking"))}
    cap = r["retail"]["capacity"]
    r["lengths"] = [10, 100, 500] + ([cap] if cap else [])
    r["machine"] = open(os.path.join(res, "machine.txt")).read().strip()
    r["command"] = open(os.path.join(res, "command.txt")).read().strip()
    r["wine"] = read_csv(os.path.join(res, "wine.csv"))
    r["wine_cpu"] = read_csv(os.path.join(res, "wine-cpu.csv"))
    return r


def walk_step(counts):
    """Instructions per entry of a queue walk (a delete of an unknown handle, 110 entries less 10, per
    entry), all of it and the part in the library's own functions."""
    short = counts.get(("w4", "korvan", "walk", "equal", 10))
    long_ = counts.get(("w4", "korvan", "walk", "equal", 110))
    if not short or not long_:
        return None, None
    return (long_[0] - short[0]) / 100, (long_[1] - short[1]) / 100


def pair_price(r, heap):
    """Instructions per LocalLock/LocalUnlock pair as the library pays it. Retail heap: a walk step of the
    module KBPAIR (lock, read of the link, unlock, through its instance stub, built as KORVAN is) less the
    same loop with no pair; in KORVAN the pair is inlined into the library's walks, so a walk of KORVAN
    cannot tell the two apart. Checking heap: a walk step of KORVAN less the library's own code of it (its
    pair stays a call into the host)."""
    counts = r[heap]["counts"]
    if heap == "retail":
        # Per-step figures of n and 2n steps: the totals' growth from n to 2n, per step, leaves out the
        # cost of the calls themselves.
        got = {(shape, n): v[0] * n for (w, system, shape, _, n), v in counts.items()
               if w == "w5" and system == "korvan"}
        ns = sorted({n for (_, n) in got})
        if len(ns) >= 2 and all((sh, n) in got for sh in ("stub", "loop") for n in ns[:2]):
            a, b = ns[0], ns[1]
            return ((got[("stub", b)] - got[("stub", a)]) - (got[("loop", b)] - got[("loop", a)])) / (b - a)
    step, own = walk_step(counts)
    return None if step is None else step - own


def steady(counts, system, op, n):
    return counts.get(("w3", system, op, "steady", n), (None, None))[0]


# --- Markdown sections ------------------------------------------------------------------

def korvan_cells(r, key, i=0):
    return [r[h]["counts"].get(key, (None, None))[i] for h, _ in HEAPS]


def count_table(r, wl, op, gop, periods):
    lengths = r["lengths"]
    counts = r["retail"]["counts"]
    rows = ["| n | KORVAN, retail heap | KORVAN, checking heap | KORVAN own code | libuv | GLib | "
            "std::multimap | indexed heap | retail ÷ best peer | checking ÷ best peer | "
            "own code ÷ best peer |",
            "|" + "---:|" * 11]
    for n in lengths:
        key = (wl, "korvan", op, periods, n)
        v = {s: counts.get((wl, s, op, periods, n), (None, None))[0] for s in SYSTEMS}
        retail, checking = korvan_cells(r, key)
        own = r["checking"]["counts"].get(key, (None, None))[1]
        bp = best(v, PEERS)
        rows.append(f"| {n} | {fmt(retail)} | {fmt(checking)} | {fmt(own)} | {fmt(v['libuv'])} | "
                    f"{fmt(v['glib'])} | {fmt(v['multimap'])} | {fmt(v['heap'])} | {ratio(retail, bp)} | "
                    f"{ratio(checking, bp)} | {ratio(own, bp)} |")
    rows += ["", "Wall clock, ns per " + ("delivery (Google Benchmark, manual time of the whole drain ÷ n):"
                                         if op == "delivery" else
                                         "operation (Google Benchmark, manual time of the one call):"), "",
             "| n | KORVAN, retail | KORVAN, checking | libuv | GLib | std::multimap | indexed heap | "
             "retail ÷ best peer |",
             "|" + "---:|" * 8]
    ops, cops = r["retail"]["ops"], r["checking"]["ops"]
    for n in lengths:
        v = {s: ops.get((gop, s, periods, n)) for s in SYSTEMS}
        c = cops.get((gop, "korvan", periods, n))
        rows.append(f"| {n} | {fmt(v['korvan'], 1)} | {fmt(c, 1)} | {fmt(v['libuv'], 1)} | {fmt(v['glib'], 1)} | "
                    f"{fmt(v['multimap'], 1)} | {fmt(v['heap'], 1)} | {ratio(v['korvan'], best(v, PEERS))} |")
    return "\n".join(rows)


def intro_section(r, svg_name):
    cap = r["retail"]["capacity"]
    clock = r["retail"]["clock"]
    price = {h: pair_price(r, h) for h, _ in HEAPS}
    step, _ = walk_step(r["retail"]["counts"])
    return [
        "# Benchmarks", "",
        "<!-- Generated by bench/run.sh (bench/report.py); do not edit by hand. -->", "",
        "KORVAN's cost per operation, memory per schedule and lateness of deliveries, side by side with "
        "what a program would use instead: libuv (binary min-heap), GLib (timeout sources on a main "
        "context), and two plain baselines, `std::multimap` keyed by due time and an indexed binary heap. "
        "The floor for lateness is a bare `timerfd` + `epoll` loop. Every KORVAN figure is given twice: "
        "with the **retail heap** of release builds and of the shipped `KORVAN.DLL` (a handle table and "
        "lock counts), and with the **checking heap** of the tests (guard marks, fills, the thread check).", "",
        "## How it was run", "", "```", r["command"], "```", "", "Machine:", "", "```", r["machine"], "```", "",
        "- **Instructions** are counted by `valgrind --tool=callgrind --collect-atstart=no` with client "
        "requests that switch collection on around the measured call only, so they repeat exactly from "
        "run to run of the same build. System calls are not counted (callgrind sees user space only); "
        "libuv's and GLib's polls therefore cost more than their figures show.",
        "- **KORVAN** is everything the call executes: the library and the emulated host's services it "
        "calls (`LocalAlloc`, `LocalLock`/`LocalUnlock`, `GetCurrentTime`, `SetTimer`/`KillTimer`, and for "
        "deliveries the host's message loop). **KORVAN own code** is the part executed in the library's "
        "own functions, counted in the checking-heap build, where the heap services stay calls (in the "
        "retail build the module is linked with link-time optimisation and its `LocalLock`/`LocalUnlock` "
        "are inlined into the library's walks, so there the two cannot be told apart). One "
        f"`LocalLock`/`LocalUnlock` pair costs **{fmt(price['retail'])}** instructions with the retail heap "
        "(a walk step of lock, read of the link and unlock made by a small module of the benchmark, "
        "`KBPAIR`, through its own instance stub and built as KORVAN is, less the same loop without the "
        f"pair) and **{fmt(price['checking'])}** with the checking heap (a delete of "
        "an unknown handle walks the whole queue, one pair per entry: the difference between queues of 110 "
        "and 10 entries, per entry, less the library's own step). A whole walk step of the retail build, "
        f"the library's part and the pair together, is **{fmt(step)}** instructions.",
        "- Peers are called directly; every measured operation also carries the few instructions of the "
        "benchmark's virtual call wrapper, alike for all.",
        f"- The heap's capacity: KORVAN's local heap holds at most **{cap}** schedules (the 64 KiB data "
        "segment the heap grows into once `LibMain` has unlocked it; both heaps take the same room per "
        "record), so that is the largest n; records are never released, so each sample of sections 1 and 2 "
        "loads the module afresh, and section 3 shows what a program pays that never reloads it.",
        "- **Wall clock** (Google Benchmark, `korvan-bench-ops`): each iteration times the one call with "
        "`steady_clock` (manual time); the untimed set-up keeps the queue at its length (KORVAN is loaded "
        "afresh every 8 operations, so that its heap, which keeps deleted records, holds about n). Reading "
        f"the clock twice costs {fmt(clock, 1)} ns here and is included in every wall-clock figure. Debian's "
        "libbenchmark reports itself as a debug build; that affects its own bookkeeping, not the timed calls.",
        "- Ratios are KORVAN ÷ the best peer (libuv or GLib, whichever is cheaper); below 1 KORVAN is cheaper.",
        "", f"![Instructions per operation against queue length]({svg_name})", ""]


def schedule_delete_section(r):
    md = ["## 1. Schedule and delete against queue length", "",
          "A queue of n−1 timers, then the measured `ScheduleMessage` (the n-th); then the measured "
          "`DeleteScheduledMessage` of one of the n, chosen at random. Peers: `uv_timer_start`/"
          "`uv_timer_stop` on an initialised loop that is not run (handles initialised beforehand), "
          "`g_timeout_source_new` + `g_source_attach` to a private `GMainContext` / `g_source_destroy`, "
          "`std::multimap::emplace`/`erase`, indexed-heap push/remove. Periods uniform in 0..65535 (a "
          "different draw per sample, the same in every run) or all equal (1000 ms). Virtual time stands "
          "still, so every KORVAN entry's remaining time is its period. Samples per figure: 16 for n ≤ 100, "
          "4 for n = 500, 2 at the capacity (each figure is their mean).", ""]
    for periods in ["uniform", "equal"]:
        for op, gop, title in [("schedule", "Schedule", "ScheduleMessage"),
                               ("delete", "Delete", "DeleteScheduledMessage")]:
            md += [f"### {title}, periods {periods}: instructions per call", "",
                   count_table(r, "w1", op, gop, periods), ""]
    md += ["### Bytes per schedule", "", "| facility | bytes per schedule | what is counted | KORVAN ÷ this |",
           "|---|---:|---|---:|"]
    mem = r["retail"]["mem"]
    k = mem.get("korvan", (None, ""))[0]
    for s in SYSTEMS:
        if s in mem:
            b, note = mem[s]
            md.append(f"| {LABEL[s]} | {b:.1f} | {note} | {ratio(k, b)} |")
    md.append("")
    return md


def steady_section(r):
    md = ["## 2. The steady state: schedule and delete in a program that never reloads the module", "",
          "Ten timers resident, then cycles of scheduling an eleventh and deleting it, in one run of the "
          "facility (KORVAN: one load of the module, so its heap keeps every record it ever made). After "
          "the given number of cycles the next 16 schedules are measured, then the 16 deletes after them; "
          "instructions per call.", "",
          "| cycles made before | ScheduleMessage, retail | ScheduleMessage, checking | libuv start | "
          "DeleteScheduledMessage, retail | DeleteScheduledMessage, checking | libuv stop | "
          "retail schedule + delete ÷ libuv start + stop |",
          "|" + "---:|" * 8]
    c, k = r["retail"]["counts"], r["checking"]["counts"]
    for n in STEADY:
        sr, sc, su = steady(c, "korvan", "schedule", n), steady(k, "korvan", "schedule", n), \
            steady(c, "libuv", "schedule", n)
        dr, dc, du = steady(c, "korvan", "delete", n), steady(k, "korvan", "delete", n), \
            steady(c, "libuv", "delete", n)
        both = sr + dr if sr is not None and dr is not None else None
        peer = su + du if su is not None and du is not None else None
        md.append(f"| {n} | {fmt(sr)} | {fmt(sc)} | {fmt(su)} | {fmt(dr)} | {fmt(dc)} | {fmt(du)} | "
                  f"{ratio(both, peer)} |")
    md.append("")
    return md


def delivery_section(r):
    md = ["## 3. Delivery of a due backlog", "",
          "n timers, all due at once (KORVAN: virtual time moved on by 65536 ms, then `RunPending()` of the "
          "emulated host, which dispatches one timer callback per delivery; libuv: `uv_run(UV_RUN_NOWAIT)`; "
          "GLib: `g_main_context_iteration(ctx, FALSE)`; the baselines pop, call and re-insert). Each timer "
          "is delivered once, with its re-queue for the next period and the re-arm. Figures are "
          "instructions per delivery (the whole drain ÷ n). Periods uniform in 1..65535 (0 is left out: "
          "libuv treats a repeat of 0 as a one-shot) or all equal. KORVAN's deliveries are sent "
          "(`SendMessage` to a window procedure that counts), the peers' are their callbacks.", ""]
    for periods in ["uniform", "equal"]:
        md += [f"### Periods {periods}: instructions per delivery", "",
               count_table(r, "w2", "delivery", "Delivery", periods), ""]
    return md


def lateness_section(r):
    md = ["## 4. Lateness in real time at light load", "",
          "n repeating timers of one period, run for about a second (two for 100 ms), several rounds "
          "with the facilities interleaved; lateness of every delivery against its due time on "
          "`CLOCK_MONOTONIC`, pooled over the rounds, in microseconds. Due is the timer's start, then its "
          "previous delivery, plus the period. KORVAN runs on the emulated host's real-time loop; libuv "
          "with a repeat timer per timer; GLib with `g_timeout_source_new` on a private context; the floor "
          "arms one `timerfd` per timer at its due time. KORVAN's clock counts whole milliseconds, so a "
          "period can end up to 1 ms early against the exact monotonic time.", ""]
    lat = r["retail"]["lat"]
    if not lat:
        return md + ["Not run.", ""]
    by = {(x["system"], int(x["n"]), int(x["period_ms"])): x for x in lat}
    cby = {(x["system"], int(x["n"]), int(x["period_ms"])): x for x in r["checking"]["lat"]}
    md += ["| n | period ms | KORVAN retail p50 / p99 / max | KORVAN checking p50 / p99 / max | "
           "libuv p50 / p99 / max | GLib p50 / p99 / max | timerfd p50 / p99 / max | "
           "KORVAN retail p99 − floor p99 (ms) | deliveries (KORVAN retail / floor) |",
           "|---:|---:|---|---|---|---|---|---:|---|"]

    def cell(row):
        return (f"{float(row['p50_us']):,.0f} / {float(row['p99_us']):,.0f} / {float(row['max_us']):,.0f}"
                if row else "–")
    for n in [1, 10, 100]:
        for p in [1, 10, 100]:
            k, t = by.get(("korvan", n, p)), by.get(("timerfd", n, p))
            cells = [cell(k), cell(cby.get(("korvan", n, p)))] + \
                [cell(by.get((s, n, p))) for s in ["libuv", "glib", "timerfd"]]
            diff = (float(k["p99_us"]) - float(t["p99_us"])) / 1000 if k and t else None
            cnt = f"{k['samples']} / {t['samples']}" if k and t else "–"
            md.append(f"| {n} | {p} | " + " | ".join(cells) + f" | {fmt(diff, 2)} | {cnt} |")
    md += ["", "KORVAN delivers at most one entry per timer callback and the platform's timer fires at the "
           "earliest one tick (1 ms here) after it is armed, so it makes at most one delivery per "
           "millisecond; where n timers of period p need more, every period stretches to about n ms. That "
           "is the design (one due entry per callback), not noise.", ""]
    return md


def wine_section(r):
    md = ["## 5. Under Wine", ""]
    wine, cpu = r["wine"], r["wine_cpu"]
    if not wine:
        return md + ["Skipped in this run: MinGW-w64 or Wine was not there (or KORVAN.DLL could not be built) "
                     "when bench/run.sh ran.", ""]
    md += ["KORVAN.DLL of the Windows build (MinGW-w64, Release, retail heap, from the same tree) and a bare "
           "`SetTimer`/`WM_TIMER` loop, in one process under Wine, with the same measure as above "
           "(`QueryPerformanceCounter`); KORVAN's deliveries are sent to a message-only window.", "",
           "| n | period ms | KORVAN.DLL p50 / p99 / max | SetTimer p50 / p99 / max | "
           "KORVAN p99 − SetTimer p99 (ms) | deliveries (KORVAN / SetTimer) |",
           "|---:|---:|---|---|---:|---|"]
    wby = {(x["system"], int(x["n"]), int(x["period_ms"])): x for x in wine}
    for n, p in sorted({(n, p) for (_, n, p) in wby}):
        k, t = wby.get(("korvan-dll", n, p)), wby.get(("settimer", n, p))
        cells = [f"{float(x['p50_us']):,.0f} / {float(x['p99_us']):,.0f} / {float(x['max_us']):,.0f}"
                 if x else "–" for x in (k, t)]
        diff = (float(k["p99_us"]) - float(t["p99_us"])) / 1000 if k and t else None
        cnt = f"{k['samples']} / {t['samples']}" if k and t else "–"
        md.append(f"| {n} | {p} | {cells[0]} | {cells[1]} | {fmt(diff, 2)} | {cnt} |")
    md.append("")
    if cpu:
        md += ["### CPU time per delivery", "",
               "The same programs, n timers of period 10 ms for 4 s each: CPU time of the Wine process "
               "(every thread, user and kernel, as `GetProcessTimes` gives it: Wine counts it in 10 ms "
               "ticks) and of its wineserver (from `/proc/PID/schedstat`, in nanoseconds), each message or "
               "timer call of a Wine process being a possible round trip to the server. KORVAN.DLL runs "
               "twice: its deliveries sent (from the library's own thread to the window's thread, which "
               "answers) and posted (the window's thread takes them from its queue, as it takes the loop's "
               "`WM_TIMER`).", "",
               "Two comparisons. *Same n*: against the loop with as many timers, the first definition of the "
               "goal. It compares unlike things: KORVAN makes one delivery per timer callback by design, and "
               "Windows' timer fires at most once per 10 ms tick, so ten KORVAN schedules of 10 ms make one "
               "delivery per tick where the loop's ten timers make ten, and the loop's one wake-up per tick "
               "is shared by ten deliveries. *Same deliveries per tick*: against the loop with one timer, "
               "which, like KORVAN at any n here, makes one delivery per tick; posted against `WM_TIMER` is "
               "the like-for-like pair.", "",
               "| n | facility | deliveries | process µs | wineserver µs | CPU µs per delivery | "
               "÷ SetTimer, same n | ÷ SetTimer, same deliveries per tick |",
               "|---:|---|---:|---:|---:|---:|---:|---:|"]
        cby = {(x["system"], int(x["n"])): x for x in cpu}
        one = cby.get(("settimer", 1))
        for n in sorted({n for (_, n) in cby}):
            base = cby.get(("settimer", n))
            for sname, label in [("korvan-dll", "KORVAN.DLL, sent"), ("korvan-dll-post", "KORVAN.DLL, posted"),
                                 ("settimer", "SetTimer loop")]:
                x = cby.get((sname, n))
                if not x:
                    continue
                per = float(x["cpu_us_per_delivery"])
                same_n = ratio(per, float(base["cpu_us_per_delivery"])) if base and sname != "settimer" else ""
                same_rate = ratio(per, float(one["cpu_us_per_delivery"])) if one and sname != "settimer" else ""
                md.append(f"| {n} | {label} | {x['deliveries']} | {fmt(float(x['process_us']))} | "
                          f"{fmt(float(x['server_us']))} | {per:.1f} | {same_n} | {same_rate} |")
        md += ["", "What was changed for this measure, the host and the benchmark both. The host: the "
               "library's thread waits for its next due time with `MsgWaitForMultipleObjectsEx`, and it "
               "used to look at its message queue after every wait, a round trip to the wineserver that "
               "finds nothing after a timer's expiry, the common end of a wait; it now looks only when the "
               "wait ended for input. Its timers are due times it keeps itself, so arming and killing one "
               "costs no round trip at all: the `KillTimer`-then-`SetTimer` of every delivery is two calls "
               "into the library's own table, and re-arming one native timer would save nothing. The "
               "benchmark: posted deliveries and the comparison at the same deliveries per tick were added; "
               "the comparison at the same n is kept beside them.", ""]
    return md


def goals_section(r):
    c, k = r["retail"]["counts"], r["checking"]["counts"]
    md = ["## Against the goals", ""]

    def verdict(ok):
        return "**met**" if ok else "**not met**"
    # 1. Retail heap, n = 10: schedule + delete against libuv's start + stop.
    for label, wl, periods in [("queue of 10, fresh load (section 1, uniform periods)", "w1", "uniform"),
                               ("10 resident, after 10 cycles (section 2)", "w3", "steady")]:
        sr = c.get((wl, "korvan", "schedule", periods, 10), (None,))[0]
        dr = c.get((wl, "korvan", "delete", periods, 10), (None,))[0]
        su = c.get((wl, "libuv", "schedule", periods, 10), (None,))[0]
        du = c.get((wl, "libuv", "delete", periods, 10), (None,))[0]
        if None in (sr, dr, su, du):
            continue
        q = (sr + dr) / (su + du)
        md.append(f"- **Retail heap, n = 10: `ScheduleMessage` + `DeleteScheduledMessage` at most 2 × libuv's "
                  f"start + stop** ({label}): {verdict(q <= 2)}; {fmt(sr + dr)} against {fmt(su + du)} "
                  f"instructions, {q:.2f} ×.")
    # 2. Flat in the number of schedules made before.
    for h, name in HEAPS:
        counts = r[h]["counts"]
        for op, what in [("schedule", "ScheduleMessage"), ("delete", "DeleteScheduledMessage")]:
            vals = [steady(counts, "korvan", op, n) for n in STEADY]
            vals = [v for v in vals if v is not None]
            if not vals:
                continue
            spread = max(vals) / min(vals)
            md.append(f"- **Cost flat in the schedules made before** ({what}, {name}, 10 to 2,000 cycles, "
                      f"within 20 %): {verdict(spread <= 1.2)}; {fmt(min(vals))} to {fmt(max(vals))} "
                      f"instructions ({(spread - 1) * 100:.0f} % apart).")
    # 3. The lock pair.
    price = pair_price(r, "retail")
    if price is not None:
        md.append(f"- **A `LocalLock`/`LocalUnlock` pair in the retail heap at 12 instructions or fewer**: "
                  f"{verdict(price <= 12)}; {price:.1f} instructions per pair, inlined as the module has it "
                  "(the load of the module's heap pointer in its instance stub; one comparison per lock for a handle "
                  "that names no block or a count that would overflow, one per unlock for it or a block "
                  f"that is not locked; the checking heap: {fmt(pair_price(r, 'checking'))}).")
    # 4. Wine CPU per delivery.
    cby = {(x["system"], int(x["n"])): x for x in r["wine_cpu"]}
    per = {key: float(x["cpu_us_per_delivery"]) for key, x in cby.items()}
    if cby:
        for n in sorted({n for (_, n) in cby}):
            kx, tx = per.get(("korvan-dll", n)), per.get(("settimer", n))
            if kx is None or tx is None:
                continue
            q = kx / tx
            md.append(f"- **CPU per delivery under Wine at most 1.5 × the bare `SetTimer` loop**, same n (n = {n}, "
                      f"10 ms, sent): {verdict(q <= 1.5)}; {kx:.1f} against {tx:.1f} µs, {q:.2f} ×.")
        one = per.get(("settimer", 1))
        for n in sorted({n for (_, n) in cby}):
            kp = per.get(("korvan-dll-post", n))
            if kp is None or one is None:
                continue
            q = kp / one
            md.append(f"- **CPU per delivery under Wine at most 1.5 × the bare `SetTimer` loop**, like for like "
                      f"(n = {n}, 10 ms, posted, against the loop making as many deliveries per tick, one "
                      f"timer): {verdict(q <= 1.5)}; {kp:.1f} against {one:.1f} µs, {q:.2f} ×.")
    else:
        md.append("- **CPU per delivery under Wine at most 1.5 × the bare `SetTimer` loop**: not measured in "
                  "this run (no Wine).")
    own_s = k.get(("w3", "korvan", "schedule", "steady", 10), (None, None))[1]
    own_d = k.get(("w3", "korvan", "delete", "steady", 10), (None, None))[1]
    su = c.get(("w3", "libuv", "schedule", "steady", 10), (None,))[0]
    du = c.get(("w3", "libuv", "delete", "steady", 10), (None,))[0]
    own_note = ""
    if None not in (own_s, own_d, su, du):
        own_note = (f" In the steady state at n = 10 the library's own code of a schedule and a delete is "
                    f"{fmt(own_s + own_d)} instructions (checking-heap build, heap calls excluded) against "
                    f"libuv's {fmt(su + du)} for start and stop; what the platform's services may add within "
                    f"2 × libuv is {fmt(2 * (su + du) - own_s - own_d)}, for an allocation, a kill, a re-arm, "
                    "two clock readings and every pair of the walks.")
    md += ["", "Where KORVAN stays above the peers:", "",
           "- Every queue operation is a linear walk by design (insertion behind every entry due no later, a "
           "membership walk before a delete, a delivery re-queues its entry with a fresh walk), each step a "
           "`LocalLock`/`LocalUnlock` pair; a heap's cost grows with log n.",
           "- Every `ScheduleMessage` allocates a record and, by the library's design, kills and re-arms the "
           "one timer and reads the clock twice: on the emulated host `LocalAlloc`, `KillTimer`, `SetTimer` "
           "and `GetCurrentTime` are calls into the host library, each with its thread check (after the "
           "first call on a thread, one comparison with a thread-local copy of the host's epoch)." +
           own_note,
           "- One due entry per timer callback: with ten timers of 10 ms under Wine, KORVAN makes one "
           "delivery per 10 ms tick where the system's loop makes ten, so each delivery carries a whole "
           "callback and re-arm.", ""]
    return md


def main():
    res, out_md, out_svg = sys.argv[1], sys.argv[2], sys.argv[3]
    r = load_results(res)
    write_svg(out_svg, r["retail"]["counts"], r["lengths"])
    md = intro_section(r, os.path.basename(out_svg))
    for section in (schedule_delete_section, steady_section, delivery_section, lateness_section,
                    wine_section, goals_section):
        md += section(r)
    with open(out_md, "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
