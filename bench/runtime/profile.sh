#!/usr/bin/env bash
# profile.sh [ROUNDS]: the cost of the profiles of docs/kwelrun.md on the
# runtime's benchmark set: each benchmark plain, with KWEL_PROFILE (1 kHz
# unless KWEL_PROFILE_HZ says otherwise) and with KWEL_ALLOC_PROFILE,
# interleaved over ROUNDS (default 11), median processor time and the ratio
# to plain (profile_overhead.py). KWEL_BIN selects the build (default:
# build/release/bin); KWEL_BASE_BIN may name the bin folder of a build
# without the profiles, run plain as one more column; KWEL_BENCH_ONLY picks
# a subset. Outputs are checked against peers/expected/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
rounds="${1:-11}"
bin="${KWEL_BIN:-$root/build/release/bin}"
if [ ! -x "$bin/kwelrun" ] || [ ! -x "$bin/kwelasm" ]; then
  bash "$root/scripts/build.sh" release >&2
  bin="$root/build/release/bin"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
benchmarks=(fib tak closures binary_trees nbody exceptions strings sieve records)
[ -n "${KWEL_BENCH_ONLY:-}" ] && read -r -a benchmarks <<<"${KWEL_BENCH_ONLY//,/ }"
for b in "${benchmarks[@]}"; do
  "$bin/kwelasm" "$here/$b.kwasm" -o "$work/$b.kwx"
done
python3 "$here/profile_overhead.py" "$rounds" "$bin/kwelrun" "$work" "$here/peers/expected" "${benchmarks[@]}"
