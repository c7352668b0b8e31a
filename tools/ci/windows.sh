#!/usr/bin/env bash
# Stage windows: KORVAN.DLL cross-built with MinGW-w64 for 64-bit (the
# windows preset) and 32-bit Windows (windows-i686), and each one's tests run
# under the matching Wine through CTest. The tests start one persistent
# wineserver in each build's wineprefix and stop it at the end; the trap
# stops them too when the stage is cut short. Both architectures run even
# when the first fails. A failed test's Wine error output stays in
# build/<preset>/wine-logs, and the stage names those logs and every test
# program that had to be started again (cmake/korvan_wine_run.sh). First, a
# configure step without Wine, and one without the cross compiler, are seen
# to fail, saying what to install.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

step "windows: tools"
need_build_tools
need_windows_tools

step "windows: the Wine test launcher against a fake Wine"
bash tools/ci/wine_run_check.sh

step "windows: without Wine or a cross compiler, no green run"
# Wine hidden from the configure step (Debian keeps wine64 and wineserver
# in /usr/lib/wine only): ctest fails, saying what to install, where it
# would otherwise pass the one test that needs no Wine. With the cross
# compilers hidden too, the configure step stops and says so.
absent=$ROOT/build/windows-without-wine
rm -rf "$absent"
mkdir -p "$ROOT/build"
timeout -k 5 180 cmake --preset windows -B "$absent" -DCMAKE_IGNORE_PATH=/usr/lib/wine >"$absent.log" 2>&1
if timeout -k 5 60 ctest --test-dir "$absent" --output-on-failure >>"$absent.log" 2>&1 ||
   ! grep -q "windows.wine_missing .*Failed" "$absent.log" ||
   ! tr -s ' \n' '  ' <"$absent.log" | grep -q "the Wine loader (no wine64 in /usr/lib/wine or on PATH).* not found.*Install Debian's wine wine64 wine32:i386"; then
  echo "windows: a build without Wine did not fail its tests saying what is missing:" >&2
  cat "$absent.log" >&2
  exit 1
fi
grep -m1 -A1 "the Wine loader" "$absent.log"
rm -rf "$absent"
if timeout -k 5 180 cmake --preset windows -B "$absent" -DCMAKE_IGNORE_PATH="/usr/bin;/bin;/usr/local/bin" \
     >"$absent.log" 2>&1 ||
   ! tr -s ' \n' '  ' <"$absent.log" | grep -q "no MinGW-w64 cross compiler for x86_64 .* Install Debian's g++-mingw-w64-x86-64-posix"; then
  echo "windows: a configure step without the cross compiler did not stop saying what is missing:" >&2
  cat "$absent.log" >&2
  exit 1
fi
grep -m1 -A1 "no MinGW-w64 cross compiler" "$absent.log"
rm -rf "$absent" "$absent.log"

export WINEDEBUG=-all
stop_wine() {
  korvan_wine x86_64 stop "$ROOT/build/windows/wineprefix"
  korvan_wine i686 stop "$ROOT/build/windows-i686/wineprefix"
}
trap stop_wine EXIT

# Names what the launcher kept of a preset's run.
report_wine_logs() {
  local logs=$1 log
  if [ -s "$logs/started-again.txt" ]; then
    echo "$(wc -l <"$logs/started-again.txt") test program(s) ended before main and were started again:"
    cat "$logs/started-again.txt"
  fi
  for log in "$logs"/*.log; do
    case $log in
      *.started-again.log) echo "Wine's error output of a start that ended before main: $log" ;;
      *) [ -f "$log" ] && echo "Wine's error output of a failed test: $log" ;;
    esac
  done
  return 0
}

failed=()
for preset in windows windows-i686; do
  step "$preset: configure and build"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j"$JOBS"; }; then
    failed+=("$preset (build)")
    continue
  fi

  step "$preset: tests under Wine"
  logs=$ROOT/build/$preset/wine-logs
  rm -rf "$logs"
  ctest --preset "$preset" || failed+=("$preset (tests)")
  report_wine_logs "$logs"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "windows: failed: ${failed[*]}" >&2
  exit 1
fi
