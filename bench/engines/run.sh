#!/usr/bin/env bash
# run.sh [TOKENS]: throughput of the runtime's parser engine next to the
# peer parser generator's C parser, on the same grammar (stmt.y and
# stmt_peer.y) and the same long token sentence (gen_tokens.py, default
# 2000000 tokens). Both are built with -O2 -m32; each figure is the best of
# 15 parses, run in three alternating rounds. Prints both figures and the
# ratio peer/engine (how many times faster the peer is; the target is at
# most 2).
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
n="${1:-2000000}"

if ! command -v bison >/dev/null; then
  echo "run.sh: installing the peer (bison) from Debian" >&2
  apt-get install -y bison >/dev/null
fi

build="$root/build/bench-engines"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
         -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" &&
       cmake --build "$build" -j8 --target gkwelrun kwelyacc; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
python3 "$here/gen_tokens.py" "$n" >"$work/tokens.txt"

"$build/bin/kwelyacc" -b "$work/stmt" "$here/stmt.y"
g++ -O2 -m32 -msse2 -mfpmath=sse -std=c++20 -I"$root/runtime" -I"$root/tests/runtime/support" \
  "$here/engine_bench.cpp" "$root/tests/runtime/support/engine_support.cpp" \
  -L"$build/lib" -lgkwelrun -Wl,-rpath,"$build/lib" -o "$work/engine_bench"

bison -d -o "$work/stmt_peer.tab.c" "$here/stmt_peer.y"
gcc -O2 -m32 -I"$work" "$here/peer_main.c" "$work/stmt_peer.tab.c" -o "$work/peer_bench"

# Alternate the two a few times and keep the best figure of each, so that a
# busy moment of the machine does not count against one side only.
best_e=0; best_p=0
for round in 1 2 3; do
  engine="$("$work/engine_bench" "$work/stmt.ml" "$work/tokens.txt" 5)"
  peer="$("$work/peer_bench" "$work/tokens.txt" 5)"
  e="$(echo "$engine" | awk '{print $(NF-1)}')"
  p="$(echo "$peer" | awk '{print $(NF-1)}')"
  if awk -v a="$e" -v b="$best_e" 'BEGIN { exit !(a > b) }'; then best_e="$e"; line_e="$engine"; fi
  if awk -v a="$p" -v b="$best_p" 'BEGIN { exit !(a > b) }'; then best_p="$p"; line_p="$peer"; fi
done
echo "$line_e"
echo "$line_p"
awk -v e="$best_e" -v p="$best_p" 'BEGIN { printf "ratio peer/engine: %.2f (target: at most 2)\n", p / e }'
