#!/usr/bin/env bash
# alloc_sweep.sh [--sample K] [--from N] [--to N] [--timeout S] [--benchmarks|--no-benchmarks]
#                BUILD [PROGRAM.kwasm ...]
#
# The allocation-failure sweep: runs each program (default: every program
# test of this folder and the runtime benchmarks of bench/runtime) once to
# count its system allocations A (KWEL_DEBUG_LOG), then once for every N
# from 1 to A with the N-th allocation failing (KWEL_ALLOC_FAIL=N) and once
# with it and every later one failing (N+), the heap check on after every
# collection event. BUILD is a build folder with checks (debug, sanitize or
# torture; release ignores the settings). With --sample K only K values of N
# spread over 1..A are tried (1 and A among them). --from and --to keep
# only the values of N in that range, so that a long sweep can be split
# over several processes.
#
# Every run must end normally, with the out-of-memory exception or with a
# fatal message. A signal, a sanitizer report, a failed heap check or a run
# killed by the timeout (default 60 s) is a fault: the script prints each
# fault with the setting that repeats it, a table of outcomes, and exits 1
# when there was any fault. A program whose expected end is a signal leaves
# no allocation count and is skipped; a build that gives no count at all
# (release) is a fault. A run that ends otherwise (the program caught the
# exception and went on) is counted as "other-end".
set -u
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
sample=0
timeout=60
from=1
to=0
benchmarks=1
while [ $# -gt 0 ]; do
  case "$1" in
    --sample) sample="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --from) from="$2"; shift 2 ;;
    --to) to="$2"; shift 2 ;;
    --benchmarks) benchmarks=1; shift ;;
    --no-benchmarks) benchmarks=0; shift ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: alloc_sweep.sh [--sample K] [--timeout S] BUILD [PROGRAM.kwasm ...]" >&2; exit 2; }
build="$(cd "$1" && pwd)"; shift
export KWEL_BIN="$build/bin" KWEL_LIB="$build/lib" KWEL_TEST_DATA="$root/tests"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1"
programs=()
for p in "$@"; do programs+=("$(cd "$(dirname "$p")" && pwd)/$(basename "$p")"); done
if [ ${#programs[@]} -eq 0 ]; then
  programs=("$here"/*.kwasm "$here"/*/*.kwasm)
  if [ $benchmarks = 1 ]; then programs+=("$root"/bench/runtime/*.kwasm); fi
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# run PROGRAM PREFIX: one run with the current KWEL_* settings; leaves
# PREFIX.err and PREFIX.status; returns 0 when the output was the expected one.
run() {
  local src="$1" prefix="$2"
  case "$src" in
    "$root"/bench/*)
      local name exp
      name="$(basename "$src" .kwasm)"
      exp="$(dirname "$src")/peers/expected/$name.txt"
      [ -f "$work/$name.kwx" ] || "$KWEL_BIN/kwelasm" "$src" -o "$work/$name.kwx" >/dev/null 2>&1
      timeout -s KILL "$timeout" "$KWEL_BIN/kwelrun" "$work/$name.kwx" </dev/null >"$prefix.out" 2>"$prefix.err"
      echo $? >"$prefix.status"
      cmp -s "$prefix.out" "$exp" && [ "$(cat "$prefix.status")" = 0 ]
      ;;
    *)
      KWEL_RUN_TIMEOUT="$timeout" KWEL_RUN_RESULT="$prefix" bash "$here/run_program.sh" "$src" normal >/dev/null
      ;;
  esac
}

# classify PREFIX MATCHED: prints the outcome of a run.
classify() {
  local prefix="$1" matched="$2" status
  status="$(cat "$prefix.status")"
  if grep -q '^heap check' "$prefix.err"; then echo corrupt-heap
  elif grep -qE 'AddressSanitizer|LeakSanitizer|runtime error:' "$prefix.err"; then echo sanitizer
  elif [ "$status" = 137 ]; then echo hang
  elif [ "$matched" = 0 ]; then echo normal
  elif [ "$status" -gt 128 ]; then echo signal
  elif grep -q 'exception Out_of_memory' "$prefix.err"; then echo oom-exception
  elif [ "$status" = 2 ] && [ -s "$prefix.err" ]; then echo fatal-message
  else echo other-end
  fi
}

declare -A total
faults=0
runs=0
printf '%-44s %6s %6s  %s\n' program allocs runs outcomes
for src in "${programs[@]}"; do
  name="${src#"$root"/}"
  rm -f "$work"/*.kwx
  # The reference run: the allocation count, and the run must be clean.
  unset KWEL_ALLOC_FAIL
  export KWEL_HEAP_CHECK=1 KWEL_DEBUG_LOG="$work/log"
  rm -f "$work/log"
  run "$src" "$work/ref"; m=$?
  outcome="$(classify "$work/ref" $m)"
  count="$(awk '$1 == "allocations" { print $2 }' "$work/log" 2>/dev/null)"
  unset KWEL_DEBUG_LOG
  if [ -z "$count" ] && [ $m = 0 ] && [ "$(cat "$work/ref.status")" -gt 128 ]; then
    echo "$name: ends by a signal as expected, no allocation count: skipped"
    continue
  fi
  if [ -z "$count" ] || [ "$outcome" != normal ]; then
    faults=$((faults + 1))
    echo "FAULT (reference run $outcome, status $(cat "$work/ref.status"), ${count:-no} allocation count): $name"
    head -5 "$work/ref.err" | sed 's/^/    /'
    continue
  fi
  ns=()
  if [ "$sample" -gt 0 ] && [ "$count" -gt "$sample" ]; then
    for ((i = 0; i < sample; i++)); do
      ns+=($((1 + i * (count - 1) / (sample > 1 ? sample - 1 : 1))))
    done
  else
    for ((n = 1; n <= count; n++)); do ns+=("$n"); done
  fi
  declare -A here_counts=()
  prog_runs=0
  for n in "${ns[@]}"; do
    [ "$n" -ge "$from" ] || continue
    [ "$to" = 0 ] || [ "$n" -le "$to" ] || continue
    for mode in "" "+"; do
      export KWEL_ALLOC_FAIL="$n$mode"
      run "$src" "$work/r"; m=$?
      o="$(classify "$work/r" $m)"
      here_counts[$o]=$((${here_counts[$o]:-0} + 1))
      total[$o]=$((${total[$o]:-0} + 1))
      prog_runs=$((prog_runs + 1))
      case "$o" in
        corrupt-heap|sanitizer|hang|signal)
          faults=$((faults + 1))
          echo "FAULT ($o): $name with KWEL_ALLOC_FAIL=$n$mode (status $(cat "$work/r.status"))"
          head -8 "$work/r.err" | sed 's/^/    /'
          ;;
      esac
    done
  done
  unset KWEL_ALLOC_FAIL
  # The first allocation always fails visibly: all runs normal means the
  # build ignored the setting.
  if [ "$prog_runs" -gt 0 ] && [ "$from" = 1 ] && [ "${here_counts[normal]:-0}" = "$prog_runs" ]; then
    faults=$((faults + 1))
    echo "FAULT (setting ignored): $name ended normally in every run"
  fi
  runs=$((runs + prog_runs))
  summary=""
  for o in "${!here_counts[@]}"; do summary+="$o=${here_counts[$o]} "; done
  printf '%-44s %6s %6s  %s\n' "$name" "$count" "$prog_runs" "$summary"
  unset here_counts
done
summary=""
for o in "${!total[@]}"; do summary+="$o=${total[$o]} "; done
echo "total: $runs runs, $faults faults; $summary"
[ $faults = 0 ]
