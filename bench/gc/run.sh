#!/bin/sh
# Builds the runtime (Release) and runs the binary-trees allocation workload,
# then the same workload in the peers that are installed, and prints the
# wall-time ratios (peer time / our time; above 1 means we are faster).
# Usage: bench/gc/run.sh [max depth, default 16]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/bench-gc"
depth="${1:-16}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target gkwelrun >/dev/null
g++ -std=c++20 -O2 -m32 -msse2 -mfpmath=sse -I"$root/runtime" "$here/trees.cpp" \
  -L"$build/lib" -lgkwelrun -Wl,-rpath,"$build/lib" -o "$build/gc_trees"

now() { date +%s.%N; }
t0=$(now); "$build/gc_trees" "$depth"; t1=$(now)
ours=$(echo "$t1 - $t0" | bc)
printf 'gkwelrun collector: %.2f s\n' "$ours"
for peer in lua5.4 luajit; do
  command -v "$peer" >/dev/null 2>&1 || continue
  t0=$(now); out=$("$peer" "$here/trees.lua" "$depth"); t1=$(now)
  t=$(echo "$t1 - $t0" | bc)
  printf '%s: %.2f s (%s), ratio %.2f\n' "$peer" "$t" "$out" "$(echo "$t / $ours" | bc -l)"
done
