#!/usr/bin/env python3
"""Holds runs of korvan-sim.exe against the real KORVAN.DLL under Wine against
the emulated host's runs of the same scenarios in virtual time.

Each scenario of tests/sim/scenarios/ and examples/ that the DLL can run, and
random scenarios made here from a printed seed, is run by both; then

  - every schedule, delete, delete-handle and query result agrees exactly;
  - each kind of delivery (window, message, parameters, posted or sent) comes
    as often, within DELIVERY_SLACK + DELIVERY_SLACK_PER_S per second of run;
  - deliveries to one window come in the same order wherever the emulated
    host's times for them lie ORDER_GAP_MS or more apart, and two schedules
    made by one `at` action time with one period and one way of delivery
    come in the order in which they were made, every time;
  - no delivery of a schedule comes after its delete returned TRUE (one
    posted message already in the window's queue excepted), and no line
    after the time of `run`;
  - the summary's end column agrees (a delete's time within the slack of the
    order check).

A mismatch prints the scenario, both traces side by side and the first
difference; the exit status is then 1.
"""
import argparse
import concurrent.futures
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import time

DELIVERY_SLACK = 1
DELIVERY_SLACK_PER_S = 2
ORDER_GAP_MS = 20
ON_TIME_MS = 5  # a delivery this close to its expected time shows when its period began
TIMER_MINIMUM_MS = 10  # the Windows host's period-0 bound: shorter periods are not counted
BACKLOG_STEP_MS = 2  # what one delivery of a backlog may take under Wine
END_SLACK_MS = 60
RUN_TIMEOUT_S = 40
# What korvan-sim says, with status 2, of a scenario its host cannot run.
REFUSALS = ("is the emulated host's: KORVAN.DLL cannot honour it", "the emulated host has one thread")
START_TRIES = 4



# --- Scenarios --------------------------------------------------------------

class Schedule:
    def __init__(self, ident, window, message, wparam, lparam, delay, flags, at, reaction):
        self.ident, self.window, self.delay, self.at, self.reaction = ident, window, delay, at, reaction
        self.posted = flags & 1 == 1
        self.key = (window, "0x%04X" % message, "0x%04X" % wparam, "0x%08X" % (lparam & 0xFFFFFFFF),
                    "posted" if self.posted else "sent")


def number(text):
    return int(text, 0)


def read_scenario(text):
    """What the comparison needs of a scenario: its schedule actions, the
    actions that reactions perform and the end of the run."""
    schedules, reaction_kinds, run = [], set(), 0
    for raw in text.splitlines():
        t = raw.split("#", 1)[0].split()
        if not t:
            continue
        if t[0] == "run":
            run = number(t[1])
        action, at, reaction = None, None, False
        if t[0] == "at":
            action, at = t[2:], number(t[1])
        elif t[0] == "on":
            action, reaction = t[3:], True
        if not action:
            continue
        if reaction:
            reaction_kinds.add(action[0] if action[0] != "schedule" else "schedule " + action[1])
            if action[0] == "delete":
                reaction_kinds.add("delete " + action[1])
        if action[0] == "schedule":
            flags = {"post": 1, "send": 0}.get(action[7])
            flags = number(action[7]) if flags is None else flags
            lparam = int(action[5]) if action[5].startswith("-") else number(action[5])
            schedules.append(Schedule(action[1], action[2], number(action[3]), number(action[4]),
                                      lparam, number(action[6]), flags, at, reaction))
    return schedules, reaction_kinds, run


def generate(rng, index):
    """A random scenario the DLL can run: periods of 50 ms or more, a run of
    2 s or less, every schedule with a message of its own."""
    lines = ["# generated scenario %d" % index]
    windows = ["w%d" % i for i in range(rng.randint(1, 3))]
    lines += ["window " + w for w in windows]
    run = rng.randrange(400, 2001, 100)
    # `at` actions keep clear of the end, which a busy procedure can push
    # them past on a real clock.
    last = run - 250
    made = []  # (id, window, message, at, delay, post)
    events = []
    reactions = []
    for i in range(rng.randint(1, 5)):
        ident = "S%d" % i
        if made and rng.random() < 0.3:
            # One time, one period, one way of delivery: a pair whose order is known.
            _, _, _, at, delay, post = rng.choice(made)
        else:
            at = rng.choice([0, 0] + list(range(0, last // 2, 10)))
            delay = rng.randrange(50, 401, 10)
            post = rng.random() < 0.5
        window = rng.choice(windows)
        message = 0x0400 + i
        made.append((ident, window, message, at, delay, post))
        events.append((at, "schedule %s %s 0x%04X 0x%04X 0x%08X %d %s" % (
            ident, window, message, rng.randrange(0x10000), rng.randrange(1 << 32), delay,
            "post" if post else "send")))
    for ident, window, message, at, delay, post in made:
        r = rng.random()
        if r >= 0.15 and r < 0.25 and any(" query" in x for x in reactions):
            r = 1.0
        if r < 0.15:
            reactions.append("on %s 0x%04X busy %d" % (window, message,
                                                        rng.randrange(5, min(40, delay // 4))))
        elif r < 0.25:
            reactions.append("on %s 0x%04X query" % (window, message))
        elif r < 0.32:
            # A one-shot: the procedure deletes the schedule on its first
            # delivery (and no `at` action deletes it too).
            reactions.append("on %s 0x%04X delete %s" % (window, message, ident))
            continue
        r = rng.random()
        if r < 0.35:
            t = rng.randrange(at + 5, last, 10) if at + 5 < last else last
            events.append((t, "delete " + ident))
            if rng.random() < 0.3:
                events.append((min(last, t + rng.randrange(0, 200, 10)), "delete " + ident))
        elif r < 0.45 and at > 0:
            events.append((rng.randrange(0, at), "delete " + ident))  # before it exists: FALSE
    # Results of reactions come in the order of the deliveries, which timing
    # moves: one reaction at most queries, and then no `at` action does.
    for _ in range(0 if any(" query" in r for r in reactions) else rng.randint(0, 3)):
        events.append((rng.randrange(0, last, 10) + 5, "query"))
    if rng.random() < 0.2:
        events.append((rng.randrange(0, last, 10) + 5, "delete-handle " + rng.choice(["0", "0xBEEF"])))
    if rng.random() < 0.15 and len(windows) > 1:
        events.append((rng.randrange(last // 2, last, 10) + 5, "destroy " + windows[-1]))
    if rng.random() < 0.1:
        events.append((rng.randrange(100, last, 10) + 5, "busy %d" % rng.randrange(20, 150)))
    lines += reactions
    lines.append("")
    lines += ["at %d %s" % e for e in sorted(events, key=lambda e: e[0])]
    lines += ["", "run %d" % run]
    return "\n".join(lines) + "\n"


# --- Running ----------------------------------------------------------------

class Run:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err
        self.lines = [l for l in out.splitlines() if l.strip()]
        self.ends = {}
        for l in err.splitlines():
            m = re.match(r"^  (\S+)\s+(\S+)\s+(\d+)\s+(post|send)\s+(\d+)\s+\S+\s+\S+\s+(.*)$", l)
            if m:
                self.ends[m.group(1)] = m.group(6)


def run_emulated(sim, path):
    p = subprocess.run(["timeout", "-k", "5", str(RUN_TIMEOUT_S), sim, path],
                       capture_output=True, text=True)
    return Run(p.returncode, p.stdout, p.stderr)


def could_not_start(run):
    """A run that Wine did not get going: a status korvan-sim never returns,
    a window that could not be made, or no summary at all (every run that
    starts ends with one)."""
    return (run.status not in (0, 2, 3) or (run.status == 1 and "cannot create" in run.err) or
            (run.status == 0 and " ms in real time" not in run.err))


def run_windows(wine, exe, path, env):
    """A run under Wine; one that could not start (Wine refuses a
    message-only window now and then while many processes start) is tried
    again."""
    for attempt in range(START_TRIES):
        p = subprocess.run(["timeout", "-k", "5", str(RUN_TIMEOUT_S), wine, exe, path],
                           capture_output=True, text=True, env=env, cwd=os.path.dirname(exe))
        run = Run(p.returncode, p.stdout, p.stderr)
        run.attempts = attempt + 1
        if not could_not_start(run) or run.status == 124:
            return run
        time.sleep(0.5)
    return run


# --- Comparing --------------------------------------------------------------

def parse(run):
    """Events of a trace: (index, time, kind, key, result)."""
    out = []
    for i, line in enumerate(run.lines):
        t = line.split()
        time_ms, rest = int(t[0]), t[1:]
        if rest[0] == "recv":
            out.append((i, time_ms, "recv", tuple(rest[1:6]), rest[6]))
        elif rest[0] in ("schedule", "delete", "delete-handle"):
            out.append((i, time_ms, "result", rest[0] + " " + rest[1], rest[3]))
        elif rest[0] == "query":
            out.append((i, time_ms, "result", "query", rest[2]))
        else:
            out.append((i, time_ms, rest[0], tuple(rest[1:]), None))
    return out


def compare(text, emu, win):
    """The first difference between the two runs, or None."""
    schedules, reaction_kinds, run_ms = read_scenario(text)
    seconds = max(1.0, run_ms / 1000.0)
    slack = DELIVERY_SLACK + math.ceil(DELIVERY_SLACK_PER_S * seconds)
    if emu.status != 0 or win.status != 0:
        return "exit status: emulated host %d, Windows %d" % (emu.status, win.status)
    e, w = parse(emu), parse(win)
    for name, events in (("emulated host", e), ("Windows", w)):
        late = [ev for ev in events if ev[1] > run_ms]
        if late:
            return "%s: line %d comes after the end (run %d): %s" % (
                name, late[0][0] + 1, run_ms, (emu if events is e else win).lines[late[0][0]])

    # Results, exactly; those of reactions as far as both runs go.
    def results(events):
        by = {}
        for ev in events:
            if ev[2] == "result":
                by.setdefault(ev[3], []).append((ev[4], ev[0]))
        return by
    re_, rw = results(e), results(w)
    for key in sorted(set(re_) | set(rw)):
        a, b = re_.get(key, []), rw.get(key, [])
        for k in range(min(len(a), len(b))):
            if a[k][0] != b[k][0]:
                return "result %d of '%s': emulated host %s (line %d), Windows %s (line %d)" % (
                    k + 1, key, a[k][0], a[k][1] + 1, b[k][0], b[k][1] + 1)
        by_reaction = key in reaction_kinds or key.split()[0] in reaction_kinds
        if len(a) != len(b) and (not by_reaction or len(b) > len(a) + slack or
                                 len(b) < len(a) * 0.5 - slack):
            return "'%s' ran %d times on the emulated host, %d on Windows" % (key, len(a), len(b))

    # Deliveries per kind. Both hosts drain a backlog back to back, but under
    # Wine each delivery of one costs a little real time: a period p can
    # stretch to p + BACKLOG_STEP_MS * (n - 1) with n schedules.
    fast = {s.key for s in schedules if s.delay < TIMER_MINIMUM_MS}
    others = max(0, sum(1 for s in schedules if s.delay >= TIMER_MINIMUM_MS) - 1)
    def fewest(key, n):
        periods = [s.delay for s in schedules if s.key == key and s.delay >= TIMER_MINIMUM_MS]
        if not periods:
            return n - slack
        p = min(periods)
        return math.floor(n * p / (p + BACKLOG_STEP_MS * others)) - slack
    # A busy procedure stops the emulated host's one thread, timer and all,
    # and each period runs from the delivery that started it, so the time
    # is lost. On Windows the library's own thread keeps the timer: a posted
    # delivery is posted on time and waits in the queue. There a schedule
    # may come as often as its period allows over the whole run.
    busy = re.search(r"^[^#\n]*\bbusy\b", text, re.M) is not None
    def most(key, n):
        if not busy:
            return n + slack
        ideal = max([(run_ms - (s.at or 0)) // s.delay for s in schedules
                     if s.key == key and s.delay >= TIMER_MINIMUM_MS] or [0])
        return max(n, ideal) + slack
    def counts(events):
        c = {}
        for ev in events:
            if ev[2] == "recv":
                c[ev[3]] = c.get(ev[3], 0) + 1
        return c
    ce, cw = counts(e), counts(w)
    for key in sorted(set(ce) | set(cw)):
        if key in fast:
            continue
        n, m = ce.get(key, 0), cw.get(key, 0)
        if m > most(key, n) or m < fewest(key, n):
            return "deliveries of %s: %d on the emulated host, %d on Windows (%d to %d agree)" % (
                " ".join(key), n, m, max(0, fewest(key, n)), most(key, n))

    # Order: on each host, deliveries to one window in one way (posted or
    # sent) come in the order of their expected times wherever these lie
    # ORDER_GAP_MS or more apart. A delivery is expected one period after the
    # one before it of its schedule, the first one period after the call.
    for name, events, r in (("emulated host", e, emu), ("Windows", w, win)):
        why = order_fault(name, events, r, schedules)
        if why:
            return why
    pos_w = {}
    seen = {}
    for ev in w:
        if ev[2] == "recv":
            seen[ev[3]] = seen.get(ev[3], 0) + 1
            pos_w[(ev[3], seen[ev[3]])] = (ev[0], ev[1])
    # Pairs made at one `at` time with one period and one way of delivery.
    made = [s for s in schedules if not s.reaction]
    for i, s in enumerate(made):
        for t in made[i + 1:]:
            if (s.at, s.delay, s.posted) != (t.at, t.delay, t.posted) or s.key == t.key:
                continue
            for k in range(1, 1000):
                a, b = (s.key, k), (t.key, k)
                if a not in pos_w or b not in pos_w:
                    break
                if pos_w[a][0] > pos_w[b][0]:
                    return ("order of %s and %s, made at %d with one period: delivery %d of %s "
                            "(Windows %d) came after that of %s (Windows %d)" % (
                                s.ident, t.ident, s.at, k, s.ident, pos_w[a][1], t.ident, pos_w[b][1]))

    # Nothing after a TRUE delete of a schedule made once by an `at` action,
    # except posted messages that fell due before it: those were in the
    # window's queue already.
    for name, events in (("emulated host", e), ("Windows", w)):
        why = delivery_after_delete(name, events, schedules)
        if why:
            return why

    # The summary's end column.
    for label in sorted(set(emu.ends) | set(win.ends)):
        a, b = emu.ends.get(label), win.ends.get(label)
        if a is None or b is None:
            if "#" in label:
                continue  # a reaction ran a schedule action a different number of times
            return "schedule %s is in one summary only (emulated host: %s, Windows: %s)" % (label, a, b)
        ma, mb = re.match(r"deleted at (\d+)(.*)", a), re.match(r"deleted at (\d+)(.*)", b)
        if ma and mb:
            if ma.group(2) != mb.group(2) or abs(int(ma.group(1)) - int(mb.group(1))) > END_SLACK_MS:
                return "end of %s: emulated host '%s', Windows '%s'" % (label, a, b)
        elif a != b:
            return "end of %s: emulated host '%s', Windows '%s'" % (label, a, b)
    return None


def delivery_after_delete(name, events, schedules):
    made = {}
    for s in schedules:
        made.setdefault(s.ident, []).append(s)
    once = {g[0].key: g[0] for g in made.values()
            if len(g) == 1 and not g[0].reaction and [t.key for t in schedules].count(g[0].key) == 1}
    # Per schedule: when its period last began for certain (the call, or a
    # delivery on time), and how many deliveries came since. The k-th next
    # delivery falls due no earlier than that time plus k periods.
    began, since, deleted = {}, {}, {}
    for ev in events:
        if ev[2] == "result" and ev[3].split()[0] in ("schedule", "delete"):
            ident = ev[3].split()[1]
            s = made.get(ident, [None])[0]
            if s is None or s.key not in once:
                continue
            if ev[3].startswith("schedule ") and ev[4] != "0":
                began[s.key], since[s.key] = ev[1], 0
            elif ev[3].startswith("delete ") and ev[4] == "TRUE" and s.key not in deleted:
                deleted[s.key] = ev
        elif ev[2] == "recv" and ev[3] in once and ev[3] in began:
            s = once[ev[3]]
            due = began[s.key] + (since[s.key] + 1) * s.delay
            gone = deleted.get(s.key)
            if gone and (not s.posted or due > gone[1] + ON_TIME_MS):
                return ("%s: %s delivered at %d (line %d), after its delete returned TRUE at %d "
                        "(line %d)%s" % (name, s.ident, ev[1], ev[0] + 1, gone[1], gone[0] + 1,
                                         "" if not s.posted else
                                         ", due no earlier than %d" % due))
            if ev[1] - due <= ON_TIME_MS:
                began[s.key], since[s.key] = ev[1], 0
            else:
                since[s.key] += 1
    return None


def order_fault(name, events, run, schedules):
    made = {}
    for s in schedules:
        made.setdefault(s.ident, []).append(s)
    by_key = {g[0].key: g[0] for g in made.values()
              if len(g) == 1 and not g[0].reaction and [t.key for t in schedules].count(g[0].key) == 1}
    last = {}  # key -> time of the schedule call or the delivery before
    expected = []  # (window, how, expected, index, time, key)
    for ev in events:
        if ev[2] == "result" and ev[3].startswith("schedule "):
            ident = ev[3].split()[1]
            if ident in made and made[ident][0].key in by_key and ev[4] != "0":
                last[made[ident][0].key] = ev[1]
        elif ev[2] == "recv" and ev[3] in by_key and ev[3] in last:
            # The entry went back into the queue when it was handed over,
            # which the trace shows only when the delivery came on time: after
            # a late one (a busy procedure held the window's thread) the next
            # expected time is not known, and that delivery is left out.
            due = last.pop(ev[3]) + by_key[ev[3]].delay
            expected.append((ev[3][0], ev[3][4], due, ev[0], ev[1], ev[3]))
            if ev[1] - due <= ON_TIME_MS:
                last[ev[3]] = ev[1]
    for i, a in enumerate(expected):
        for b in expected[i + 1:]:
            if a[:2] == b[:2] and b[2] + ORDER_GAP_MS <= a[2]:
                return ("%s: order at %s: %s, expected at %d, came at %d (line %d), after %s, "
                        "expected at %d, at %d (line %d)" % (
                            name, a[0], " ".join(b[5][1:]), b[2], b[4], b[3] + 1,
                            " ".join(a[5][1:]), a[2], a[4], a[3] + 1))
    return None


def side_by_side(emu, win):
    width = max([len(l) for l in emu.lines] + [20])
    rows = ["    %-*s | %s" % (width, "emulated host (virtual time)", "Windows (real time)")]
    for i in range(max(len(emu.lines), len(win.lines))):
        a = emu.lines[i] if i < len(emu.lines) else ""
        b = win.lines[i] if i < len(win.lines) else ""
        rows.append("%3d %-*s | %s" % (i + 1, width, a, b))
    return "\n".join(rows)


# --- Main -------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sim", required=True, help="the emulated host's korvan-sim")
    ap.add_argument("--exe", required=True, help="korvan-sim.exe, next to its KORVAN.DLL")
    ap.add_argument("--wine", required=True, help="the Wine loader for the architecture")
    ap.add_argument("--arch", required=True, help="a name for the report (x64, x86)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--count", type=int, default=60, help="random scenarios")
    ap.add_argument("--jobs", type=int, default=6, help="Wine runs at once")
    ap.add_argument("--work", default=None, help="folder for the scenarios and traces")
    ap.add_argument("scenarios", nargs="*", help="scenario files to hold against both hosts")
    args = ap.parse_args()

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print("conformance %s: seed %d (--seed %d repeats it), %d random scenarios" % (
        args.arch, seed, seed, args.count), flush=True)
    work = args.work or tempfile.mkdtemp(prefix="korvan-conformance-")
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, WINEDEBUG="-all")

    cases = []  # (name, path, text): the files as they stand
    for path in args.scenarios:
        with open(path) as f:
            cases.append((os.path.basename(path), f.read()))
    rng = random.Random(seed)
    for i in range(args.count):
        cases.append(("generated-%02d.scn" % i, generate(rng, i)))
    for i, (name, text) in enumerate(cases):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        cases[i] = (name, path, text)

    start = time.time()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        wins = list(pool.map(lambda c: run_windows(args.wine, args.exe, c[1], env), cases))
    emus = [run_emulated(args.sim, c[1]) for c in cases]
    failed = skipped = 0
    for (name, path, text), emu, win in zip(cases, emus, wins):
        # A scenario that one host refuses before it runs (a setting only the
        # emulated host honours, or threads there) is not compared; the
        # refusal says which line.
        refusal = next((r.err.strip() for r in (win, emu) if r.status == 2 and not r.out and
                        any(why in r.err for why in REFUSALS)), None)
        if refusal is not None and not name.startswith("generated-"):
            skipped += 1
            print("  skipped %s: %s" % (name, refusal))
            continue
        why = compare(text, emu, win)
        if why is None:
            continue
        failed += 1
        print("\nMISMATCH %s %s: %s" % (args.arch, name, why))
        print("--- scenario (%s)\n%s--- traces\n%s" % (path, text, side_by_side(emu, win)))
        if emu.err.strip() or win.err.strip():
            print("--- emulated host, standard error\n%s--- Windows, standard error\n%s" % (
                emu.err, win.err))
    retried = sum(1 for w in wins if getattr(w, "attempts", 1) > 1)
    print("conformance %s: %d of %d scenarios agree, %d skipped (%d started again), %.0f s" % (
        args.arch, len(cases) - failed - skipped, len(cases) - skipped, skipped, retried,
        time.time() - start), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
