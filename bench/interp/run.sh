#!/bin/sh
# Interpreter benchmarks: naive fib, a counting loop and closure creation,
# run in-process by driver.cpp and as the same programs under Lua 5.4,
# LuaJIT with its JIT off, and Python 3. Prints times and ratios.
#
# Usage: bench/interp/run.sh [BUILD_DIR]   (default: build/release)
# Each program runs RUNS times (default 3); the best time counts.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
case $build in /*) ;; *) build=$root/$build ;; esac

need() { command -v "$1" >/dev/null 2>&1; }
if ! need lua5.4 || ! need luajit; then
  apt-get install -y lua5.4 luajit >/dev/null 2>&1 || echo "note: could not install lua5.4/luajit" >&2
fi

cmake --build "$build" --target gkwelrun kwelasm_lib >/dev/null 2>&1 ||
  [ -f "$build/lib/libgkwelrun.so" ] || { echo "cannot build the runtime in $build" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
g++ -m32 -msse2 -mfpmath=sse -O2 -std=c++20 -I"$root/runtime" -I"$root/tools/kwelasm" \
  "$here/driver.cpp" -o "$out/driver" "$build/lib/libkwelasm_lib.a" \
  -L"$build/lib" -lgkwelrun -Wl,-rpath,"$build/lib"

runs=${RUNS:-3}

# Output and best wall time in seconds of $runs runs of a command.
timeit() {
  best=
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    result=$("$@" 2>/dev/null) || result=failed
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$result $best"
}

# The same for the in-process driver, which times the interpreter alone.
kwelit() {
  best= name=$1
  for _ in $(seq "$runs"); do
    set -- $("$out/driver" "$here/$name.kwasm")
    if [ -z "$best" ] || [ "$(echo "$3 < $best" | bc)" = 1 ]; then best=$3; fi
  done
  echo "$2 $best"
}

printf "%-8s %8s %8s %8s %8s   %s\n" program kwel lua5.4 luajit python "ratios (peer / kwel)"
for p in fib loop closure; do
  set -- $(kwelit "$p")
  kres=$1 kt=$2
  lt=- jt=- pt=-
  if need lua5.4; then set -- $(timeit lua5.4 "$here/$p.lua"); [ "$1" = "$kres" ] || echo "lua5.4 $p: $1 (expected $kres)" >&2; lt=$2; fi
  if need luajit; then set -- $(timeit luajit -joff "$here/$p.lua"); [ "$1" = "$kres" ] || echo "luajit $p: $1 (expected $kres)" >&2; jt=$2; fi
  if need python3; then set -- $(timeit python3 "$here/$p.py"); [ "$1" = "$kres" ] || echo "python3 $p: $1 (expected $kres)" >&2; pt=$2; fi
  ratio() { if [ "$1" = - ]; then echo -; else echo "scale=2; $1 / $kt" | bc; fi; }
  [ "$lt" = - ] || lt=$(printf "%.3f" "$lt")
  [ "$jt" = - ] || jt=$(printf "%.3f" "$jt")
  [ "$pt" = - ] || pt=$(printf "%.3f" "$pt")
  printf "%-8s %8.3f %8s %8s %8s   lua5.4 %s  luajit %s  python %s\n" "$p" "$kt" "$lt" "$jt" "$pt" \
    "$(ratio "$lt")" "$(ratio "$jt")" "$(ratio "$pt")"
done
