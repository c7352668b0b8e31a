#!/usr/bin/env python3
"""Writes docs/benchmarks.md and its plot from one run's results.

  report.py RESULTS_DIR OUT_MD OUT_SVG

RESULTS_DIR holds what bench/run.sh collected: count.txt (capacity and
memory lines of korvan-bench-count), cg/ (its callgrind dumps), ops.json
(Google Benchmark), lateness.csv, machine.txt, command.txt and, when the
Windows build was there, wine.csv.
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

def lock_note(counts):
    """The host's price of one LocalLock/LocalUnlock pair, from the backlog of 100: each delivery there
    locks n + 4 records (the n - 1 others it walks past, itself three times, its predecessor, and the head for
    the re-arm), and almost all the rest of its cost is those pairs."""
    got = counts.get(("w2", "korvan", "delivery", "uniform", 100))
    if not got:
        return ""
    total, own = got
    pairs = 100 + 4
    return (f" (in a backlog of 100, each delivery makes {pairs} `LocalLock`/`LocalUnlock` pairs and costs "
            f"{(total - own) / pairs:,.0f} instructions outside the library per pair, against "
            f"{own / pairs:,.0f} of the library's own per step)")


def count_table(counts, ops, wl, op, gop, periods, lengths):
    rows = []
    head = ("| n | KORVAN with host | KORVAN own code | libuv | GLib | std::multimap | indexed heap "
            "| ratio to best peer | own code to best peer | ratio to best of all |")
    rows.append(head)
    rows.append("|" + "---:|" * 10)
    for n in lengths:
        v = {s: counts.get((wl, s, op, periods, n), (None, None))[0] for s in SYSTEMS}
        own = counts.get((wl, "korvan", op, periods, n), (None, None))[1]
        bp = best(v, PEERS)
        ba = best(v, SYSTEMS[1:])
        rows.append(f"| {n} | {fmt(v['korvan'])} | {fmt(own)} | {fmt(v['libuv'])} | {fmt(v['glib'])} | "
                    f"{fmt(v['multimap'])} | {fmt(v['heap'])} | {ratio(v['korvan'], bp)} | {ratio(own, bp)} | "
                    f"{ratio(v['korvan'], ba)} |")
    rows.append("")
    if op == "delivery":
        rows.append("Wall clock, ns per delivery (Google Benchmark, manual time of the whole drain ÷ n):")
    else:
        rows.append("Wall clock, ns per operation (Google Benchmark, manual time of the one call):")
    rows.append("")
    rows.append("| n | KORVAN | libuv | GLib | std::multimap | indexed heap | ratio to best peer |")
    rows.append("|" + "---:|" * 7)
    for n in lengths:
        v = {s: ops.get((gop, s, periods, n)) for s in SYSTEMS}
        rows.append(f"| {n} | {fmt(v['korvan'], 1)} | {fmt(v['libuv'], 1)} | {fmt(v['glib'], 1)} | "
                    f"{fmt(v['multimap'], 1)} | {fmt(v['heap'], 1)} | {ratio(v['korvan'], best(v, PEERS))} |")
    return "\n".join(rows)


def main():
    res, out_md, out_svg = sys.argv[1], sys.argv[2], sys.argv[3]
    count_lines = open(os.path.join(res, "count.txt")).read().splitlines()
    capacity = None
    mem = {}
    for line in count_lines:
        parts = line.split(" ", 3)
        if parts[0] == "capacity":
            capacity = int(parts[1])
        elif parts[0] == "bytes":
            mem[parts[1]] = (float(parts[2]), parts[3] if len(parts) > 3 else "")
    lengths = [10, 100, 500] + ([capacity] if capacity else [])
    counts = load_counts(os.path.join(res, "cg"))
    ops, clock = load_ops(os.path.join(res, "ops.json"))
    machine = open(os.path.join(res, "machine.txt")).read().strip()
    command = open(os.path.join(res, "command.txt")).read().strip()
    lat = []
    if os.path.exists(os.path.join(res, "lateness.csv")):
        with open(os.path.join(res, "lateness.csv")) as f:
            lat = list(csv.DictReader(f))
    wine = []
    if os.path.exists(os.path.join(res, "wine.csv")):
        with open(os.path.join(res, "wine.csv")) as f:
            wine = list(csv.DictReader(f))

    write_svg(out_svg, counts, lengths)
    svg_name = os.path.basename(out_svg)

    md = []
    md.append("# Benchmarks")
    md.append("")
    md.append("<!-- Generated by bench/run.sh (bench/report.py); do not edit by hand. -->")
    md.append("")
    md.append("KORVAN's cost per operation, memory per schedule and lateness of deliveries, side by side with "
              "what a program would use instead: libuv (binary min-heap), GLib (timeout sources on a main "
              "context), and two plain baselines, `std::multimap` keyed by due time and an indexed binary heap. "
              "The floor for lateness is a bare `timerfd` + `epoll` loop.")
    md.append("")
    md.append("## How it was run")
    md.append("")
    md.append("```")
    md.append(command)
    md.append("```")
    md.append("")
    md.append("Machine:")
    md.append("")
    md.append("```")
    md.append(machine)
    md.append("```")
    md.append("")
    md.append("- **Instructions** are counted by `valgrind --tool=callgrind --collect-atstart=no` with client "
              "requests that switch collection on around the measured call only, so they repeat exactly from "
              "run to run of the same build. System calls are not counted (callgrind sees user space only); libuv's and GLib's "
              "polls therefore cost more than their figures show.")
    md.append("- **KORVAN with host** is everything the call executes: the library and the emulated host's "
              "services it calls (`LocalAlloc`, `LocalLock`/`LocalUnlock`, `GetCurrentTime`, `SetTimer`/"
              "`KillTimer`, and for deliveries the host's message loop). **KORVAN own code** is the part "
              "executed in the library's own functions. The emulated host is a checking platform built for "
              "tests: every heap call passes its thread check, finds the module's heap and checks the handle "
              "and the block's guard marks" + lock_note(counts) + ", so the first figure is dominated by the "
              "host, not by the library. A real platform's services cost less; the truth for KORVAN on one "
              "lies between the two columns.")
    md.append("- Peers are called directly; every measured operation also carries the few instructions of the "
              "benchmark's virtual call wrapper, alike for all.")
    md.append(f"- The heap's capacity: KORVAN's local heap holds at most **{capacity}** schedules "
              "(the 64 KiB data segment the heap grows into once `LibMain` has unlocked it), so that is the "
              "largest n; records are never released, so each sample at n loads the module afresh.")
    md.append("- **Wall clock** (Google Benchmark, `korvan-bench-ops`): each iteration times the one call with "
              "`steady_clock` (manual time); the untimed set-up keeps the queue at its length (KORVAN is loaded "
              "afresh every 8 operations, so that its heap, which keeps deleted records, holds about n). "
              "Reading the clock "
              f"twice costs {fmt(clock, 1)} ns here and is included in every wall-clock figure. Debian's "
              "libbenchmark reports itself as a debug build; that affects its own bookkeeping, not the timed "
              "calls.")
    md.append("- Ratios are KORVAN ÷ the best peer (libuv or GLib, whichever is cheaper) and ÷ the best of all "
              "four; below 1 KORVAN is cheaper.")
    md.append("")
    md.append(f"![Instructions per operation against queue length]({svg_name})")
    md.append("")

    md.append("## 1. Schedule and delete against queue length")
    md.append("")
    md.append("A queue of n−1 timers, then the measured `ScheduleMessage` (the n-th); then the measured "
              "`DeleteScheduledMessage` of one of the n, chosen at random. Peers: `uv_timer_start`/"
              "`uv_timer_stop` on an initialised loop that is not run (handles initialised beforehand), "
              "`g_timeout_source_new` + `g_source_attach` to a private `GMainContext` / `g_source_destroy`, "
              "`std::multimap::emplace`/`erase`, indexed-heap push/remove. Periods uniform in 0..65535 (a "
              "different draw per sample, the same in every run) or all equal (1000 ms). Virtual time stands "
              "still, so every KORVAN entry's remaining time is its period. Samples per figure: 16 for n ≤ 100, "
              "4 for n = 500, 2 at the capacity (each figure is their mean).")
    md.append("")
    for periods in ["uniform", "equal"]:
        for op, gop, title in [("schedule", "Schedule", "ScheduleMessage"),
                               ("delete", "Delete", "DeleteScheduledMessage")]:
            md.append(f"### {title}, periods {periods}: instructions per call")
            md.append("")
            md.append(count_table(counts, ops, "w1", op, gop, periods, lengths))
            md.append("")

    md.append("### Bytes per schedule")
    md.append("")
    md.append("| facility | bytes per schedule | what is counted | KORVAN ÷ this |")
    md.append("|---|---:|---|---:|")
    k = mem.get("korvan", (None, ""))[0]
    for s in SYSTEMS:
        if s in mem:
            b, note = mem[s]
            md.append(f"| {LABEL[s]} | {b:.1f} | {note} | {ratio(k, b)} |")
    md.append("")

    md.append("## 2. Delivery of a due backlog")
    md.append("")
    md.append("n timers, all due at once (KORVAN: virtual time moved on by 65536 ms, then `RunPending()` of the "
              "emulated host, which dispatches one timer callback per delivery; libuv: `uv_run(UV_RUN_NOWAIT)`; "
              "GLib: `g_main_context_iteration(ctx, FALSE)`; the baselines pop, call and re-insert). Each timer "
              "is delivered once, with its re-queue for the next period and the re-arm. Figures are "
              "instructions per delivery (the whole drain ÷ n). Periods uniform in 1..65535 (0 is left out: "
              "libuv treats a repeat of 0 as a one-shot) or all equal. KORVAN's deliveries are sent "
              "(`SendMessage` to a window procedure that counts), the peers' are their callbacks. KORVAN's "
              "figures are the same for both kinds of periods: the due entries go out in the order of their "
              "periods, so each re-queued entry walks past every other entry either way.")
    md.append("")
    for periods in ["uniform", "equal"]:
        md.append(f"### Periods {periods}: instructions per delivery")
        md.append("")
        md.append(count_table(counts, ops, "w2", "delivery", "Delivery", periods, lengths))
        md.append("")

    md.append("## 3. Lateness in real time at light load")
    md.append("")
    md.append("n repeating timers of one period, run for about a second (two for 100 ms), several rounds "
              "with the facilities interleaved; lateness of every delivery against its due time on "
              "`CLOCK_MONOTONIC`, pooled over the rounds, in microseconds. Due is the timer's start, then its "
              "previous delivery, plus the period: every facility here measures the next period from the "
              "delivery. KORVAN runs on the emulated host's real-time loop (`Options.realTime`); libuv with a "
              "repeat timer per timer; GLib with `g_timeout_source_new` on a private context; the floor arms "
              "one `timerfd` per timer at its due time.")
    md.append("")
    md.append("Negative figures are deliveries that came before that due time: KORVAN's clock "
              "(`GetCurrentTime`) and libuv's loop time count whole milliseconds, so a period can end up to "
              "1 ms early against the exact monotonic time; the same rounding lets KORVAN's deliveries fall on "
              "the host's millisecond ticks, which hides the wake-up latency that the floor shows.")
    md.append("")
    if lat:
        by = {}
        for r in lat:
            by[(r["system"], int(r["n"]), int(r["period_ms"]))] = r
        md.append("| n | period ms | KORVAN p50 / p99 / max | libuv p50 / p99 / max | GLib p50 / p99 / max | "
                  "timerfd p50 / p99 / max | KORVAN p99 − floor p99 (ms) | after each first delivery: "
                  "KORVAN p99 − floor p99 (ms) | deliveries (KORVAN / floor) |")
        md.append("|---:|---:|---|---|---|---|---:|---:|---|")
        for n in [1, 10, 100]:
            for p in [1, 10, 100]:
                cells = []
                for s in ["korvan", "libuv", "glib", "timerfd"]:
                    r = by.get((s, n, p))
                    cells.append(f"{float(r['p50_us']):,.0f} / {float(r['p99_us']):,.0f} / "
                                 f"{float(r['max_us']):,.0f}" if r else "–")
                k, t = by.get(("korvan", n, p)), by.get(("timerfd", n, p))
                diff = (float(k["p99_us"]) - float(t["p99_us"])) / 1000 if k and t else None
                sdiff = ((float(k["steady_p99_us"]) - float(t["steady_p99_us"])) / 1000
                         if k and t and "steady_p99_us" in k else None)
                cnt = f"{k['samples']} / {t['samples']}" if k and t else "–"
                md.append(f"| {n} | {p} | " + " | ".join(cells) + f" | {fmt(diff, 2)} | {fmt(sdiff, 2)} | {cnt} |")
        md.append("")
        md.append("Where KORVAN has far fewer deliveries than the floor, it could not keep up: it delivers at "
                  "most one entry per timer callback and re-arms for the next one, and the platform's timer "
                  "fires at the earliest one tick (1 ms on the emulated host) after it is armed, so it makes at "
                  "most one delivery per millisecond. n timers of period p ms need n/p deliveries per "
                  "millisecond; from about one on, every timer's period stretches to about n ms and the "
                  "lateness shows it. Below that, timers started together still come due together and go out "
                  "one per millisecond, so the last of n is about n−1 ms late once; the periods then stay "
                  "spread apart (each is measured from its own delivery). That is the design (one due entry "
                  "per callback), not noise.")
        md.append("")
    md.append("## 4. Under Wine")
    md.append("")
    if wine:
        md.append("KORVAN.DLL of the Windows build (MinGW-w64, Release, from the same tree) and a bare `SetTimer`/`WM_TIMER` loop, in one "
                  "process under Wine, with the same measure as above (`QueryPerformanceCounter`); KORVAN's "
                  "deliveries are sent to a message-only window. n = 1 and 10, periods 10 and 100 ms (the "
                  "system's timers do not go below 10 ms).")
        md.append("")
        wby = {(r["system"], int(r["n"]), int(r["period_ms"])): r for r in wine}
        md.append("| n | period ms | KORVAN.DLL p50 / p99 / max | SetTimer p50 / p99 / max | "
                  "KORVAN p99 − SetTimer p99 (ms) | after each first delivery: KORVAN p99 − SetTimer p99 (ms) "
                  "| deliveries (KORVAN / SetTimer) |")
        md.append("|---:|---:|---|---|---:|---:|---|")
        keys = sorted({(n, p) for (_, n, p) in wby})
        for n, p in keys:
            k, t = wby.get(("korvan-dll", n, p)), wby.get(("settimer", n, p))
            cells = [f"{float(r['p50_us']):,.0f} / {float(r['p99_us']):,.0f} / {float(r['max_us']):,.0f}"
                     if r else "–" for r in (k, t)]
            diff = (float(k["p99_us"]) - float(t["p99_us"])) / 1000 if k and t else None
            sdiff = ((float(k["steady_p99_us"]) - float(t["steady_p99_us"])) / 1000
                     if k and t and "steady_p99_us" in k else None)
            cnt = f"{k['samples']} / {t['samples']}" if k and t else "–"
            md.append(f"| {n} | {p} | {cells[0]} | {cells[1]} | {fmt(diff, 2)} | {fmt(sdiff, 2)} | {cnt} |")
        md.append("")
        md.append("The same cap as on the emulated host, at the system's timer minimum: KORVAN re-arms with "
                  "interval 0 for each further due entry, which the system makes 10 ms, so it delivers at most "
                  "one entry per 10 ms; ten timers of 10 ms each come about every 100 ms. With one timer, "
                  "KORVAN kills and sets the system's timer at every delivery, so each period starts anew and "
                  "carries the system's re-arm latency, where a periodic `SetTimer` keeps its own cadence.")
        md.append("")
    else:
        md.append("Skipped in this run: MinGW-w64 or Wine was not there (or KORVAN.DLL could not be built) "
                  "when bench/run.sh ran, so KORVAN.DLL's lateness against a bare `SetTimer`/`WM_TIMER` loop "
                  "was not measured.")
        md.append("")

    md.append("## Against the goals")
    md.append("")
    md.append(summary(counts, ops, mem, lengths, lat))
    md.append("")
    with open(out_md, "w") as f:
        f.write("\n".join(md))


def summary(counts, ops, mem, lengths, lat):
    lines = []
    lines.append("The goals set for these figures, and how the run measured against them.")
    lines.append("")
    lines.append("**Instructions at or below 0.9 × the best peer for n ≤ 100** (KORVAN ÷ the cheaper of libuv "
                 "and GLib; the first figure with the emulated host's services, the second the library's own "
                 "code alone):")
    lines.append("")
    lines.append("| operation | periods | " + " | ".join(f"n = {n}" for n in lengths) + " |")
    lines.append("|---|---|" + "---:|" * len(lengths))
    met_own, met_host, total = 0, 0, 0
    for wl, op, what in [("w1", "schedule", "ScheduleMessage"), ("w1", "delete", "DeleteScheduledMessage"),
                         ("w2", "delivery", "delivery")]:
        for periods in ["uniform", "equal"]:
            cells = []
            for n in lengths:
                v = {s: counts.get((wl, s, op, periods, n), (None, None))[0] for s in SYSTEMS}
                own = counts.get((wl, "korvan", op, periods, n), (None, None))[1]
                bp = best(v, PEERS)
                if v["korvan"] is None or not bp:
                    cells.append("–")
                    continue
                cells.append(f"{v['korvan'] / bp:.2f} / {own / bp:.2f}")
                if n <= 100 and op != "delete":
                    total += 1
                    met_host += v["korvan"] / bp <= 0.9
                    met_own += own / bp <= 0.9
            lines.append(f"| {what} | {periods} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append(f"Of the {total} schedule and delivery figures with n ≤ 100, {met_host} meet the goal with the "
                 f"emulated host's services counted and {met_own} with the library's own code alone.")
    lines.append("")
    k = mem.get("korvan", (None,))[0]
    if k:
        others = {s: mem[s][0] for s in SYSTEMS[1:] if s in mem}
        cheapest = min(others, key=others.get) if others else None
        if cheapest:
            verdict = "met" if k < others[cheapest] else "not met"
            lines.append(f"**The fewest bytes per schedule**: {verdict}; {k:.0f} bytes against "
                         f"{others[cheapest]:.0f} for the most frugal other ({LABEL[cheapest]}).")
            lines.append("")
    if lat:
        by = {(r["system"], int(r["n"]), int(r["period_ms"])): r for r in lat}
        lines.append("**Lateness p99 within 1 ms of the timerfd floor** (n timers / period):")
        lines.append("")
        for col, what in [("p99_us", "every delivery"), ("steady_p99_us", "after each timer's first delivery")]:
            ok, bad = [], []
            for n in [1, 10, 100]:
                for p in [1, 10, 100]:
                    kr, tr = by.get(("korvan", n, p)), by.get(("timerfd", n, p))
                    if not kr or not tr or col not in kr:
                        continue
                    d = (float(kr[col]) - float(tr[col])) / 1000
                    (ok if d <= 1.0 else bad).append(f"{n}/{p} ms ({d:+.2f})")
            lines.append(f"- {what}: met for " + (", ".join(ok) or "none") + "; not met for " +
                         (", ".join(bad) or "none") + ".")
        lines.append("")
    lines.append("Why KORVAN loses where it does:")
    lines.append("")
    lines.append("- Every queue operation of KORVAN is a linear walk by design (insertion behind every entry due "
                 "no later, a membership walk before a delete, and a delivery re-queues its entry with a fresh "
                 "walk), so its cost grows with n where a heap's grows with log n; at the heap's capacity it "
                 "loses to every peer, as measured above.")
    lines.append("- Each step of a walk is a `LocalLock`/`LocalUnlock` pair through the platform. On the emulated "
                 "host, whose heap checks handles and guard marks on every call, that pair costs far more than "
                 "the library's own step, which is why the two KORVAN columns differ so much.")
    lines.append("- A backlog of n due entries costs KORVAN O(n) per delivery (the re-queued entry walks past "
                 "every other due entry) and one timer callback per delivery, where libuv and GLib deliver "
                 "the whole backlog in one loop iteration.")
    lines.append("- Real time: one due entry per timer callback, and the platform's timer never fires sooner "
                 "than one tick after it is armed, so KORVAN delivers at most one message per tick (1 ms on the "
                 "emulated host, 10 ms on Windows); timers that together need more than that fall behind.")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
