#!/bin/sh
# Builds the runtime (Release) and runs the binary-trees allocation workload.
# Usage: bench/gc/run.sh [max depth]
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/bench-gc"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target gkwelrun >/dev/null
g++ -std=c++20 -O2 -m32 -msse2 -mfpmath=sse -I"$root/runtime" "$here/trees.cpp" \
  -L"$build/lib" -lgkwelrun -Wl,-rpath,"$build/lib" -o "$build/gc_trees"
"$build/gc_trees" "${1:-18}"
