#!/usr/bin/env bash
# How CTest runs a program under Wine (the environment, WINEPREFIX first,
# comes from KORVAN_WINE_ENV):
#   korvan_wine_run.sh start SERVER LOADER
#       makes the prefix and starts its persistent wineserver and background
#       services, all with their streams away from CTest's pipes (the
#       services would otherwise hold a test's output open); fails only when
#       no server serves the prefix afterwards
#   korvan_wine_run.sh run SERVER LOG_DIR LOADER PROGRAM [ARG...]
#       runs PROGRAM with Wine's error messages on (WINEDEBUG=-all,err+all
#       unless KORVAN_WINE_TEST_DEBUG says otherwise) into LOG_DIR/<test>.log,
#       which is removed when the test passes at its first start, kept as
#       <test>.started-again.log when it passes at its second, and kept when
#       it fails. A failure ends with one line that gives the exit code,
#       whether the program reached main, and the log. A GoogleTest program
#       that reached main passes only with gtest's summary printed: Wine ends
#       a program whose thread faulted with exit code 0.
#
# A GoogleTest program (run with --gtest_filter=) that ends before gtest's
# first line never ran a test: that is neither a pass nor a test's failure.
# It is started again once, with a fresh wineserver when the prefix's server
# is gone, and the start is written to LOG_DIR/started-again.txt for the
# stage to show. A program that reached main is never run again.
set -u

start_server() {
  local server=$1 loader=$2
  mkdir -p "$WINEPREFIX" || return 1
  # Exit status 2: a server already serves the prefix, which is as good.
  "$server" -p </dev/null >/dev/null 2>&1
  local server_status=$?
  [ "$server_status" -eq 0 ] || [ "$server_status" -eq 2 ] || return 1
  "$loader" wineboot.exe -i </dev/null >/dev/null 2>&1 || return 1
  return "$server_status"
}

# Prints how a program ended: its exit code, and the signal if one killed it.
describe_status() {
  local status=$1
  if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
    echo "exit code $status (signal $(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128))))"
  else
    echo "exit code $status"
  fi
}

run_test() {
  local server=$1 log_dir=$2 loader=$3
  shift 3
  local program=$1 is_gtest=0 name arg
  name=$(basename "$program" .exe)
  for arg in "$@"; do
    case $arg in --gtest_filter=*)
      is_gtest=1
      name="$name.${arg#--gtest_filter=}"
      ;;
    esac
  done
  name=${name//[^A-Za-z0-9._-]/_}
  mkdir -p "$log_dir"
  local log="$log_dir/$name.log"
  output=$(mktemp "${TMPDIR:-/tmp}/korvan-wine-run.XXXXXX") || return 1
  trap 'rm -f "$output"' EXIT
  : >"$log"

  local attempt status started elapsed reached
  for attempt in 1 2; do
    echo "--- start $attempt of $name, $(date '+%H:%M:%S')" >>"$log"
    started=$(date +%s%N)
    WINEDEBUG=${KORVAN_WINE_TEST_DEBUG:--all,err+all} "$loader" "$@" 2>>"$log" | tee "$output"
    status=${PIPESTATUS[0]}
    elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
    echo "--- $(describe_status "$status") after $elapsed ms" >>"$log"
    reached=unknown
    if [ "$is_gtest" -eq 1 ]; then
      # gtest_main's first line; gtest flushes its stream once it prints.
      if grep -q -e '^Running main() from' -e '^\[==========\]' "$output"; then
        reached=yes
      else
        reached=no
      fi
    fi
    if [ "$reached" != no ]; then
      break
    fi
    if [ "$attempt" -eq 2 ]; then
      echo "korvan_wine_run: $name did not start twice: $(describe_status "$status"), before main both times; Wine's error output: $log" >&2
      tail -n 40 "$log" >&2
      return 1
    fi
    local server_note
    start_server "$server" "$loader"
    case $? in
      0) server_note="the prefix's wineserver was gone: started a fresh one" ;;
      2) server_note="the prefix's wineserver still serves it" ;;
      *) server_note="no wineserver could be started for the prefix" ;;
    esac
    echo "korvan_wine_run: $name ended before main ($(describe_status "$status") after $elapsed ms, no gtest line); $server_note; starting it again once" | tee -a "$log_dir/started-again.txt" >&2
  done

  # Wine's crash handler ends a program whose thread faulted with exit code
  # 0: a GoogleTest program that passed has printed its summary.
  if [ "$status" -eq 0 ] && [ "$reached" = yes ] && ! grep -q '^\[  PASSED  \]' "$output"; then
    echo "korvan_wine_run: $name failed: exit code 0 without gtest's summary (ended by an unhandled exception?), reached main; not run again; Wine's error output: $log" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  if [ "$status" -eq 0 ]; then
    # What Wine said of a start that ended before main stays for the stage.
    if [ "$attempt" -eq 2 ]; then
      mv "$log" "$log_dir/$name.started-again.log"
    else
      rm -f "$log"
    fi
    return 0
  fi
  local where="reached main"
  [ "$reached" = unknown ] && where="not a gtest program"
  [ "$attempt" -eq 2 ] && where="$where on its second start"
  echo "korvan_wine_run: $name failed: $(describe_status "$status"), $where; not run again; Wine's error output: $log" >&2
  tail -n 40 "$log" >&2
  return 1
}

case ${1:-} in
  start)
    shift
    start_server "$@"
    status=$?
    [ "$status" -eq 0 ] || [ "$status" -eq 2 ]
    ;;
  run)
    shift
    run_test "$@"
    ;;
  *)
    echo "usage: korvan_wine_run.sh start SERVER LOADER | run SERVER LOG_DIR LOADER PROGRAM [ARG...]" >&2
    exit 2
    ;;
esac
