#!/usr/bin/env python3
"""Writes docs/benchmarks.md and its plot from one run's results.

  report.py RESULTS_DIR OUT_MD OUT_SVG

RESULTS_DIR holds what bench/run.sh collected with the retail heap:
count.txt (capacity and memory lines of korvan-bench-count), cg/ (its
callgrind dumps), ops.json (Google Benchmark), lateness.csv, machine.txt,
command.txt and, when the Windows build was there, wine-ARCH.csv and
wine-ARCH-requests.csv for x86_64 and i686; and the counts and wall clock
with the checking heap in RESULTS_DIR/checking.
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


def by_function(cgdir, prefix, most=6):
    """The functions of KORVAN and its host that one dump spends most in, as (name, instructions per
    operation), from callgrind_annotate's self counts; [] when the dump or the tool is not there."""
    import subprocess
    if not os.path.isdir(cgdir):
        return []
    for name in sorted(os.listdir(cgdir)):
        path = os.path.join(cgdir, name)
        with open(path, errors="replace") as f:
            head = f.read(4096)
        m = re.search(r"desc: Trigger: Client Request: (\S+)", head)
        if not m or not m.group(1).startswith(prefix + ";"):
            continue
        ops = int(m.group(1).split(";")[-1]) or 1
        try:
            text = subprocess.run(["callgrind_annotate", "--threshold=100", path], capture_output=True,
                                  text=True, timeout=60).stdout
        except (OSError, subprocess.SubprocessError):
            return []
        out = []
        for line in text.splitlines():
            fm = re.match(r"\s*([\d,]+) \([\d. ]+%\)\s+\S*?:(.*) \[(.*)\]$", line)
            if not fm or not re.search(r"korvan\.so|libkorvanhost|libkorvan|korvan-bench", fm.group(3)):
                continue
            fn = fm.group(2).replace("(anonymous namespace)::", "").replace("korvan::host::", "host ")
            fn = re.sub(r"\(.*", "", fn).replace("korvan::", "")
            # The benchmark's own frames (its loop and wrapper) are not KORVAN's.
            if not fn or fn == "main" or "bench" in fn or fn.startswith(("SteadyState", "ScheduleAndDelete")):
                continue
            out.append((fn, int(fm.group(1).replace(",", "")) / ops))
        return out[:most]
    return []


# The host's services a schedule and a delete call, by share; every other function of the module is the
# library's own.
HOST_SHARES = [("the host's timers", ("SetTimer", "KillTimer")),
               ("the heap's allocation", ("RetailHeap::Alloc", "CheckingHeap::Alloc", "host detail::HeapAllocIn",
                                          "LocalAlloc", "RetailHeap::Grow", "RetailHeap::Zeroed")),
               ("the clock", ("GetCurrentTime",))]


def shares(r, wl, periods, n):
    """Schedule plus delete at queue length n through the import library, by share, as (name, instructions
    per pair, [(function, instructions)]): the library's own functions, each of the host's services, the
    import library's call path (through it less bound by ordinal, the same calls otherwise) and the
    benchmark's wrappers, alike for every facility. [] when a dump is missing."""
    c = r["retail"]["counts"]
    cg = os.path.join(r["res"], "cg")
    totals = {(sys_, op): c.get((wl, sys_, op, periods, n), (None,))[0]
              for sys_ in ("korvan", "korvan-import") for op in ("schedule", "delete")}
    if None in totals.values():
        return []
    funcs = {}
    for op in ("schedule", "delete"):
        for fn, v in by_function(cg, f"{wl};korvan;{op};{periods};{n}", most=40):
            funcs[fn] = funcs.get(fn, 0) + v
    if not funcs:
        return []
    out = []
    taken = set()
    for name, members in HOST_SHARES:
        parts = [(fn, funcs[fn]) for fn in members if fn in funcs]
        taken.update(fn for fn, _ in parts)
        out.append((name, sum(v for _, v in parts), parts))
    other_host = [(fn, v) for fn, v in funcs.items() if fn.startswith("host ") and fn not in taken]
    taken.update(fn for fn, _ in other_host)
    own = [(fn, v) for fn, v in funcs.items() if fn not in taken]
    out.insert(0, ("the library's own functions", sum(v for _, v in own), own))
    if other_host:
        out.append(("the host's other functions", sum(v for _, v in other_host), other_host))
    ordinal = totals[("korvan", "schedule")] + totals[("korvan", "delete")]
    out.append(("the import library's call path",
                totals[("korvan-import", "schedule")] + totals[("korvan-import", "delete")] - ordinal, []))
    out.append(("the benchmark's wrappers", ordinal - sum(funcs.values()), []))
    return out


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


def write_delivered_svg(path, r):
    """Delivered ÷ asked per n × period: KORVAN posted and sent beside the reference of each place
    (SetTimer under Wine, libuv on Linux), one panel a place, bars on a linear axis from 0 to 1."""
    places = [(f"under Wine, {name}", keyed(r["wine_m"].get(arch, [])),
               [("korvan-post", "KORVAN.DLL, posted"), ("korvan-send", "KORVAN.DLL, sent"),
                ("settimer", "SetTimer"), ("queue-post", "timer queue, posted")]) for arch, name in ARCHS]
    places.append(("emulated host in real time / Linux", keyed(r["retail"]["lat"]),
                   [("korvan-post", "KORVAN, posted"), ("korvan", "KORVAN, sent"), ("libuv", "libuv"),
                    ("multimap", "std::multimap")]))
    colours = ["#c0392b", "#e6a09a", "#2471a3", "#229954"]
    w, h, left, top, bottom = 460, 300, 44, 30, 56
    body = []
    for k, (title, by, systems) in enumerate(places):
        x0 = k * w
        pw, ph = w - left - 16, h - top - bottom
        body.append(f'<text x="{x0 + w / 2}" y="18" text-anchor="middle" font-size="14">'
                    f'delivered ÷ asked, {title} (line: 0.97)</text>')
        body.append(f'<rect x="{x0 + left}" y="{top}" width="{pw}" height="{ph}" fill="none" stroke="#888"/>')
        for v in (0, 0.25, 0.5, 0.75, 0.97, 1.0):
            y = top + ph - v * ph
            body.append(f'<line x1="{x0 + left}" y1="{y:.1f}" x2="{x0 + left + pw}" y2="{y:.1f}" '
                        f'stroke="{"#e0a000" if v == 0.97 else "#ddd"}"/>')
            if v != 0.97:  # the goal's line, named in the title
                body.append(f'<text x="{x0 + left - 4}" y="{y + 4:.1f}" text-anchor="end" '
                            f'font-size="10">{v:g}</text>')
        group = pw / len(CASES)
        bar = group * 0.8 / len(systems)
        for i, (n, p) in enumerate(CASES):
            gx = x0 + left + i * group + group * 0.1
            for j, (sname, _) in enumerate(systems):
                v = got(by.get((sname, n, p)))
                if v is None:
                    continue
                v = min(v, 1.05)
                body.append(f'<rect x="{gx + j * bar:.1f}" y="{top + ph - v * ph:.1f}" width="{bar - 1:.1f}" '
                            f'height="{v * ph:.1f}" fill="{colours[j]}"/>')
            body.append(f'<text x="{gx + group * 0.4:.1f}" y="{top + ph + 14}" text-anchor="middle" '
                        f'font-size="10">{n}×{p}</text>')
        for j, (_, label) in enumerate(systems):
            lx, ly = x0 + left + (j % 2) * pw / 2, top + ph + 30 + (j // 2) * 13
            body.append(f'<rect x="{lx}" y="{ly - 8}" width="10" height="8" fill="{colours[j]}"/>')
            body.append(f'<text x="{lx + 14}" y="{ly}" font-size="10">{label}</text>')
    with open(path, "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="{len(places) * w}" height="{h}" '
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
    lat = read_csv(os.path.join(res, "lateness.csv"))
    return {"counts": load_counts(os.path.join(res, "cg")), "ops": ops, "clock": clock, "mem": mem,
            "capacity": capacity, "lat": [x for x in lat if x.get("round", "all") == "all"],
            "lat_rounds": [x for x in lat if x.get("round", "all") != "all"]}


def load_results(res):
    r = {"retail": load_build(res), "checking": load_build(os.path.join(res, "checking")), "res": res}
    cap = r["retail"]["capacity"]
    r["lengths"] = [10, 100, 500] + ([cap] if cap else [])
    r["machine"] = open(os.path.join(res, "machine.txt")).read().strip()
    r["command"] = open(os.path.join(res, "command.txt")).read().strip()
    r["wine_runs"] = {a: read_csv(os.path.join(res, f"wine-{a}.csv")) for a, _ in ARCHS}
    r["wine_m"], r["wine_saturated"] = {}, {}
    for a, _ in ARCHS:
        r["wine_m"][a], r["wine_saturated"][a] = wine_summary(r["wine_runs"][a])
    r["wine_req"] = {a: read_csv(os.path.join(res, f"wine-{a}-requests.csv")) for a, _ in ARCHS}
    r["wine_wait"] = {a: read_csv(os.path.join(res, f"wine-{a}-wait.csv")) for a, _ in ARCHS}
    r["wine_walk"] = {a: read_csv(os.path.join(res, f"wine-{a}-walk.csv")) for a, _ in ARCHS}
    return r


# --- The Wine matrix: one line per run, rounds told apart ----------------------------------

# A round of a case is saturated when a peer that keeps its period on a machine with room does not
# (SetTimer, or the timer queue posted up to QUEUE_CONTROL_MAX_N timers, below this of asked), or when
# the load exceeds the processors. The timer queue is no control beyond that: its one thread wakes,
# posts or sends, and sleeps again for each timer in turn, so at n = 100 it falls short on an idle
# machine (posted 0.86 of asked at 100 x 10 ms, load 0.16 on 15 processors; sent 0.27), which says
# nothing of the machine.
SATURATED_BELOW = 0.97
QUEUE_CONTROL_MAX_N = 10
# Each control, with the largest n at which it is one.
CONTROLS = {"settimer": float("inf"), "queue-post": QUEUE_CONTROL_MAX_N}


def median(values):
    v = sorted(values)
    if not v:
        return None
    k = len(v) // 2
    return v[k] if len(v) % 2 else (v[k - 1] + v[k]) / 2


def run_seconds(x):
    """The measured time of a run: its planned seconds and half a period."""
    return float(x["seconds"]) + int(x["period_ms"]) / 2000


def case_rounds(rows):
    """{(n, period): {round: {system: row}}}"""
    out = {}
    for x in rows:
        out.setdefault((int(x["n"]), int(x["period_ms"])), {}).setdefault(int(x["round"]), {})[x["system"]] = x
    return out


def saturation(systems):
    """Why a round of a case is saturated, or None."""
    why = []
    for s, max_n in CONTROLS.items():
        x = systems.get(s)
        if x and int(x["n"]) <= max_n and float(x["delivered_per_asked"]) < SATURATED_BELOW:
            why.append(f"{s} {float(x['delivered_per_asked']):.3f} of asked")
    loads = [float(x["load"]) for x in systems.values() if x.get("load") not in (None, "")]
    cores = [int(x["cores"]) for x in systems.values() if x.get("cores")]
    if loads and cores and max(loads) > min(cores):
        why.append(f"load {max(loads):.1f} on {min(cores)} processors")
    return "; ".join(why) or None


def wine_summary(rows):
    """Per system and case, over the rounds not saturated (all rounds when every one was, marked):
    delivered ÷ asked pooled, the median of the rounds' p50, p99, CPU per delivery, the window thread's
    idle share and the CPU by thread in ms per second. And the saturated rounds, as
    [(n, period, round, why)]."""
    if not rows or "round" not in rows[0]:
        return rows, []
    summary, saturated = [], []
    for (n, p), rounds in sorted(case_rounds(rows).items()):
        why = {k: saturation(v) for k, v in rounds.items()}
        saturated += [(n, p, k, w) for k, w in sorted(why.items()) if w]
        kept = [k for k in rounds if not why[k]]
        use = kept or list(rounds)
        systems = sorted({s for k in use for s in rounds[k]})
        for s in systems:
            xs = [rounds[k][s] for k in use if s in rounds[k]]
            asked = sum(int(x["asked"]) for x in xs)
            per_s = {f: median(float(x[f]) / 1e3 / run_seconds(x) for x in xs if x.get(f) not in (None, ""))
                     for f in ("main_us", "facility_us", "other_us", "server_us")}
            summary.append({
                "system": s, "n": str(n), "period_ms": str(p), "rounds": len(xs), "all_saturated": not kept,
                "delivered_per_asked": f"{sum(int(x['delivered']) for x in xs) / asked if asked else 0:.4f}",
                "p50_us": median(float(x["p50_us"]) for x in xs), "p99_us": median(float(x["p99_us"]) for x in xs),
                "p99_later_us": median(float(x["p99_after_first_us"]) for x in xs
                                       if x.get("p99_after_first_us") not in (None, "")),
                "cpu_us_per_delivery": median(float(x["cpu_us_per_delivery"]) for x in xs),
                "window_idle": median(float(x["window_idle"]) for x in xs),
                "ms_per_s": per_s})
    return summary, saturated


def round_ratios(rows, mine, ref, field, bound=None):
    """Per case, KORVAN's figure ÷ the reference's in the same round, over the rounds not saturated:
    {(n, period): [ratio per round]}. With bound, the ratio is to bound(reference's figure)."""
    out = {}
    for key, rounds in case_rounds(rows).items():
        for k, systems in sorted(rounds.items()):
            if saturation(systems) or mine not in systems or ref not in systems:
                continue
            a, b = float(systems[mine][field]), float(systems[ref][field])
            b = bound(b) if bound else b
            if b > 0:
                out.setdefault(key, []).append(a / b)
    return out


def min_median(values, digits=2):
    return f"{min(values):.{digits}f} / {median(values):.{digits}f}" if values else "–"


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
        "The floor for lateness is a bare `timerfd` + `epoll` loop. Under Wine the comparison is with a "
        "plain `SetTimer` per schedule and `CreateTimerQueueTimer`, for x64 and x86. Instruction counts "
        "and wall clock are given twice: with the **retail heap** of release builds and of the shipped "
        "`KORVAN.DLL` (a handle table and lock counts), and with the **checking heap** of the tests (guard "
        "marks, fills, the thread check); the real-time matrices use the retail heap.", "",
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
        "benchmark's virtual call wrapper, alike for all. KORVAN is bound by ordinal (`BindKorvanClient`), "
        "except where a figure says *through the import library*: there `ScheduleMessage` and "
        "`DeleteScheduledMessage` are called by name through `libkorvan.a` (the `korvan_import` target, "
        "the library `cmake --install` ships), as a client that links it does.",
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
    si, di = steady(c, "korvan-import", "schedule", 10), steady(c, "korvan-import", "delete", 10)
    su, du = steady(c, "libuv", "schedule", 10), steady(c, "libuv", "delete", 10)
    if None not in (si, di, su, du):
        md += ["Through the import library (called by name, retail heap, after 10 cycles): "
               f"`ScheduleMessage` {fmt(si)}, `DeleteScheduledMessage` {fmt(di)} instructions; with libuv's "
               f"start and stop, {ratio(si + di, su + du)} ×. The difference from the figures bound by "
               "ordinal is the import library's own share of each call.", ""]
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
    md += walk_table(r) + wine_walk_table(r) + turn_table(r)
    return md


WALK_LENGTHS = [10, 100, 1000, 2000]


def walk_table(r):
    """The re-queue walk's cost per delivery at the lengths the crowded cases reach: periods equal, so each
    delivery's re-queue walks past every member (all due), one lock and unlock each."""
    c = {h: r[h]["counts"] for h, _ in HEAPS}
    get = lambda h, s, n: c[h].get(("w2", s, "delivery", "equal", n), (None,))[0]  # noqa: E731
    rows = [n for n in WALK_LENGTHS if get("retail", "korvan", n) is not None]
    if len(rows) < 2:
        return []
    md = ["### The re-queue walk: instructions per delivery at n = 10, 100, 1,000 and 2,000", "",
          "Periods equal and every timer due, so each delivery's re-queue (`AddEntry`) walks the whole queue, "
          "one `LocalLock`/`LocalUnlock` of each member; *per member* is the growth from n = 10, per member "
          "more.", "",
          "| n | KORVAN, retail heap | per member, retail | KORVAN, checking heap | per member, checking | libuv |",
          "|---:|---:|---:|---:|---:|---:|"]
    base = {h: get(h, "korvan", rows[0]) for h, _ in HEAPS}
    for n in rows:
        cells = [f"{n:,}"]
        for h, _ in HEAPS:
            v = get(h, "korvan", n)
            per = (v - base[h]) / (n - rows[0]) if v is not None and base[h] is not None and n > rows[0] else None
            cells += [fmt(v), fmt(per, 1) if per is not None else "–"]
        cells.append(fmt(get("retail", "libuv", n)))
        md.append("| " + " | ".join(cells) + " |")
    return md + [""]


def wine_walk(rows):
    """{n: (median over rounds of each round's median, least of each round's least)}, in ns."""
    by = {}
    for x in rows:
        by.setdefault(int(x["n"]), []).append((float(x["schedule_p50_ns"]), float(x["schedule_min_ns"])))
    return {n: (median(p for p, _ in v), min(m for _, m in v)) for n, v in by.items()}


def wine_walk_table(r):
    """The same walk in KORVAN.DLL under Wine, timed on the performance counter (no instruction counts
    there): a ScheduleMessage with every period equal goes behind every member, as a re-queue does."""
    walks = {a: wine_walk(r["wine_walk"][a]) for a, _ in ARCHS}
    if not any(len(w) >= 2 for w in walks.values()):
        return []
    rounds = max(len(r["wine_walk"][a]) // max(len(walks[a]), 1) for a, _ in ARCHS)
    md = ["### The same walk in KORVAN.DLL under Wine: nanoseconds per call at n = 10, 100, 1,000 and 2,000", "",
          "`korvan-bench-wine.exe --walk`: n schedules of one long period (nothing falls due), then 2,000 "
          "`ScheduleMessage` calls of that period, each timed on `QueryPerformanceCounter` (100 ns steps under "
          "Wine) and followed by the delete of what it made. With every period equal each call goes behind "
          "every member, locking and unlocking each, as a delivery's re-queue does when all are due; the call "
          "also pays the export's gate and the library lock. The lengths are interleaved in each of "
          f"{rounds} rounds; *median* is the median over rounds of each round's median call, *least* the "
          "least call of all; *per member* is the median's growth from n = 10, per member more.", "",
          "| n | x64, median | x64, least | x64, per member | x86, median | x86, least | x86, per member |",
          "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in WALK_LENGTHS:
        cells = [f"{n:,}"]
        for a, _ in ARCHS:
            w = walks[a]
            base = w.get(WALK_LENGTHS[0])
            if n not in w:
                cells += ["–"] * 3
                continue
            per = (w[n][0] - base[0]) / (n - WALK_LENGTHS[0]) if base and n > WALK_LENGTHS[0] else None
            cells += [fmt(w[n][0]), fmt(w[n][1]), fmt(per, 2) if per is not None else "–"]
        md.append("| " + " | ".join(cells) + " |")
    return md + [""]


def turn_table(r):
    c = r["retail"]["counts"]
    got_ = [(label, c.get(("w6", s, "turn", "uniform", 10), (None,))[0]) for s, label in
            [("korvan", "KORVAN, retail heap"), ("libuv", "libuv")]]
    if any(v is None for _, v in got_):
        return []
    return ["### One turn when one timer is due", "",
            "10 timers of periods uniform in 1000..65535, the one due first made due (KORVAN: virtual time moved "
            "on to its timer; libuv: that timer started again with timeout 0), then one turn (`RunPending()`; "
            "`uv_run(UV_RUN_NOWAIT)`): its delivery, its re-queue and the re-arm. Instructions per turn: " +
            ", ".join(f"{label} {fmt(v)}" for label, v in got_) +
            f"; KORVAN ÷ libuv {got_[0][1] / got_[1][1]:.2f}.", ""]


CASES = [(1, 10), (10, 10), (10, 100), (100, 10), (100, 100), (1000, 100)]
ARCHS = [("x86_64", "x64"), ("i686", "x86")]
WINE_SYSTEMS = [("korvan-post", "KORVAN.DLL, posted"), ("korvan-send", "KORVAN.DLL, sent"),
                ("settimer", "SetTimer per schedule"), ("queue-post", "timer queue, posted"),
                ("queue-send", "timer queue, sent")]
LINUX_SYSTEMS = [("korvan-post", "KORVAN, posted"), ("korvan", "KORVAN, sent"), ("libuv", "libuv"),
                 ("glib", "GLib"), ("multimap", "std::multimap"), ("timerfd", "timerfd loop")]


def keyed(rows):
    return {(x["system"], int(x["n"]), int(x["period_ms"])): x for x in rows}


def got(row):
    """Delivered ÷ asked of a row of either matrix."""
    if not row:
        return None
    if "delivered_per_asked" in row:
        return float(row["delivered_per_asked"])
    asked = int(row["asked"])
    return int(row["delivered"]) / asked if asked else None


def matrix_table(by, systems, cpu_note):
    md = ["| n × period ms | facility | delivered ÷ asked | p50 µs | p99 µs | CPU µs per delivery" +
          cpu_note + " |", "|---|---|---:|---:|---:|---:|"]
    for n, p in CASES:
        for s, label in systems:
            x = by.get((s, n, p))
            if not x:
                continue
            md.append(f"| {n} × {p} | {label} | {got(x):.3f} | {float(x['p50_us']):,.0f} | "
                      f"{float(x['p99_us']):,.0f} | {float(x['cpu_us_per_delivery']):,.1f} |")
    return md + [""]


def lateness_section(r):
    md = ["## 4. The n × period matrix in real time on Linux", "",
          "n repeating timers of one period, run for 2 s and half a period (so that no due time falls on the "
          "end), the facilities interleaved in a new order each round; pooled over the rounds. *Delivered ÷ "
          "asked*: deliveries made against each timer's whole periods in the run. *Lateness*: every delivery "
          "against its due time on `CLOCK_MONOTONIC`, the due time being the timer's start, then its previous "
          "delivery, plus the period. *CPU*: the process's (`CLOCK_PROCESS_CPUTIME_ID`, every thread) over "
          "the run ÷ deliveries. KORVAN runs on the emulated host's real-time loop, sent (the window "
          "procedure's call is the delivery) and posted (the host's loop dispatches it); libuv with a repeat "
          "timer per timer; GLib with `g_timeout_source_new` on a private context; std::multimap keyed by "
          "due time with one thread sleeping to the first; the timerfd loop arms one `timerfd` per timer at "
          "its due time. KORVAN's clock counts whole milliseconds, so a period can end up to 1 ms early "
          "against the exact monotonic time.", ""]
    lat = r["retail"]["lat"]
    if not lat or "asked" not in lat[0]:
        return md + ["Not run.", ""]
    return md + [f"![Delivered ÷ asked per n × period, under Wine and on Linux]({r['delivered_svg']})", ""] + \
        matrix_table(keyed(lat), LINUX_SYSTEMS, "")


def wine_section(r):
    md = ["## 5. The n × period matrix under Wine", "",
          "KORVAN.DLL of the Windows build (MinGW-w64, Release, retail heap, from the same tree) beside a "
          "plain `SetTimer` per schedule (`WM_TIMER` on the window's thread) and `CreateTimerQueueTimer` "
          "(one timer queue; its callback, on the queue's own thread, posts or sends the message), all to "
          "one message-only window on the program's main thread, which records each delivery as it is "
          "dispatched. The same runs and measures as section 4, on `QueryPerformanceCounter`; KORVAN.DLL is "
          "loaded afresh for each run (its heap keeps the record of every schedule made). Each case runs "
          "in every round, the facilities in a new order each round. *CPU*: every thread of the Wine "
          "process (`/proc/PID/task/*/schedstat`, in nanoseconds) plus its wineserver "
          "(`/proc/PID/schedstat`), ÷ deliveries; the program finds its own Linux process id by a word of "
          "its command line, since Wine opens `/proc/self` in its server. *Window idle*: the share of the "
          "run the window's thread spent waiting in `MsgWaitForMultipleObjects`. *Load*: the 1-minute load "
          "average at the end of each run. A round of a case is **saturated**, and kept out of the figures "
          f"and the goals, when `SetTimer`, or the timer queue posted at n ≤ {QUEUE_CONTROL_MAX_N}, delivers "
          f"below {SATURATED_BELOW} of asked in it, or the load exceeds the processors. The timer queue is "
          f"no control at n > {QUEUE_CONTROL_MAX_N}: its one thread wakes, posts or sends, and sleeps again for "
          "each timer in turn, and at 100 × 10 ms it fell short on an idle machine (posted 0.86 of asked, "
          "load 0.16 on 15 processors; sent, which also waits for each message, 0.27), which says nothing "
          "of the machine. "
          "Figures are over the rounds kept: delivered ÷ asked pooled, the others the median of the "
          "rounds'. *p99 after each timer's first*: the p99 of every delivery but each timer's first in the "
          "run. The n timers of a case are started one after another, so their first deliveries fall due "
          "within the few milliseconds that took and go out one after another at the cost of a delivery "
          "(for KORVAN.DLL, a walk of the whole queue each); where p99 and this column differ, the whole "
          "run's tail is that first burst. *Requests*: a second, shorter run against a tracing wineserver (`wineserver -d1`); each "
          "measured run is bracketed by two global atoms named after it, and the requests between them from "
          "the program's own threads are counted (`bench/wine/requests.py`), with the most frequent ones "
          "per delivery.", ""]
    for arch, name in ARCHS:
        rows = r["wine_m"].get(arch)
        md += [f"### {name}", ""]
        if not rows:
            md += ["Not run (MinGW-w64 or Wine was missing, or the run failed).", ""]
            continue
        runs = r["wine_runs"][arch]
        sat = r["wine_saturated"][arch]
        rounds = case_rounds(runs)
        total = sum(len(v) for v in rounds.values())
        loads = [float(x["load"]) for x in runs if x.get("load")]
        md += [f"Rounds: {max(len(v) for v in rounds.values())} per case; **{len(sat)} of {total}** case "
               f"rounds saturated; load {min(loads):.1f} to {max(loads):.1f} on {runs[0]['cores']} "
               "processors." + ("" if not sat else " Saturated: " + "; ".join(
                   f"{n} × {p} round {k + 1} ({why})" for n, p, k, why in sat) + "."), ""]
        md += ["| n × period ms | facility | rounds kept | delivered ÷ asked | p50 µs | p99 µs | "
               "p99 after each timer's first, µs | CPU µs per delivery, process + wineserver | "
               "window thread idle |",
               "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
        by = keyed(rows)
        for n, p in CASES:
            for sname, label in WINE_SYSTEMS:
                x = by.get((sname, n, p))
                if not x:
                    continue
                kept = "0 (all saturated)" if x["all_saturated"] else str(x["rounds"])
                md.append(f"| {n} × {p} | {label} | {kept} | {got(x):.3f} | {float(x['p50_us']):,.0f} | "
                          f"{float(x['p99_us']):,.0f} | {fmt(x['p99_later_us'])} | "
                          f"{float(x['cpu_us_per_delivery']):,.1f} | {x['window_idle']:.2f} |")
        md += ["", f"CPU by thread, ms per second of the run ({name}; median of the rounds kept): the main "
               "thread is the window's; *own threads* are those the facility started (KORVAN.DLL's library "
               "thread, the timer queue's thread).", "",
               "| n × period ms | facility | main thread | own threads | other threads | wineserver |",
               "|---|---|---:|---:|---:|---:|"]
        for n, p in [(1, 10), (100, 10)]:
            for sname, label in WINE_SYSTEMS:
                x = by.get((sname, n, p))
                if not x:
                    continue
                m = x["ms_per_s"]
                md.append(f"| {n} × {p} | {label} | " + " | ".join(
                    fmt(m[f], 1) for f in ("main_us", "facility_us", "other_us", "server_us")) + " |")
        md += ["", f"Ratios per round, min / median over the rounds kept ({name}): CPU per delivery against "
               "`SetTimer`'s and the timer queue's (sent), and p99 lateness against the bound 2 × "
               "`SetTimer`'s p99 + 1 ms.", "",
               "| n × period ms | CPU posted ÷ SetTimer | CPU sent ÷ SetTimer | CPU sent ÷ timer queue sent | "
               "p99 posted ÷ bound | p99 sent ÷ bound |", "|---|---:|---:|---:|---:|---:|"]
        bound = lambda t: 2 * t + 1000  # noqa: E731
        ratios = [round_ratios(runs, "korvan-post", "settimer", "cpu_us_per_delivery"),
                  round_ratios(runs, "korvan-send", "settimer", "cpu_us_per_delivery"),
                  round_ratios(runs, "korvan-send", "queue-send", "cpu_us_per_delivery"),
                  round_ratios(runs, "korvan-post", "settimer", "p99_us", bound),
                  round_ratios(runs, "korvan-send", "settimer", "p99_us", bound)]
        for n, p in CASES:
            if (n, p) in rounds:
                md.append(f"| {n} × {p} | " + " | ".join(min_median(q.get((n, p), [])) for q in ratios) + " |")
        md.append("")
        req = r["wine_req"].get(arch)
        if req:
            rby = keyed(req)
            md += [f"Wineserver requests per delivery ({name}):", "",
                   "| n × period ms | " + " | ".join(label for _, label in WINE_SYSTEMS) + " |",
                   "|---|" + "---:|" * len(WINE_SYSTEMS)]
            for n, p in CASES:
                cells = [rby[(s, n, p)]["requests_per_delivery"] if (s, n, p) in rby else "–"
                         for s, _ in WINE_SYSTEMS]
                md.append(f"| {n} × {p} | " + " | ".join(cells) + " |")
            for n, p in [(1, 10), (10, 10)]:
                tops = [(label, rby.get((s, n, p), {}).get("top", "")) for s, label in WINE_SYSTEMS]
                md += ["", f"The requests of one delivery at {n} × {p} ms, by name: " +
                       "; ".join(f"{label}: {t.replace(' ', ', ')}" for label, t in tops if t) + "."]
            lone = rby.get(("settimer", 1, 10), {}).get("requests_per_delivery")
            md += ["", FLOOR + (f" Of the {lone} requests of a lone `SetTimer` delivery (1 × 10 ms) most are "
                                "that wait." if lone else ""), ""]
        wait = r["wine_wait"].get(arch)
        if wait:
            md += [f"How late the system's waits wake a thread ({name}; `korvan-bench-wait.exe`: each wait asked "
                   "to end at the start of a millisecond of the counter 2 to 4 ms ahead; *crossed*: the share "
                   "of wakes that ran in the next millisecond or later):", "",
                   "| wait | offered | wakes | p50 µs | p90 µs | p99 µs | max µs | crossed |",
                   "|---|---|---:|---:|---:|---:|---:|---:|"]
            for x in wait:
                if x["offered"] != "1":
                    md.append(f"| {x['wait']} | no | | | | | | |")
                    continue
                md.append(f"| {x['wait']} | yes | {x['wakes']} | {x['p50_us']} | {x['p90_us']} | {x['p99_us']} | "
                          f"{x['max_us']} | {float(x['late_1ms']):.3f} |")
            md += ["", WAIT_CHOICE, ""]
    return md


# The floor of wineserver requests per delivery under Wine, said beside the counts.
FLOOR = (
    "The floor: a message posted from another thread costs a `send_message` request to post it and a "
    "`get_message` for the window's thread to take it, so a posted delivery from the library's thread "
    "costs at least 2, plus the library thread's own wait (a `select`), shared by everything due at one "
    "wake. `SetTimer` needs neither the post nor another thread's wait: the server makes its `WM_TIMER` "
    "inside the window thread's own `get_message`, so its floor is 1. Every facility's window thread "
    "also pays for its own wait (`set_queue_mask` and `select` of `MsgWaitForMultipleObjects`, and a "
    "`get_message` that finds the queue empty). A sent delivery is handed to the window's thread by a "
    "carrier, a `WM_NULL` sent with `SendNotifyMessageW` (the library thread's `send_message`, and the "
    "window thread's `get_message` that takes it) to the library's own message-only window on that "
    "thread, whose procedure serves all the work pending for the thread; each procedure is then called "
    "without a request of its own. So a lone sent delivery costs what a posted one costs and, with many "
    "schedules due together, less than SetTimer's, down to the carrier's share. Only a thread's first "
    "carrier in a run of the library's thread passes a hook of the library's, which makes that window: "
    "the hook chain (`start_hook_chain`, `finish_hook_chain`) and the window's making, about a dozen "
    "requests once per thread, are in a short run's figures.")

# Why the library's thread waits as it does, said beside the measures of the waits.
WAIT_CHOICE = (
    "The library's thread waits for its event with a timeout until 1.5 ms before the due time "
    "(`kWaitLateMs`) and sleeps the rest with `NtDelayExecution`, which nothing wakes: the event's and "
    "the waitable timer's waits, high resolution or not, are wineserver timeouts, rounded up to whole "
    "milliseconds, so a wait to the due time itself would run a callback in the next millisecond in the "
    "share the table calls crossed, and that millisecond is lost to the schedule's period; the sleep is "
    "a `select` in the process, with no request to the server. Where short sleeps are not precise "
    "(checked by the library's thread at its first start), it waits on the high-resolution waitable "
    "timer instead.")


# What holds a goal that is not met there, by kind of goal; each is said only when a goal of its kind
# is not met in the run. Under Wine it is said from the run's own figures (wine_holds).
HOLDS = {
    "emu-delivery":
        "**Lateness on the emulated host in real time**: where a period's whole backlog falls due at once "
        "(100 and 1000 schedules started together), it drains one callback after another, each with its own "
        "walk of the linear queue for the re-queue (section 3), so the last of the burst is late by the "
        "drain's length; libuv re-queues in a heap. The machine was not idle for this run (see the load "
        "average above), which the 1 ms margin of the goal barely covers.",
    "instructions":
        "**Instructions on Linux**: the queue is the library's linear one, by design, walked with a "
        "`LocalLock`/`LocalUnlock` pair per step (`AddEntry` on every schedule and every delivery's "
        "re-queue, the membership walk and `RemoveEntry` on a delete), and every `ScheduleMessage` and every "
        "delivery kills and re-arms the one timer (`KillTimer`, `SetTimer`) and allocates or re-queues a "
        "record; libuv's heap does neither. By function:",
    "wine-cpu":
        "**CPU under Wine**: every KORVAN.DLL delivery is made by the library's own thread, which pays its "
        "timed wait (a `select`) and the post or the carrier (a `send_message`) on top of what the window's "
        "thread pays; `SetTimer`'s timer is made by the wineserver inside the window thread's own "
        "`get_message`. A lone delivery costs 6 requests against 4 (section 5's table of requests), sent as "
        "posted, and its CPU follows the requests. Where many schedules fall due together, one wait and, when "
        "sent, one carrier serve them all.",
    "wine-delivery":
        "**Lateness under Wine**: the n schedules of a case are made one after another, so their first "
        "deliveries fall due together and go out one per turn of the library's thread, each turn with its "
        "walk of the linear queue for the re-queue; the last of that first burst is late by the burst's "
        "length (section 5's column *p99 after each timer's first* leaves it out). Posted, each turn also "
        "pays a `PostMessageW`, a request to the wineserver.",
}


def wine_holds(r, unmet):
    """What holds the Wine goals not met, from the run's figures: for each case where KORVAN falls short,
    its and SetTimer's CPU by thread and requests per delivery, and the window thread's idle share."""
    out = []
    for arch, name in ARCHS:
        by = keyed(r["wine_m"].get(arch, []))
        rby = keyed(r["wine_req"].get(arch, []))
        runs = r["wine_runs"].get(arch, [])
        if not by or not runs or "round" not in runs[0]:
            continue
        if "wine-cpu" in unmet:
            for s, how in [("korvan-post", "posted"), ("korvan-send", "sent")]:
                qs = round_ratios(runs, s, "settimer", "cpu_us_per_delivery")
                for n, p in CASES:
                    if (n, p) not in qs or median(qs[(n, p)]) <= (1.0 if n >= 10 else 1.5):
                        continue
                    k, t = by.get((s, n, p)), by.get(("settimer", n, p))
                    if not k or not t:
                        continue
                    km, tm = k["ms_per_s"], t["ms_per_s"]
                    req = lambda x: rby.get((x, n, p), {}).get("requests_per_delivery", "–")  # noqa: E731
                    out.append(
                        f"- **CPU under Wine, {how}, {n} × {p} ms** ({name}, {median(qs[(n, p)]):.2f} × SetTimer's): "
                        f"per second, KORVAN.DLL's main thread {fmt(km['main_us'], 1)} ms, library thread "
                        f"{fmt(km['facility_us'], 1)}, wineserver {fmt(km['server_us'], 1)}; SetTimer's main "
                        f"thread {fmt(tm['main_us'], 1)}, wineserver {fmt(tm['server_us'], 1)} (CPU by thread); "
                        f"requests per delivery {req(s)} against {req('settimer')} (requests table, where "
                        "counted).")
        if "wine-delivery" in unmet:
            for s, how in [("korvan-post", "posted"), ("korvan-send", "sent")]:
                for n, p in CASES:
                    k, t = by.get((s, n, p)), by.get(("settimer", n, p))
                    if not k or not t or k.get("all_saturated") or got(t) < 0.97:
                        continue
                    late = float(k["p99_us"]) > 2 * float(t["p99_us"]) + 1000
                    if got(k) >= 0.97 and not late:
                        continue
                    out.append(
                        f"- **Delivery under Wine, {how}, {n} × {p} ms** ({name}): delivered ÷ asked {got(k):.3f}, "
                        f"p99 {float(k['p99_us']) / 1000:,.1f} ms against SetTimer's {got(t):.3f} and "
                        f"{float(t['p99_us']) / 1000:,.1f} ms; the window's thread was idle {k['window_idle']:.2f} "
                        f"of the run (SetTimer's {t['window_idle']:.2f}), its main thread used "
                        f"{fmt(k['ms_per_s']['main_us'], 1)} ms a second (matrix, CPU by thread).")
    return out


def per_round(rows, mine, ref, value, applies=None):
    """Per case, value(KORVAN's row, the reference's row) in each round not saturated in which both ran
    (and, with applies, the reference's row passes it): {(n, period): [value per round]}."""
    out = {}
    for key, rounds in case_rounds(rows).items():
        for k, systems in sorted(rounds.items()):
            if saturation(systems) or mine not in systems or ref not in systems:
                continue
            if applies and not applies(systems[ref]):
                continue
            v = value(systems[mine], systems[ref])
            if v is not None:
                out.setdefault(key, []).append(v)
    return out


def p99_to_bound(k, t):
    b = 2 * float(t["p99_us"]) + 1000
    return float(k["p99_us"]) / b if b > 0 else None


def cpu_ratio(k, t):
    b = float(t["cpu_us_per_delivery"])
    return float(k["cpu_us_per_delivery"]) / b if b > 0 else None


def judged(qs, ok):
    """A goal judged per round: cases met by the median over their rounds, rounds met, over all."""
    cases_met = [key for key, v in qs.items() if ok(median(v))]
    rounds = sum(len(v) for v in qs.values())
    rounds_met = sum(1 for v in qs.values() for x in v if ok(x))
    return len(cases_met) == len(qs), len(cases_met), rounds_met, rounds


def goal_entries(r):
    """Every goal of the report with its verdict: dicts of id, kind, title, where, ok and the text after
    the verdict."""
    goals = []

    def add(gid, kind, title, where, ok, text):
        goals.append({"id": gid, "kind": kind, "title": title, "where": where, "ok": ok, "text": text})

    def rounds_text(qs, digits, cases_met, rounds_met, rounds, worst, unit=""):
        cells = ", ".join(f"{n} × {p}: {min_median(qs[(n, p)], digits or 2)}{unit}" for n, p in worst)
        return (f"{cases_met} of {len(qs)} cases by the median over rounds, {rounds_met} of {rounds} case rounds; "
                f"min / median per round, {cells}")

    # Delivered ÷ asked and p99 lateness, each round against the control in the same round: SetTimer under
    # Wine (rounds not saturated), libuv on Linux.
    places = [(f"under Wine, {name}", r["wine_runs"].get(arch, []), "settimer", "SetTimer",
               [("korvan-post", "posted"), ("korvan-send", "sent")], "wine-delivery", arch)
              for arch, name in ARCHS]
    places.append(("on the emulated host in real time", r["retail"].get("lat_rounds", []), "libuv", "libuv",
                   [("korvan-post", "posted"), ("korvan", "sent")], "emu-delivery", "linux"))
    for where, rows, ref, ref_name, mine, kind, tag in places:
        title = f"Delivered ÷ asked at least 0.97 wherever {ref_name} reaches 0.97"
        if not rows or "round" not in rows[0]:
            add(f"delivered-{tag}", kind, title, where, None, "not measured in this run")
            continue
        for s, how in mine:
            qs = per_round(rows, s, ref, lambda k, t: got(k), lambda t: (got(t) or 0) >= 0.97)
            if qs:
                ok, cm, rm, rn = judged(qs, lambda v: v >= 0.97)
                worst = sorted(qs, key=lambda key: median(qs[key]))[:3]
                add(f"delivered-{tag}-{s}", kind, title, f"{where}, {how}", ok,
                    rounds_text(qs, 3, cm, rm, rn, worst) + " (lowest)")
            qs = per_round(rows, s, ref, p99_to_bound)
            if qs:
                ok, cm, rm, rn = judged(qs, lambda v: v <= 1)
                worst = sorted(qs, key=lambda key: median(qs[key]), reverse=True)[:3]
                add(f"p99-{tag}-{s}", kind, f"p99 lateness within 2 × {ref_name}'s + 1 ms", f"{where}, {how}",
                    ok, rounds_text(qs, None, cm, rm, rn, worst, " × the bound") + " (furthest)")
    # CPU per delivery under Wine, each round against SetTimer in the same round.
    for arch, name in ARCHS:
        runs = r["wine_runs"].get(arch, [])
        if not runs or "round" not in runs[0]:
            continue
        for s, how in [("korvan-post", "posted"), ("korvan-send", "sent")]:
            qs = per_round(runs, s, "settimer", cpu_ratio)
            if not qs:
                continue
            ok, cm, rm, rn = judged(qs, lambda v: v <= 1.5)
            add(f"cpu-{arch}-{s}", "wine-cpu", f"CPU per delivery under Wine, {how}, at most 1.5 × SetTimer's",
                name, ok, rounds_text(qs, None, cm, rm, rn, [k for k in CASES if k in qs]))
            aim = {k: v for k, v in qs.items() if k[0] >= 10}
            if aim:
                ok, cm, rm, rn = judged(aim, lambda v: v <= 1.0)
                add(f"aim-{arch}-{s}", "wine-cpu", "Aim: at n ≥ 10 at most 1.0 × SetTimer's", f"{name}, {how}", ok,
                    f"{cm} of {len(aim)} cases by the median over rounds, {rm} of {rn} case rounds")
    # The two cases of the sent delivery at the platform's own floor, judged against SetTimer's own figure in
    # the same round: a lone one's CPU, and a crowd's p99.
    for arch, name in ARCHS:
        runs = r["wine_runs"].get(arch, [])
        if not runs or "round" not in runs[0]:
            continue
        lone = {k: v for k, v in per_round(runs, "korvan-send", "settimer", cpu_ratio).items() if k == (1, 10)}
        if lone:
            ok, cm, rm, rn = judged(lone, lambda v: v <= 1.3)
            add(f"lone-cpu-{arch}", "wine-cpu", "A lone sent delivery's CPU at most 1.3 × SetTimer's",
                f"{name}, 1 × 10 ms", ok, rounds_text(lone, None, cm, rm, rn, [(1, 10)]))
        crowd = {k: v for k, v in per_round(
            runs, "korvan-send", "settimer",
            lambda k, t: float(k["p99_us"]) / float(t["p99_us"]) if float(t["p99_us"]) > 0 else None).items()
            if k == (1000, 100)}
        if crowd:
            ok, cm, rm, rn = judged(crowd, lambda v: v <= 1.0)
            add(f"crowd-p99-{arch}", "wine-delivery", "A crowded sent delivery's p99 lateness at most SetTimer's own",
                f"{name}, 1000 × 100 ms", ok, rounds_text(crowd, None, cm, rm, rn, [(1000, 100)], " × SetTimer's"))
    # Instruction counts on Linux: they repeat exactly, so each is one figure.
    c = r["retail"]["counts"]
    for label, wl, periods in [("fresh load, queue of 10, uniform periods (section 1)", "w1", "uniform"),
                               ("10 resident, steady state (section 2)", "w3", "steady")]:
        sr = c.get((wl, "korvan-import", "schedule", periods, 10), (None,))[0]
        dr = c.get((wl, "korvan-import", "delete", periods, 10), (None,))[0]
        su = c.get((wl, "libuv", "schedule", periods, 10), (None,))[0]
        du = c.get((wl, "libuv", "delete", periods, 10), (None,))[0]
        if None in (sr, dr, su, du):
            continue
        q = (sr + dr) / (su + du)
        add(f"pair-{wl}", "instructions", "Schedule plus delete at n = 10 through the import library at most "
            "2.0 × libuv's start plus stop", label, q <= 2,
            f"{fmt(sr + dr)} against {fmt(su + du)} instructions, {q:.2f} × (an exact count)")
    steadies = [(n, steady(c, "korvan-import", "schedule", n), steady(c, "korvan-import", "delete", n))
                for n in sorted({k[4] for k in c if k[:4] == ("w3", "korvan-import", "schedule", "steady")})]
    steadies = [(n, a + b) for n, a, b in steadies if a is not None and b is not None]
    if len(steadies) >= 2:
        lo, hi = min(v for _, v in steadies), max(v for _, v in steadies)
        add("pair-flat", "instructions", "The pair's cost flat over the schedules made before", "through the import "
            "library, 10 resident (section 2)", hi <= lo * 1.02,
            f"{fmt(lo)} to {fmt(hi)} instructions per pair after {steadies[0][0]} to {steadies[-1][0]:,} cycles")
    kt = c.get(("w6", "korvan", "turn", "uniform", 10), (None,))[0]
    ut = c.get(("w6", "libuv", "turn", "uniform", 10), (None,))[0]
    if kt and ut:
        add("turn", "instructions", "One delivery at most 1.2 × a libuv turn when one timer is due",
            "10 timers, the head due (section 3)", kt / ut <= 1.2,
            f"{fmt(kt)} against {fmt(ut)} instructions, {kt / ut:.2f} × (an exact count)")
    kd = c.get(("w2", "korvan", "delivery", "uniform", 10), (None,))[0]
    ud = c.get(("w2", "libuv", "delivery", "uniform", 10), (None,))[0]
    if kd and ud:
        add("backlog", "instructions", "One delivery of a backlog of 10 at most 1.2 × libuv's",
            "section 3, uniform periods", kd / ud <= 1.2,
            f"{fmt(kd)} against {fmt(ud)} instructions, {kd / ud:.2f} × (an exact count)")
    return goals


def run_line(r):
    """The commit, date and load of a run, from its machine.txt."""
    got_ = dict(line.split(":", 1) for line in r["machine"].splitlines() if ":" in line)
    return (f"commit {got_.get('commit', '?').split()[0]}, {got_.get('date', '?').strip()}, load "
            f"{got_.get('load', '?').strip().split(' (')[0]} before its real-time runs")


def goals_section(r, prev=None):
    goals = goal_entries(r)
    before = {g["id"]: g for g in goal_entries(prev)} if prev else {}
    md = ["## Against the goals", "",
          "Each goal is judged per round against its control in the same round (under Wine over the rounds not "
          "saturated), and met when the median over the rounds is: each line says in how many cases and in how "
          "many case rounds it was met, with the min and median per round. Instruction counts repeat exactly and "
          "are one figure each."]
    if prev:
        md[-1] += (f" This run is held against the one before it ({run_line(prev)}; this one: {run_line(r)}): a "
                   "verdict that differs between the two is **within noise**, neither met nor missed.")
    else:
        md[-1] += " No earlier run was kept to hold this one against, so no verdict here has been seen to hold twice."
    md.append("")

    unmet = set()
    noise = 0
    for g in goals:
        if g["ok"] is None:
            md.append(f"- **{g['title']}** ({g['where']}): {g['text']}.")
            continue
        was = before.get(g["id"])
        if was is not None and was["ok"] is not None and was["ok"] != g["ok"]:
            noise += 1
            unmet.add(g["kind"])
            v = (f"**within noise** ({'met' if g['ok'] else 'not met'} in this run, "
                 f"{'met' if was['ok'] else 'not met'} in the one before)")
        else:
            v = "**met**" if g["ok"] else "**not met**"
            if not g["ok"]:
                unmet.add(g["kind"])
            if was is not None and was["ok"] is not None:
                v += " in both runs"
        md.append(f"- **{g['title']}** ({g['where']}): {v}; {g['text']}.")
    if prev:
        md += ["", f"{noise} of {len(goals)} verdicts differ between the two runs."]
    md += ["", "Where a goal is not met, what holds it there:", ""]
    for kind, text in HOLDS.items():
        if kind in unmet:
            md.append(f"- {text}")
    if "instructions" in unmet:
        cg = os.path.join(r["res"], "cg")
        for label, prefix in [("`ScheduleMessage` through the import library, steady state at n = 10",
                               "w3;korvan-import;schedule;steady;10"),
                              ("`DeleteScheduledMessage` through the import library, steady state at n = 10",
                               "w3;korvan-import;delete;steady;10"),
                              ("one delivery at n = 10, the head due", "w6;korvan;turn;uniform;10")]:
            parts = by_function(cg, prefix)
            if parts:
                md.append(f"  - {label}, instructions per call by function (self): " +
                          ", ".join(f"`{fn}` {v:,.0f}" for fn, v in parts) + ".")
        share = shares(r, "w3", "steady", 10)
        if share:
            md.append("  - `ScheduleMessage` plus `DeleteScheduledMessage` through the import library, steady state "
                      "at n = 10, instructions per pair by share: " + "; ".join(
                          f"{name} {v:,.0f}" + (" (" + ", ".join(f"`{fn}` {x:,.0f}" for fn, x in parts) + ")"
                                                if parts else "") for name, v, parts in share) + ".")
    md += wine_holds(r, unmet)
    if not unmet:
        md.append("Every goal measured here is met.")
    md.append("")
    return md


def main():
    res, out_md, out_svg = sys.argv[1], sys.argv[2], sys.argv[3]
    r = load_results(res)
    # The run before, kept by bench/run.sh, to hold each verdict against.
    prev_dir = sys.argv[4] if len(sys.argv) > 4 else None
    prev = load_results(prev_dir) if prev_dir and os.path.exists(os.path.join(prev_dir, "machine.txt")) else None
    write_svg(out_svg, r["retail"]["counts"], r["lengths"])
    delivered_svg = out_svg[:-4] + "-delivered.svg" if out_svg.endswith(".svg") else out_svg + "-delivered"
    write_delivered_svg(delivered_svg, r)
    r["delivered_svg"] = os.path.basename(delivered_svg)
    md = intro_section(r, os.path.basename(out_svg))
    for section in (schedule_delete_section, steady_section, delivery_section, lateness_section,
                    wine_section):
        md += section(r)
    md += goals_section(r, prev)
    with open(out_md, "w") as f:
        f.write("\n".join(md))


if __name__ == "__main__":
    main()
