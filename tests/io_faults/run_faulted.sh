#!/usr/bin/env bash
# run_faulted.sh PROGRAM.kwasm SEED...: runs a program (a test of
# tests/programs, or one of this folder) with standard input and output on
# pipes, once as it is and once per seed
# with the fault library $KWEL_FAULTIO_LIB preloaded (faultio.c: EINTR,
# EAGAIN and short counts on the pipes). Each faulted run must give the
# normal run's standard output, standard error and exit status byte for
# byte, pass the program's .check script, and must have met faults when the
# program used a pipe.
set -u
src="$1"
shift
: "${KWEL_BIN:?KWEL_BIN must name the bin folder of the build}"
: "${KWEL_FAULTIO_LIB:?KWEL_FAULTIO_LIB must name the fault library}"
srcdir="$(cd "$(dirname "$src")" && pwd)"
name="$(basename "$src" .kwasm)"
base="$srcdir/$name"
exe="$name.kwx"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if ! "$KWEL_BIN/kwelasm" "$src" -o "$work/$exe" >"$work/asm.log" 2>&1; then
  echo "FAIL: $name: kwelasm failed:"; cat "$work/asm.log"; exit 1
fi
stdin=/dev/null
[ -f "$base.in" ] && stdin="$base.in"
# NAME.in.sh: a script whose output is the standard input (large inputs).
if [ -f "$base.in.sh" ]; then
  bash "$base.in.sh" >"$work/input" || exit 1
  stdin="$work/input"
fi

# run DIR [VAR=VALUE...]: the program in the fresh folder DIR; its standard
# input comes from a pipe, its standard output goes into one.
run() {
  local dir="$1"
  shift
  mkdir "$dir" && cp "$work/$exe" "$dir/" || return 1
  (
    cd "$dir" || exit 1
    cat "$stdin" | env -u OKWELRUNPARAM -u KWELRUNPARAM -u KWELSIGPIPE "$@" \
      "$KWEL_BIN/kwelrun" "$exe" 2>err | cat >out
    echo "${PIPESTATUS[1]}" >status
  )
}

run "$work/normal" || exit 1
fail=0
for seed in "$@"; do
  dir="$work/seed$seed"
  log="$work/seed$seed.log"
  run "$dir" LD_PRELOAD="$KWEL_FAULTIO_LIB" KWEL_FAULTIO_SEED="$seed" KWEL_FAULTIO_LOG="$log" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" || exit 1
  for f in out err status; do
    if ! cmp -s "$work/normal/$f" "$dir/$f"; then
      echo "FAIL: $name (seed $seed): $f differs from the normal run:"
      diff "$work/normal/$f" "$dir/$f" | head -20
      fail=1
    fi
  done
  if [ -f "$base.check" ] && ! (cd "$dir" && EXE="$exe" SRC="$srcdir" bash "$base.check"); then
    echo "FAIL: $name (seed $seed): $name.check failed"
    fail=1
  fi
  # Faults met: the sum of the counts the library logged.
  met="$(awk '{ for (i = 2; i <= NF; i += 2) s += $i } END { print s + 0 }' "$log" 2>/dev/null)"
  if { [ -s "$work/normal/out" ] || [ "$stdin" != /dev/null ]; } && [ "${met:-0}" = 0 ]; then
    echo "FAIL: $name (seed $seed): no fault was injected"
    fail=1
  fi
  echo "$name (seed $seed): $(cat "$log" 2>/dev/null)"
done
[ $fail = 0 ] && echo "ok: $name"
exit $fail
