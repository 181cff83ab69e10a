#!/usr/bin/env bash
# device_cases.sh: output that cannot be written. On a full device
# (/dev/full) the flush raises the system error, which, uncaught, ends the
# program with status 2 and the report, also when the flush is the exit
# function's. On a pipe whose reader has gone, the write meets SIGPIPE: by
# default it ends the process (status 128 + 13); ignored, or with a handler
# (which runs), the write fails with EPIPE and raises the system error.
set -u
: "${KWEL_BIN:?KWEL_BIN must name the bin folder of the build}"
here="$(cd "$(dirname "$0")" && pwd)"
programs="$here/../programs"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
for p in "$here/exit_flush" "$here/pipe_writer" "$programs/channels/big_output"; do
  if ! "$KWEL_BIN/kwelasm" "$p.kwasm" -o "$(basename "$p").kwx" >asm.log 2>&1; then
    echo "FAIL: kwelasm $p.kwasm:"; cat asm.log; exit 1
  fi
done
full='Fatal error: exception Sys_error("No space left on device")'
broken='Fatal error: exception Sys_error("Broken pipe")'
fail=0
# check CASE STATUS WANT_STATUS WANT_ERR [WANT_OUT]
check() {
  local got_err got_out
  got_err="$(cat err)"
  if [ "$2" != "$3" ] || [ "$got_err" != "$4" ]; then
    echo "FAIL: $1: status $2 (expected $3), standard error:"; cat err
    echo "expected:"; printf '%s\n' "$4"
    fail=1
  fi
  if [ $# -ge 5 ]; then
    got_out="$(cat out)"
    if [ "$got_out" != "$5" ]; then
      echo "FAIL: $1: standard output:"; cat out; fail=1
    fi
  fi
  [ $fail = 0 ] && echo "ok: $1"
}

"$KWEL_BIN/kwelrun" exit_flush.kwx >out 2>err
check "exit function flushing to a file" $? 0 "" "hello"
"$KWEL_BIN/kwelrun" exit_flush.kwx >/dev/full 2>err
check "exit function flushing to /dev/full" $? 2 "$full"
"$KWEL_BIN/kwelrun" big_output.kwx >/dev/full 2>err
check "puts flushing to /dev/full" $? 2 "$full"

# The reader ("true") may still be starting when the first writes go out;
# they fill the pipe, and the writes after its end fail.
PIPE_ACTION=default "$KWEL_BIN/kwelrun" pipe_writer.kwx 2>err | true
check "closed reader, SIGPIPE default" "${PIPESTATUS[0]}" 141 ""
PIPE_ACTION=ignore "$KWEL_BIN/kwelrun" pipe_writer.kwx 2>err | true
check "closed reader, SIGPIPE ignored" "${PIPESTATUS[0]}" 2 "$broken"
PIPE_ACTION=handle "$KWEL_BIN/kwelrun" pipe_writer.kwx 2>err | true
check "closed reader, SIGPIPE handled" "${PIPESTATUS[0]}" 2 "sigpipe handler: -8
$broken"
exit $fail
