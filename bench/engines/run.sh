#!/usr/bin/env bash
# run.sh [TOKENS]: throughput of the runtime's parser engine next to the
# peer parser generator's C parser, on the same grammar (stmt.y and
# stmt_peer.y) and the same long token sentence (gen_tokens.py, default
# 2000000 tokens). Both are built with -O2 -m32. ROUNDS rounds (default 9)
# run the two programs one after the other, the order alternating; each
# program parses the sentence 3 times per round. Prints the median time of
# all parses of each (not the best), the median of their user-mode cycles
# per token where the host has the counter, and the ratios engine/peer
# (the target: at most 1.25). An extra row gives the peer built with
# --locations, which keeps the tokens' positions as the engine must.
#
# The engine is also driven from bytecode (bytecode_driver.kwasm): a parse
# loop in the assembly language that calls the lexer engine and the parser
# engine as primitives, like the language library's parser driver; its
# tokens per second are printed with the same medians.
#
# CALLGRIND=1 also counts the instructions per token of both parse loops
# under valgrind's callgrind (on 200000 tokens), which the machine's load
# does not change.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
n="${1:-2000000}"
rounds="${ROUNDS:-9}"

if ! command -v bison >/dev/null; then
  echo "run.sh: installing the peer (bison) from Debian" >&2
  apt-get install -y bison >/dev/null
fi

build="$root/build/bench-engines"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
         -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" &&
       cmake --build "$build" -j8 --target gkwelrun kwelyacc kwelasm kwelrun; } >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  exit 1
fi
python3 "$here/gen_tokens.py" "$n" >"$work/tokens.txt"

"$build/bin/kwelyacc" -b "$work/stmt" "$here/stmt.y"
g++ -O2 -m32 -msse2 -mfpmath=sse -std=c++20 -I"$here" -I"$root/runtime" -I"$root/tools/kwelparse" \
  "$here/engine_bench.cpp" "$root/tools/kwelparse/engine_driver.cpp" \
  -L"$build/lib" -lgkwelrun -Wl,-rpath,"$build/lib" -o "$work/engine_bench"

bison -d -o "$work/stmt_peer.tab.c" "$here/stmt_peer.y"
gcc -O2 -m32 -I"$here" -I"$work" "$here/peer_main.c" "$work/stmt_peer.tab.c" -o "$work/peer_bench"
# An extra row, not the target's: the peer keeping positions too.
mkdir "$work/loc"
bison -d --locations -o "$work/loc/stmt_peer.tab.c" "$here/stmt_peer.y"
gcc -O2 -m32 -I"$here" -I"$work/loc" "$here/peer_main.c" "$work/loc/stmt_peer.tab.c" -o "$work/peer_loc"

# Two more rows: the peer as a push parser with locations, one call per
# token as the engine is called, and that with a call per action (an
# out-of-line function) as the engine returns to its caller for each.
push_grammar() { # push_grammar ACTION OUT: stmt_peer.y as a pure push parser
  sed -e 's/^%start program/%define api.pure full\n%define api.push-pull push\n%locations\n%code { void yyerror(YYLTYPE *loc, const char *msg); }\n&/' \
      -e 's/^void yyerror(const char \*msg);/int peer_action(void);/' \
      -e "s/{ \$\$ = 0; }/{ \$\$ = $1; }/" "$here/stmt_peer.y" >"$2"
}
for kind in push pushcall; do
  mkdir "$work/$kind"
  action=0
  [ "$kind" = pushcall ] && action='peer_action()'
  push_grammar "$action" "$work/$kind/stmt_peer.y"
  bison -d -o "$work/$kind/stmt_peer.tab.c" "$work/$kind/stmt_peer.y"
  gcc -O2 -m32 -DPEER_PUSH -I"$here" -I"$work/$kind" "$here/peer_main.c" "$work/$kind/stmt_peer.tab.c" \
    -o "$work/peer_$kind"
done

# The bytecode driver: one executable that only loads (0 parses), one that
# parses the sentence 4 times; a parse takes the difference / 4.
for k in 0 4; do
  python3 "$here/gen_driver.py" "$work/stmt.ml" "$work/tokens.txt" "$k" >"$work/driver$k.kwasm"
  "$build/bin/kwelasm" "$work/driver$k.kwasm" -o "$work/driver$k.kwx"
done
bytecode() { # bytecode K: elapsed seconds of the driver with K parses
  local t0 t1
  t0="$(date +%s.%N)"
  "$build/bin/kwelrun" "$work/driver$1.kwx" || { echo "run.sh: the bytecode driver failed" >&2; exit 1; }
  t1="$(date +%s.%N)"
  echo "bytecode$1 $(echo "$t1 - $t0" | bc) -1" >>"$work/times"
}

for round in $(seq "$rounds"); do
  bytecode 0
  bytecode 4
  if [ $((round % 2)) = 1 ]; then
    "$work/engine_bench" "$work/stmt.ml" "$work/tokens.txt" 3 | sed 's/^parse/engine/' >>"$work/times"
    "$work/peer_bench" "$work/tokens.txt" 3 | sed 's/^parse/peer/' >>"$work/times"
  else
    "$work/peer_bench" "$work/tokens.txt" 3 | sed 's/^parse/peer/' >>"$work/times"
    "$work/engine_bench" "$work/stmt.ml" "$work/tokens.txt" 3 | sed 's/^parse/engine/' >>"$work/times"
  fi
  "$work/peer_loc" "$work/tokens.txt" 3 | sed 's/^parse/peerloc/' >>"$work/times"
  "$work/peer_push" "$work/tokens.txt" 3 | sed 's/^parse/peerpush/' >>"$work/times"
  "$work/peer_pushcall" "$work/tokens.txt" 3 | sed 's/^parse/peerpushcall/' >>"$work/times"
done
tokens="$(wc -w <"$work/tokens.txt")"
python3 - "$work/times" "$tokens" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    if len(f) == 3:
        rows.setdefault(f[0], []).append((float(f[1]), int(f[2])))
tokens = int(sys.argv[2])
med = {}
print("%-8s %6s %10s %14s %13s" % ("", "parses", "median s", "tokens/s", "cycles/token"))
for k in ("engine", "peer"):
    t = statistics.median(r[0] for r in rows[k])
    cyc = [r[1] for r in rows[k] if r[1] >= 0]
    c = statistics.median(cyc) / tokens if cyc else float("nan")
    med[k] = (t, c)
    print("%-8s %6d %10.4f %14.0f %13.1f" % (k, len(rows[k]), t, tokens / t, c))
print("ratio engine/peer: time %.2f, cycles %.2f (target: at most 1.25)" % (
    med["engine"][0] / med["peer"][0], med["engine"][1] / med["peer"][1]))
t = statistics.median(r[0] for r in rows["peerloc"])
cyc = [r[1] for r in rows["peerloc"] if r[1] >= 0]
c = statistics.median(cyc) / tokens if cyc else float("nan")
print("extra row, the peer keeping positions (bison --locations): %.4f s, %.1f cycles/token;"
      " engine/that: time %.2f, cycles %.2f" % (t, c, med["engine"][0] / t, med["engine"][1] / c))
for k, what, target in (("peerpush", "Bison push parser with locations", ""),
                        ("peerpushcall", "Bison push parser with locations and a call per action",
                         " (target: at most 1.0)")):
    t = statistics.median(r[0] for r in rows[k])
    cyc = [r[1] for r in rows[k] if r[1] >= 0]
    c = statistics.median(cyc) / tokens if cyc else float("nan")
    print("%s: %.4f s, %.1f cycles/token; engine/that: time %.2f, cycles %.2f%s" % (
        what, t, c, med["engine"][0] / t, med["engine"][1] / c, target))
b0 = statistics.median(r[0] for r in rows["bytecode0"])
b4 = statistics.median(r[0] for r in rows["bytecode4"])
per = (b4 - b0) / 4
print("bytecode driver: %.4f s per parse, %.0f tokens/s (%d runs each of 0 and 4 parses)" % (
    per, tokens / per, len(rows["bytecode4"])))
PY

if [ "${CALLGRIND:-0}" = 1 ]; then
  python3 "$here/gen_tokens.py" 200000 >"$work/small.txt"
  small="$(wc -w <"$work/small.txt")"
  count() { # count NAME FUNCTION COMMAND...: instructions inside FUNCTION
    local name="$1" fn="$2"
    shift 2
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.$name" --toggle-collect="$fn" "$@" \
      >/dev/null 2>"$work/cg.$name.log"
    grep -o 'Collected : [0-9]*' "$work/cg.$name.log" | awk -v n="$small" -v name="$name" \
      '{ printf "%s: %.1f instructions per token\n", name, $3 / n }'
  }
  count engine 'parse(*' "$work/engine_bench" "$work/stmt.ml" "$work/small.txt" 1
  count peer yyparse "$work/peer_bench" "$work/small.txt" 1
  # The bytecode driver: whole runs of 2 and 1 parses, the difference.
  for k in 1 2; do
    python3 "$here/gen_driver.py" "$work/stmt.ml" "$work/small.txt" "$k" >"$work/small$k.kwasm"
    "$build/bin/kwelasm" "$work/small$k.kwasm" -o "$work/small$k.kwx"
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.small$k" "$build/bin/kwelrun" \
      "$work/small$k.kwx" >/dev/null 2>"$work/cg.small$k.log"
  done
  i1="$(grep -o 'Collected : [0-9]*' "$work/cg.small1.log" | awk '{print $3}')"
  i2="$(grep -o 'Collected : [0-9]*' "$work/cg.small2.log" | awk '{print $3}')"
  awk -v a="$i1" -v b="$i2" -v n="$small" \
    'BEGIN { printf "bytecode driver: %.1f instructions per token\n", (b - a) / n }'
fi
