#!/usr/bin/env bash
# run.sh [RUNS]: the runtime's benchmark set (BENCHMARKS.md) run as bytecode
# executables under kwelrun, side by side with the same programs for Lua 5.4,
# LuaJIT with its JIT off and CPython 3. Each output is checked against
# expected/; the table gives the median time and peak memory of RUNS runs
# (default 5) and the ratio of ours to each peer (below 1: we are faster or
# smaller). KWEL_BIN selects the build (default: build/release/bin, built
# when missing). Benchmark sizes are the defaults of BENCHMARKS.md.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-5}"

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
printf '%-13s %16s %24s %24s %24s\n' benchmark "kwel s / MiB" "lua5.4 s / MiB (ratio)" \
  "luajit -joff (ratio)" "python3 (ratio)"
for b in "${benchmarks[@]}"; do
  "$bin/kwelasm" "$here/$b.kwasm" -o "$work/$b.kwx"
  exp="$here/expected/$b.out"
  ours=$(python3 "$here/measure.py" "$runs" "$exp" "$bin/kwelrun" "$work/$b.kwx")
  lua=$(python3 "$here/measure.py" "$runs" "$exp" lua5.4 "$here/peers/$b.lua")
  jit=$(python3 "$here/measure.py" "$runs" "$exp" luajit -joff "$here/peers/$b.lua")
  py=$(python3 "$here/measure.py" "$runs" "$exp" python3 "$here/peers/$b.py")
  python3 - "$b" "$ours" "$lua" "$jit" "$py" <<'PY'
import sys
name, ours, *peers = sys.argv[1:]
def parse(s):
    f = s.split()
    return (float(f[1]), int(f[2]) / 1024.0) if f[0] == 'OK' else None
o = parse(ours)
cells = ['%7.3f / %5.1f' % o if o else ours]
for p in peers:
    q = parse(p)
    if q is None:
        cells.append(p)
    elif o is None:
        cells.append('%7.3f / %5.1f' % q)
    else:
        cells.append('%6.3f / %5.1f (%4.2f %4.2f)' % (q[0], q[1], o[0] / q[0], o[1] / q[1]))
print('%-13s %16s %24s %24s %24s' % (name, *cells))
PY
done
echo "(ratios: ours / peer, time then peak memory; records measured in its record form)"
