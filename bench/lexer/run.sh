#!/usr/bin/env bash
# run.sh [MEGABYTES]: throughput of the runtime's lexer engines next to the
# peer scanner generator (Debian's flex), on one C-shaped token set and one
# generated input (gen_input.py, default 30 MB). The engines run tables that
# lexgen.py builds (regular expressions to a DFA, packed as the engines read
# them); flex runs the same token set, which lexgen.py also writes out,
# built twice: with -Cf (full tables) and with its default compression. All
# are built with -O2 -m32 and scan the input in memory, one call per token.
#
# ROUNDS rounds (default 7) run the programs one after the other, the order
# rotating; each program scans the input 3 times per round. Prints the
# median MB/s of each, the median user-mode cycles per byte where the host
# has the counter, and the ratios against flex -Cf (the target: the plain
# engine at least as fast, a ratio of time at most 1.0). Every scanner must
# find the same tokens (count and hash of the token sequence), else the
# script fails.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mb="${1:-30}"
rounds="${ROUNDS:-7}"

if ! command -v flex >/dev/null; then
  echo "run.sh: installing the peer (flex) from Debian" >&2
  apt-get install -y flex >/dev/null
fi

build="$root/build/bench-engines"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
         -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" &&
       cmake --build "$build" -j8 --target gkwelrun; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi

python3 "$here/lexgen.py" tables "$work/tables.bin"
python3 "$here/lexgen.py" flex "$work/tokens.l"
python3 "$here/gen_input.py" "$mb" "$work/input.c"
bytes="$(stat -c %s "$work/input.c")"
eof="$(python3 "$here/lexgen.py" eof -)"

g++ -O2 -m32 -std=c++20 -I"$root/runtime" "$here/lex_bench.cpp" \
  -L"$build/lib" -lgkwelrun -Wl,-rpath,"$build/lib" -o "$work/lex_bench"
for kind in f default; do
  opt=-Cf
  [ "$kind" = default ] && opt=
  flex $opt -o "$work/scan_$kind.c" "$work/tokens.l"
  gcc -O2 -m32 -I"$here" "$here/flex_main.c" "$work/scan_$kind.c" -o "$work/flex_$kind"
done

run() {
  case "$1" in
    engines) "$work/lex_bench" "$work/tables.bin" "$work/input.c" 3 ;;
    flex_f) PEER_NAME=flex_Cf "$work/flex_f" "$work/input.c" "$eof" 3 ;;
    flex_default) PEER_NAME=flex_default "$work/flex_default" "$work/input.c" "$eof" 3 ;;
  esac >>"$work/times"
}
order=(engines flex_f flex_default)
for round in $(seq "$rounds"); do
  for k in 0 1 2; do run "${order[$(( (round + k) % 3 ))]}"; done
done

python3 - "$work/times" "$bytes" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
nbytes = int(sys.argv[2])
by = {}
for name, t, c, n, h in rows:
    by.setdefault(name, []).append((float(t), int(c), int(n), h))
tokens = {(r[2], r[3]) for v in by.values() for r in v}
if len(tokens) != 1:
    sys.exit("run.sh: the scanners found different tokens: %s" % sorted(tokens))
n = next(iter(tokens))[0]
print("input: %.1f MB, %d tokens (all scanners agree)" % (nbytes / 1e6, n))
ref = statistics.median(t for t, *_ in by["flex_Cf"])
print("%-14s %9s %9s %12s %10s" % ("scanner", "MB/s", "ns/token", "cycles/byte", "vs flex -Cf"))
for name in ("engine", "memory_engine", "flex_Cf", "flex_default"):
    v = by[name]
    t = statistics.median(x[0] for x in v)
    cyc = [x[1] for x in v if x[1] >= 0]
    cpb = "%.2f" % (statistics.median(cyc) / nbytes) if cyc else "-"
    print("%-14s %9.1f %9.2f %12s %10.2f" % (name, nbytes / t / 1e6, t / n * 1e9, cpb, t / ref))
PY
