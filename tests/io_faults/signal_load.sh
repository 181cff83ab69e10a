#!/usr/bin/env bash
# signal_load.sh: 10000 SIGUSR1 sent to signal_load.kwasm while it copies
# 100 batches of lines from a FIFO to standard output, allocating, with a
# minor heap of 4k words so that collections run all along (and, in builds
# with checks, the heap check after each). The copy must be exact, the
# report complete, the handler must have run, and the status must be 0.
set -u
: "${KWEL_BIN:?KWEL_BIN must name the bin folder of the build}"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1
if ! "$KWEL_BIN/kwelasm" "$here/signal_load.kwasm" -o signal_load.kwx >asm.log 2>&1; then
  echo "FAIL: kwelasm:"; cat asm.log; exit 1
fi
mkfifo input
env -u OKWELRUNPARAM -u KWELSIGPIPE KWELRUNPARAM=s=4k KWEL_HEAP_CHECK=1 KWEL_DEBUG_LOG=debug.log \
  "$KWEL_BIN/kwelrun" signal_load.kwx <input >out 2>err &
pid=$!
exec 3>input
# The handler is installed once "ready" is written; a SIGUSR1 before that
# would end the process.
for _ in $(seq 200); do
  grep -q '^ready$' err && break
  sleep 0.05
done
if ! grep -q '^ready$' err; then
  echo "FAIL: the program did not start:"; cat err; exit 1
fi
sent=0
for batch in $(seq 0 99); do
  seq $((batch * 1000 + 1)) $((batch * 1000 + 1000)) >&3
  for _ in $(seq 100); do
    kill -USR1 "$pid" 2>/dev/null || break 2
    sent=$((sent + 1))
  done
done
exec 3>&-
wait "$pid"
status=$?
pid=""
fail=0
[ "$sent" = 10000 ] || { echo "FAIL: only $sent signals were sent (the program ended early)"; fail=1; }
[ "$status" = 0 ] || { echo "FAIL: exit status $status"; fail=1; }
seq 1 100000 >expected.out
cmp -s expected.out out || { echo "FAIL: the copy differs from the input"; fail=1; }
want="ready
bytes: $(stat -c %s expected.out)
handler ran"
[ "$(cat err)" = "$want" ] || { echo "FAIL: standard error:"; cat err; echo "expected:"; echo "$want"; fail=1; }
# Builds with checks write the debug log: heap checks must have run.
if [ "${KWEL_BUILD_TYPE:-Release}" != Release ]; then
  checks="$(awk '$1 == "heap_checks" { print $2 }' debug.log 2>/dev/null)"
  [ "${checks:-0}" -gt 0 ] || { echo "FAIL: no heap check ran (debug log: $(cat debug.log 2>/dev/null))"; fail=1; }
  echo "heap checks: $checks"
fi
[ $fail = 0 ] && echo "ok: $sent signals, $(stat -c %s out) bytes copied"
exit $fail
