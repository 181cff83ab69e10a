#!/usr/bin/env bash
# run.sh [AREA ...]: builds the release configuration and runs the benchmarks
# of each area (default: all), each printing its figures and ratios against
# its peers (profile: the cost of the profiles on the runtime's set). Areas:
# generator interp gc runtime profile engines lexer kwelgram. Peers are installed
# from Debian's packages by each area's script when missing.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release >/dev/null || exit 1
areas=("$@")
[ ${#areas[@]} -eq 0 ] && areas=(generator interp gc runtime profile engines lexer kwelgram)
status=0
for area in "${areas[@]}"; do
  echo "=== $area"
  case "$area" in
    runtime) KWEL_BIN="$PWD/build/release/bin" bash bench/runtime/run.sh 7 || status=1 ;;
    profile) KWEL_BIN="$PWD/build/release/bin" bash bench/runtime/profile.sh 11 || status=1 ;;
    interp)  sh bench/interp/run.sh build/release || status=1 ;;
    gc)      { sh bench/gc/run.sh && bash bench/gc/pauses.sh; } || status=1 ;;
    *)       bash "bench/$area/run.sh" || status=1 ;;
  esac
done
exit $status
