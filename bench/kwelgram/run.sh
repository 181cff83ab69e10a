#!/usr/bin/env bash
# run.sh: times kwelgram on the project's large test grammars (C, C++, awk
# and SQL shapes, tests/kwelgram/large): seconds per conflict of
# "conflicts" at a time limit of LIMIT s (default 2) and how far the
# slowest search went past the limit; "html" of the C++-sized grammar;
# "graph -o" (with dot) of each, its seconds and SVG size.
# KWELGRAM may name the program to time; by default the release build's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
if [ -z "${KWELGRAM:-}" ]; then
  cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j 4 --target kwelgram >/dev/null
  KWELGRAM="$root/build/release/bin/kwelgram"
fi
limit="${LIMIT:-2}"
large="$root/tests/kwelgram/large"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
printf '%-6s %7s %6s %9s %10s %10s %10s %8s\n' grammar states confl total_s per_confl max_s unifying budget
for g in c cxx awk sql; do
  t0=$(now)
  "$KWELGRAM" conflicts --stats --time-limit "$limit" "$large/$g.y" >/dev/null 2>"$work/$g.stats"
  t1=$(now)
  states="$("$KWELGRAM" graph --all "$large/$g.y" 2>/dev/null | grep -cE '^  s[0-9]+ \[label=')"
  grep -E '^state ' "$work/$g.stats" >"$work/$g.lines" || true
  n="$(wc -l <"$work/$g.lines")"
  python3 - "$work/$g.lines" "$g" "$states" "$n" "$t0" "$t1" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().splitlines()
g, states, n, t0, t1 = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
secs = [float(re.search(r'([0-9.]+) s$', l).group(1)) for l in lines]
uni = sum(1 for l in lines if ': unifying' in l)
bud = sum(1 for l in lines if 'node budget' in l)
total = t1 - t0
print('%-6s %7d %6d %9.2f %10.3f %10.3f %10d %8d' % (g, states, n, total, total / max(n, 1), max(secs or [0]), uni, bud))
PY
done
echo "(max_s: the slowest conflict; the time limit is $limit s)"
t0=$(now)
"$KWELGRAM" html "$large/cxx.y" -o "$work/cxx.html" 2>/dev/null
t1=$(now)
printf 'html cxx.y: %.1f s, %d bytes\n' "$(echo "$t1 - $t0" | bc)" "$(stat -c %s "$work/cxx.html")"
if command -v dot >/dev/null 2>&1; then
  for g in c cxx awk sql; do
    t0=$(now)
    "$KWELGRAM" graph "$large/$g.y" -o "$work/$g.dot" 2>/dev/null || echo "graph $g: dot failed"
    t1=$(now)
    printf 'graph %s: %.1f s, %d bytes of SVG, %s\n' "$g" "$(echo "$t1 - $t0" | bc)" \
      "$(stat -c %s "$work/$g.svg" 2>/dev/null || echo 0)" \
      "$(grep -o '[0-9]* of [0-9]* states' "$work/$g.dot")"
  done
else
  echo "graph: dot is not installed (Debian's graphviz); skipped"
fi
