#!/usr/bin/env bash
# Fuzz targets, built with clang (32-bit, AddressSanitizer +
# UndefinedBehaviorSanitizer + libFuzzer) into build/fuzz.
#
#   fuzz.sh [--dir DIR] COMMAND ...
#   fuzz.sh TARGET [SECONDS]     runs one target in the foreground (60 s)
#   fuzz.sh campaign UNTIL JOBS  starts JOBS background processes, spread over
#                                the targets (or taken in turn from $FUZZ_ORDER),
#                                that end by UNTIL (a date, e.g.
#                                "04:25 UTC"); corpora under the work folder,
#                                logs under the log folder
#   fuzz.sh merge                merges and minimises the work corpora into
#                                fuzz/corpus/TARGET/ and prints, per target,
#                                the execs, coverage and CPU time of the logs
#   fuzz.sh report               only the figures of the logs
# Targets: gen_reader_fuzz (grammar reader), intern_fuzz (marshal reader),
# loader_fuzz (executable loader and kweldump's decoder), ints_fuzz.
# Seeds: fuzz/seeds/TARGET/, fuzz/corpus/TARGET/, and for loader_fuzz the
# program tests assembled with kwelasm.
# Folders: the campaign's corpora, findings and assembled seeds go to
# DIR/work and its logs to DIR/logs, where DIR is --dir DIR, else $FUZZ_DIR,
# else build/fuzz/ of the checkout; $FUZZ_WORK and $FUZZ_LOGS name either
# folder on its own.
set -euo pipefail
dir="${FUZZ_DIR:-}"
if [ "${1:-}" = "--dir" ]; then
  dir="${2:?--dir DIR}"
  shift 2
fi
# A relative DIR is taken from the folder the script was called from.
[ -n "$dir" ] && dir="$(mkdir -p "$dir" && cd "$dir" && pwd)"
cd "$(dirname "$0")/.."
root="$PWD"
dir="${dir:-$root/build/fuzz}"
work="${FUZZ_WORK:-$dir/work}"
logs="${FUZZ_LOGS:-$dir/logs}"
bin="$root/build/fuzz/bin"
targets=(gen_reader_fuzz intern_fuzz loader_fuzz ints_fuzz)
# Messages of rejected inputs are not wanted; sanitizer reports still come
# (libFuzzer keeps its own descriptor for them). Huge allocations fail
# with null, as the runtime expects of malloc.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1}"
fuzz_flags=(-close_fd_mask=3 -rss_limit_mb=1536 -malloc_limit_mb=3072 -timeout=20)

build() {
  bash scripts/setup.sh clang libclang-rt-14-dev
  cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Sanitize -DKWEL_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build/fuzz -j "${FUZZ_BUILD_JOBS:-8}" --target "${targets[@]}" kwelasm
}

# Seed folders of a target (the loader's are assembled into $work/seeds).
seed_dirs() {
  local t="$1"
  [ -d "fuzz/seeds/$t" ] && echo "fuzz/seeds/$t"
  [ -d "fuzz/corpus/$t" ] && echo "fuzz/corpus/$t"
  if [ "$t" = loader_fuzz ]; then
    local dir="$work/seeds/loader_fuzz"
    mkdir -p "$dir"
    local f
    for f in tests/programs/*.kwasm tests/programs/*/*.kwasm examples/*.kwasm; do
      [ -f "$f" ] || continue
      local out="$dir/$(echo "${f%.kwasm}" | tr / _).kwx"
      [ -f "$out" ] || "$bin/kwelasm" "$f" -o "$out" >/dev/null 2>&1 || true
    done
    echo "$dir"
  fi
  return 0
}

# One background process: the target, its corpus, a log per job.
start_job() {
  local t="$1" n="$2" secs="$3"
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t" "$logs"
  local seeds
  mapfile -t seeds < <(seed_dirs "$t")
  # Fork mode with crashes ignored: a finding is saved and the job goes on.
  nohup "$bin/$t" "${fuzz_flags[@]}" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$t/" "$work/corpus/$t" "${seeds[@]}" \
    >"$logs/$t.$n.log" 2>&1 &
  echo "$t job $n: pid $! for ${secs}s, log $logs/$t.$n.log"
  sample_cpu "$!" "$logs/$t.$n.cpu"
}

# Records, once a minute while the job runs, the CPU seconds of the job and
# of its finished children (fork mode runs the fuzzing in children).
sample_cpu() {
  local pid="$1" out="$2" tck
  tck="$(getconf CLK_TCK)"
  (
    while [ -r "/proc/$pid/stat" ]; do
      awk -v t="$tck" '{ printf "%d\n", ($14 + $15 + $16 + $17) / t }' "/proc/$pid/stat" \
        >"$out.new" 2>/dev/null && mv "$out.new" "$out"
      sleep 60
    done
  ) </dev/null >/dev/null 2>&1 &
}

# Figures of a target's logs: execs and the last cov/ft of each job, CPU
# seconds (sampled from /proc while the job runs).
report() {
  local t f
  for t in "${targets[@]}"; do
    local execs=0 cpu=0 cov=0 ft=0 jobs=0
    for f in "$logs/$t".*.log; do
      [ -f "$f" ] || continue
      jobs=$((jobs + 1))
      local last
      last="$(grep -a -E '^#[0-9]+' "$f" | tail -1 || true)"
      local e c x
      e="$(echo "$last" | sed -n 's/^#\([0-9]*\).*/\1/p')"
      c="$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')"
      x="$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')"
      execs=$((execs + ${e:-0}))
      [ "${c:-0}" -gt "$cov" ] && cov="$c"
      [ "${x:-0}" -gt "$ft" ] && ft="$x"
      local c
      c="$(cat "${f%.log}.cpu" 2>/dev/null || echo 0)"
      cpu=$((cpu + ${c:-0}))
    done
    [ "$jobs" -eq 0 ] && continue
    # Findings by kind: crash, leak, oom, timeout, slow-unit.
    local found="" kind n
    for kind in crash leak oom timeout slow-unit; do
      n="$(ls "$work/artifacts/$t" 2>/dev/null | grep -c "^$kind-" || true)"
      found="$found $kind $n"
    done
    printf '%-16s jobs %2d  execs %12d  cov %6d  ft %7d  cpu %5.1f h  findings:%s\n' \
      "$t" "$jobs" "$execs" "$cov" "$ft" "$(echo "$cpu / 3600" | bc -l)" "$found"
  done
}

cmd="${1:-}"
case "$cmd" in
  campaign)
    until_date="${2:?campaign UNTIL JOBS}"; jobs="${3:?campaign UNTIL JOBS}"
    build
    secs=$(( $(date -d "$until_date" +%s) - $(date +%s) ))
    [ "$secs" -gt 60 ] || { echo "fuzz.sh: $until_date is too close" >&2; exit 1; }
    # The loader and the marshal reader get the most processes, unless
    # FUZZ_ORDER names the targets to take in turn.
    order=(loader_fuzz intern_fuzz gen_reader_fuzz loader_fuzz intern_fuzz loader_fuzz intern_fuzz)
    [ -n "${FUZZ_ORDER:-}" ] && read -r -a order <<<"$FUZZ_ORDER"
    for ((k = 0; k < jobs; k++)); do
      t="${order[k % ${#order[@]}]}"
      n=1
      while [ -e "$logs/$t.$n.log" ]; do n=$((n + 1)); done
      start_job "$t" "$n" "$secs"
    done
    ;;
  merge)
    [ -x "$bin/loader_fuzz" ] || build
    for t in "${targets[@]}"; do
      [ -d "$work/corpus/$t" ] || continue
      mkdir -p "fuzz/corpus/$t"
      mapfile -t seeds < <(seed_dirs "$t" | grep -v "^fuzz/corpus/")
      # Minimise into a fresh folder, then replace the kept corpus. Kept are
      # the inputs that reach new edges (hit counts left out), so that the
      # corpus stays small; the work corpus keeps the rest for resuming.
      tmp="$(mktemp -d)"
      "$bin/$t" "${fuzz_flags[@]}" -use_counters=0 -merge=1 "$tmp" "fuzz/corpus/$t" "$work/corpus/$t" \
        "${seeds[@]}" >"$logs/$t.merge" 2>&1 || { tail -20 "$logs/$t.merge"; exit 1; }
      rm -f fuzz/corpus/"$t"/*
      cp "$tmp"/* "fuzz/corpus/$t"/ 2>/dev/null || true
      rm -rf "$tmp"
      echo "$t: $(ls "fuzz/corpus/$t" | wc -l) files, $(( $(du -sb "fuzz/corpus/$t" | cut -f1) / 1024 )) KiB kept"
    done
    report
    ;;
  report)
    report
    ;;
  ""|-*)
    echo "usage: fuzz.sh [--dir DIR] (TARGET [SECONDS] | campaign UNTIL JOBS | merge | report)" >&2
    exit 2
    ;;
  *)
    target="$cmd"; secs="${2:-60}"
    build
    mkdir -p "build/fuzz/corpus/$target"
    mapfile -t seeds < <(seed_dirs "$target")
    "$bin/$target" "${fuzz_flags[@]}" -max_total_time="$secs" "build/fuzz/corpus/$target" "${seeds[@]}"
    ;;
esac
