#!/usr/bin/env python3
"""korvan-sim.exe as a user runs it under Wine, without golden traces: the
emulated host's settings refused with their line, and the runs of the thread
scenarios checked for what they show. Usage: sim_check.py CASE WINE EXE DIR"""
import os
import re
import subprocess
import sys
import tempfile

case, wine, exe, scenarios = sys.argv[1:5]


def run(*args, text=None):
    with tempfile.TemporaryDirectory() as tmp:
        if text is not None:
            path = os.path.join(tmp, "t.scn")
            with open(path, "w") as f:
                f.write(text)
            args = args + (path,)
        for _ in range(4):  # Wine refuses a message-only window now and then
            p = subprocess.run([wine, exe] + list(args), capture_output=True, text=True, timeout=60,
                               cwd=os.path.dirname(exe))
            if not (p.returncode == 1 and "cannot create" in p.stderr):
                break
        return p, (path if text is not None else None)


def fail(why, p):
    sys.exit("%s\n--- status %d\n--- stdout\n%s--- stderr\n%s" % (why, p.returncode, p.stdout, p.stderr))


def recv(out, window, start=0, end=1 << 32):
    return [int(l.split()[0]) for l in out.splitlines()
            if l.split()[1:3] == ["recv", window] and start <= int(l.split()[0]) <= end]


if case == "refused":
    # Each setting the DLL cannot honour, in the file and on the command line,
    # with why and what to do instead.
    for setting, value, why in (
            ("resolution", "55", "its due times fall on whole milliseconds, as at resolution 1"),
            ("resolution", "0", "its due times fall on whole milliseconds, as at resolution 1"),
            ("clock", "0xFFFFFF00", "its clock is the system's, which nobody sets"),
            ("heap", "4096", "its heap is sized when it is built"),
            ("fail-alloc-after", "3", "its LocalAlloc and SetTimer are its own host's"),
            ("settimer-fails", "100 200", "its LocalAlloc and SetTimer are its own host's"),
            ("max-timers", "4", "its LocalAlloc and SetTimer are its own host's")):
        p, path = run(text="window w\n# set-up\n%s %s\nat 0 query\nrun 10\n" % (setting, value))
        want = "korvan-sim: %s:3: setting '%s' is the emulated host's: KORVAN.DLL cannot honour it (%s" % (
            path, setting, why)
        if (p.returncode != 2 or p.stdout != "" or not p.stderr.startswith(want) or
                not p.stderr.endswith("; leave it out here, or run the scenario with korvan-sim on the "
                                      "emulated host\n")):
            fail("%s %s in the file: expected status 2 and %r..." % (setting, value, want), p)
        p, path = run("--" + setting, *value.split(), text="window w\nrun 10\n")
        if p.returncode != 2 or p.stdout != "" or not p.stderr.startswith("korvan-sim: --%s: " % setting):
            fail("--%s: expected status 2 naming the option" % setting, p)
    # resolution 1 states what the DLL does anyway: the run goes ahead, and its
    # summary says where it ran; a busy procedure is told of as it starts.
    for args in ((), ("--resolution", "1")):
        p, path = run(*args, text="resolution 1\nwindow w\non w 0x0400 busy 30\n"
                                  "at 0 schedule A w 0x0400 0 0 50 post\nrun 120\n")
        if (p.returncode != 0 or " ms in real time on Windows (KORVAN.DLL), due on whole milliseconds\n"
                not in p.stderr or not re.search(r"^\d+ recv w 0x0400 ", p.stdout, re.M)):
            fail("resolution 1 %s: expected a run, its summary naming Windows" % " ".join(args), p)
        if not re.search(r"^korvan-sim: \d+ ms: the procedure of w is busy for 30 ms; its thread's "
                         r"deliveries wait until it is done$", p.stderr, re.M):
            fail("no notice on standard error of the busy procedure", p)
    p, _ = run("--help")
    if p.returncode != 0 or "--spy adds no lines" not in p.stdout:
        fail("--help does not say what --spy cannot show", p)
elif case == "threads":
    p, _ = run("--spy", os.path.join(scenarios, "threads.scn"))
    if p.returncode != 0:
        fail("the run did not end with status 0", p)
    out = p.stdout
    if any(int(l.split()[0]) > 1200 for l in out.splitlines()):
        fail("a line after the end of the run", p)
    if re.search(r"^\d+ (timer|SetTimer|KillTimer)", out, re.M):
        fail("--spy printed what the runner cannot see", p)
    slow = recv(out, "slow")
    # While slow's thread was busy 100..400 (its first S), quick and main had
    # their deliveries: about 6 each; at least 3 shows that they were not held.
    for window in ("quick", "main"):
        n = len(recv(out, window, 120, 390))
        if not slow or slow[0] > 150 or n < 3:
            fail("%s got %d deliveries while slow's thread was busy (slow at %s)" % (window, n, slow), p)
    # The main thread's busy spell 700..900 holds up main, not quick.
    if len(recv(out, "quick", 720, 880)) < 2 or recv(out, "main", 720, 880):
        fail("the main thread's busy spell held up the wrong window", p)
    sent = re.findall(r"^\d+ recv quick 0x0404 0x0000 0x00000000 sent TRUE\n\d+ query -> TRUE$", out,
                      re.M)
    if len(sent) < 5:
        fail("R, sent to the window of thread B, came %d times with its query TRUE" % len(sent), p)
    if not re.search(r"^\d+ delete S -> TRUE$", out, re.M):
        fail("delete S did not return TRUE", p)
    if "S          slow" not in p.stderr or "deleted at" not in p.stderr:
        fail("the summary lacks S's end", p)
elif case == "thread-actions":
    p, _ = run(os.path.join(scenarios, "thread-actions.scn"))
    if p.returncode != 0:
        fail("the run did not end with status 0", p)
    out = p.stdout
    lines = out.splitlines()
    destroyed = next((int(l.split()[0]) for l in lines if l.split()[1:] == ["destroy", "gone"]), None)
    if destroyed is None or destroyed > 300:
        fail("gone was not destroyed from the main thread by 300 ms", p)
    if recv(out, "gone", destroyed + 1):
        fail("gone got deliveries after it was destroyed", p)
    # dialog's nested loop on T: home, on the main thread, gets N (made inside
    # the sent delivery) and deletes it, every time.
    n = [l for l in lines if re.match(r"^\d+ schedule N -> 0x", l)]
    d = [l for l in lines if re.match(r"^\d+ delete N -> TRUE$", l)]
    if not n or len(d) < len(n) - 1:
        fail("the schedules made on thread T were not delivered and deleted (%d, %d)" % (len(n), len(d)), p)
    if "deleted at" not in p.stderr:
        fail("the summary lacks D's end", p)
elif case == "errors":
    # What to do, said for each way a run cannot go as asked: no KORVAN.DLL
    # beside the program, a folder for a scenario, and `at` actions that the
    # run ended before (the procedure is busy from about 1 ms to 300, across
    # the end at 100, so the query at 50 is never reached).
    import shutil
    with tempfile.TemporaryDirectory() as alone:
        shutil.copy(exe, alone)
        with open(os.path.join(alone, "t.scn"), "w") as f:
            f.write("window w\nat 0 query\nrun 10\n")
        p = subprocess.run([wine, os.path.join(alone, os.path.basename(exe)), "t.scn"],
                           capture_output=True, text=True, timeout=60, cwd=alone)
        if (p.returncode != 1 or not re.match(
                r"korvan-sim: KORVAN.DLL was not found beside korvan-sim.exe \(.*\), in the current "
                r"folder or on PATH \(error 126\): put the (x64|x86) KORVAN.DLL \(\1\\bin\\ of the ZIP\) "
                r"beside it\n$", p.stderr)):
            fail("no KORVAN.DLL: expected status 1, saying where it was looked for", p)
    p, _ = run(scenarios)
    if p.returncode != 2 or p.stderr != "korvan-sim: %s: a folder, not a scenario file (name a .scn file in it)\n" % scenarios:
        fail("a folder for a scenario: expected status 2, saying it is a folder", p)
    p, path = run("--no-summary", text="window w\non w 0x0400 busy 300\n"
                                      "at 0 schedule A w 0x0400 0 0 1 send\nat 50 query\nrun 100\n")
    if (p.returncode != 4 or re.search(r"query", p.stdout) or
            not p.stderr.endswith("korvan-sim: %s: 1 of the 2 'at' actions due by the end (100 ms) were "
                                  "left undone, as the run ended before it reached them; give it more "
                                  "time (a later 'run') or fewer actions at once\n" % path)):
        fail("an `at` action left undone: expected status 4, saying how many", p)
else:
    sys.exit("no such case: " + case)
