#!/usr/bin/env bash
# run.sh [ROUNDS]: the runtime's benchmark set run as bytecode executables
# under kwelrun, side by side with the same programs for Lua 5.4, LuaJIT
# with its JIT off, CPython 3 and, as a reference, LuaJIT with its JIT on.
# The programs are interleaved round by round (ROUNDS, default 7); every
# output is checked against peers/expected/; the tables give the median
# processor time (then the median wall time) and peak memory of each and the
# ratios of ours to each peer (below 1: we are faster or smaller). The .kwasm files are written as the language's
# compiler emits code in its default safe mode. peers/ is the shared peer
# set, copied unchanged; KWEL_PEERS names another copy of it. KWEL_BIN
# selects the build (default: build/release/bin, built when missing);
# KWEL_BENCH_ONLY (comma-separated names) and KWEL_BENCH_PEERS (see
# measure.py) pick a subset. Sizes are the programs' defaults.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
rounds="${1:-7}"
peers="${KWEL_PEERS:-$here/peers}"

need=()
command -v lua5.4 >/dev/null || need+=(lua5.4)
command -v luajit >/dev/null || need+=(luajit)
command -v python3 >/dev/null || need+=(python3)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "run.sh: installing ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >&2
  $SUDO apt-get install -y -qq "${need[@]}" </dev/null >&2
fi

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
python3 "$here/measure.py" "$rounds" "$bin/kwelrun" "$work" "$peers" "${benchmarks[@]}"
