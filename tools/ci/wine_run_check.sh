#!/usr/bin/env bash
# The Wine test launcher (cmake/korvan_wine_run.sh) against a fake loader and
# wineserver that play each way a test program can end: which runs are
# started again, which pass, and what the launcher says and keeps.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
launcher=${KORVAN_WINE_RUN:-$ROOT/cmake/korvan_wine_run.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvan-wine-run-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The fake loader takes the next word of $work/plan for each start of the
# program: pass, fail (a failed assertion after main), early (ends before
# main, status 0), crash (ends before main, status 3), cut (ends after main
# without gtest's summary, status 0, as Wine ends a program whose thread
# faulted). Each start is counted.
cat >"$work/loader" <<'EOF'
#!/usr/bin/env bash
[ "$1" = wineboot.exe ] && exit 0
read -r how rest <"$FAKE_WORK/plan"
echo "$rest" >"$FAKE_WORK/plan"
echo start >>"$FAKE_WORK/starts"
echo "0024:err:module:fake Wine error of a $how start" >&2
case $how in
  pass) echo "Running main() from gtest_main.cc"; echo "[  PASSED  ] 1 test." ;;
  fail) echo "Running main() from gtest_main.cc"; echo "[  FAILED  ] 1 test."; exit 1 ;;
  early) exit 0 ;;
  crash) exit 3 ;;
  cut) echo "Running main() from gtest_main.cc"; echo "[ RUN      ] Suite.Case"; exit 0 ;;
esac
EOF
# The fake server notes how it was called and exits with
# $work/server_status (0: started, 2: one already serves the prefix).
cat >"$work/server" <<'EOF'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_WORK/server_calls"
exit "$(cat "$FAKE_WORK/server_status")"
EOF
chmod +x "$work/loader" "$work/server"
export FAKE_WORK=$work WINEPREFIX=$work/prefix

failures=0
# plan | server status | launcher status | starts | log kept | what the launcher must say
cases=(
  "pass|2|0|1|no|"
  "fail|2|1|1|yes|failed: exit code 1, reached main; not run again"
  "early pass|2|0|2|no|ended before main (exit code 0 after"
  "crash pass|0|0|2|no|wineserver was gone: started a fresh one"
  "crash fail|2|1|2|yes|reached main on its second start; not run again"
  "early crash|2|1|2|yes|did not start twice: exit code 3"
  "cut|2|1|1|yes|exit code 0 without gtest's summary"
)
for row in "${cases[@]}"; do
  IFS='|' read -r plan server_status want_status want_starts want_log want_text <<<"$row"
  rm -rf "$work/logs" "$work/starts" "$work/server_calls"
  echo "$plan" >"$work/plan"
  echo "$server_status" >"$work/server_status"
  said=$(bash "$launcher" run "$work/server" "$work/logs" "$work/loader" prog.exe \
    --gtest_filter=Suite.Case 2>&1)
  status=$?
  starts=$(wc -l <"$work/starts")
  log=no
  [ -f "$work/logs/prog.Suite.Case.log" ] && log=yes
  if [ "$status" != "$want_status" ] || [ "$starts" != "$want_starts" ] || [ "$log" != "$want_log" ] ||
    ! grep -qF -- "$want_text" <<<"$said"; then
    echo "wine_run_check: plan '$plan': status $status (want $want_status), $starts start(s) (want $want_starts), log kept: $log (want $want_log)"
    echo "  launcher said:"
    sed 's/^/    /' <<<"$said"
    failures=$((failures + 1))
  fi
  # Every start again is listed for the stage; nothing else is.
  listed=0
  [ -f "$work/logs/started-again.txt" ] && listed=$(wc -l <"$work/logs/started-again.txt")
  if [ "$listed" != $((want_starts - 1)) ]; then
    echo "wine_run_check: plan '$plan': $listed line(s) in started-again.txt, want $((want_starts - 1))"
    failures=$((failures + 1))
  fi
  # Before a second start the prefix is given a persistent server, which
  # is a fresh one only if the old one is gone.
  asked=$(grep -c -- '-p' "$work/server_calls" 2>/dev/null)
  if [ "${asked:-0}" != $((want_starts - 1)) ]; then
    echo "wine_run_check: plan '$plan': the server was asked to start ${asked:-0} time(s), want $((want_starts - 1))"
    failures=$((failures + 1))
  fi
  # A pass at the second start keeps what Wine said of the first.
  if [ "$status" = 0 ] && [ "$starts" = 2 ] && [ ! -f "$work/logs/prog.Suite.Case.started-again.log" ]; then
    echo "wine_run_check: plan '$plan': no started-again.log for a pass at the second start"
    failures=$((failures + 1))
  fi
  # A failure keeps Wine's error output of the start that failed.
  if [ "$log" = yes ] && ! grep -q "fake Wine error" "$work/logs/prog.Suite.Case.log"; then
    echo "wine_run_check: plan '$plan': the kept log lacks Wine's error output"
    failures=$((failures + 1))
  fi
done

# A program that is not a gtest case has no first line to wait for: one
# start, and its own status.
rm -rf "$work/logs" "$work/starts"
echo "early" >"$work/plan"
bash "$launcher" run "$work/server" "$work/logs" "$work/loader" tool.exe >/dev/null 2>&1
status=$?
if [ "$status" != 0 ] || [ "$(wc -l <"$work/starts")" != 1 ]; then
  echo "wine_run_check: a program run without --gtest_filter was judged by gtest's first line"
  failures=$((failures + 1))
fi

if [ "$failures" -gt 0 ]; then
  echo "wine_run_check: $failures check(s) failed"
  exit 1
fi
echo "the Wine test launcher: ${#cases[@]} ways a test program ends, each started and judged as it should be"
