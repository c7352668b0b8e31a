#!/usr/bin/env python3
"""Holds runs of korvan-sim.exe against the real KORVAN.DLL under Wine against
the emulated host's runs of the same scenarios in virtual time.

Each scenario of tests/sim/scenarios/ and examples/ that the DLL can run, and
random scenarios made here from a printed seed, is run by korvan-sim.exe,
which saves its trace (--save-trace); then `korvan-sim --compare` runs the
scenario on the emulated host and holds the two runs against each other by
the rules and allowances that it states (tools/korvan-sim/compare.cpp,
docs/korvan-sim.md "The conformance stage"): the stage and the option are
one comparison.

A mismatch prints the scenario and what --compare printed (the deliveries of
both runs side by side, then each rule that the runs break); the exit status
is then 1.
"""
import argparse
import concurrent.futures
import os
import random
import subprocess
import sys
import tempfile
import time

RUN_TIMEOUT_S = 40
# What korvan-sim says, with status 2, of a scenario its host cannot run.
REFUSALS = ("is the emulated host's: KORVAN.DLL cannot honour it", "the emulated host has one thread")
START_TRIES = 4



# --- Scenarios --------------------------------------------------------------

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


def compare(sim, trace, path):
    """`korvan-sim --compare`: the emulated host's run of the scenario held
    against the saved trace of korvan-sim.exe's."""
    p = subprocess.run(["timeout", "-k", "5", str(RUN_TIMEOUT_S), sim, "--compare", trace, path],
                       capture_output=True, text=True)
    return Run(p.returncode, p.stdout, p.stderr)


def could_not_start(run):
    """A run that Wine did not get going: a status korvan-sim never returns,
    a window that could not be made, or no summary at all (every run that
    starts ends with one)."""
    return (run.status not in (0, 2, 3, 4) or (run.status == 1 and "cannot create" in run.err) or
            (run.status == 0 and " ms in real time" not in run.err))


def run_windows(wine, exe, path, trace, env):
    """A run under Wine, its trace saved to `trace`; one that could not
    start (Wine refuses a message-only window now and then while many
    processes start) is tried again."""
    for attempt in range(START_TRIES):
        p = subprocess.run(["timeout", "-k", "5", str(RUN_TIMEOUT_S), wine, exe,
                            "--save-trace", trace, path],
                           capture_output=True, text=True, env=env, cwd=os.path.dirname(exe))
        run = Run(p.returncode, p.stdout, p.stderr)
        run.attempts = attempt + 1
        if not could_not_start(run) or run.status == 124:
            return run
        time.sleep(0.5)
    return run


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
    traces = [os.path.splitext(c[1])[0] + ".windows.trace" for c in cases]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        wins = list(pool.map(lambda c: run_windows(args.wine, args.exe, c[0][1], c[1], env),
                             zip(cases, traces)))
    failed = skipped = 0
    for (name, path, text), trace, win in zip(cases, traces, wins):
        # A scenario that one host refuses before it runs (a setting only the
        # emulated host honours, or threads there) is not compared; the
        # refusal says which line.
        cmp = None
        if win.status in (0, 3):
            cmp = compare(args.sim, trace, path)
        refusal = next((r.err.strip() for r in (win, cmp) if r is not None and r.status == 2 and
                        not r.out and any(why in r.err for why in REFUSALS)), None)
        if refusal is not None and not name.startswith("generated-"):
            skipped += 1
            print("  skipped %s: %s" % (name, refusal))
            continue
        if cmp is not None and cmp.status == 0:
            continue
        failed += 1
        differs = [l for l in (cmp.out if cmp else "").splitlines()
                   if l.startswith("korvan-sim: the runs differ: ")]
        why = ("korvan-sim.exe exited with status %d" % win.status if cmp is None else
               differs[0][len("korvan-sim: the runs differ: "):] if differs else
               "korvan-sim --compare exited with status %d" % cmp.status)
        print("\nMISMATCH %s %s: %s" % (args.arch, name, why))
        print("--- scenario (%s)\n%s" % (path, text))
        if cmp is not None:
            print("--- korvan-sim --compare %s %s\n%s%s" % (trace, path, cmp.out, cmp.err))
        if win.err.strip():
            print("--- korvan-sim.exe, standard error\n%s" % win.err)
    retried = sum(1 for w in wins if getattr(w, "attempts", 1) > 1)
    print("conformance %s: %d of %d scenarios agree, %d skipped (%d started again), %.0f s" % (
        args.arch, len(cases) - failed - skipped, len(cases) - skipped, skipped, retried,
        time.time() - start), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
