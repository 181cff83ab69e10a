#!/usr/bin/env bash
# run.sh: times kwelyacc against bison on the same generated grammars, from
# small to the largest the table limits allow, and prints the median times,
# the peak memory of each and the ratios kwelyacc/bison (below 1 means
# kwelyacc is faster or smaller).
# KWELYACC may name the program to time; by default the release build's.
# RUNS sets the number of runs per grammar (default 7).
# REFERENCE may name another kwelyacc whose outputs must be the same, byte
# for byte, on every grammar (an older build, to check a change).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if ! command -v bison >/dev/null 2>&1; then
  apt-get install -y bison >/dev/null
fi
if [ -z "${KWELYACC:-}" ]; then
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j "$(nproc)" --target kwelyacc >/dev/null
  KWELYACC="$root/build/release/bin/kwelyacc"
fi
exec python3 "$here/bench.py" "$KWELYACC" "${RUNS:-7}" ${REFERENCE:+"$REFERENCE"}
