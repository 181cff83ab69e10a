#!/usr/bin/env bash
# check_graph.sh KWELGRAM LARGE_GRAMMAR SMALL_GRAMMAR
# "kwelgram graph" of a large automaton draws the conflict states and their
# neighbours (--depth, --all for every state) with one line per reduction
# rule, and says how dot failed when it did.
set -u
kwelgram="$1"; large="$2"; small="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
nodes() { grep -cE '^  s[0-9]+ \[label=' "$1"; }
total="$("$kwelgram" graph --all "$large" 2>/dev/null | tee "$work/all.dot" | nodes /dev/stdin)"
"$kwelgram" graph "$large" >"$work/part.dot" 2>/dev/null
"$kwelgram" graph --depth 0 "$large" >"$work/d0.dot" 2>/dev/null
"$kwelgram" graph --depth 2 "$large" >"$work/d2.dot" 2>/dev/null
part="$(nodes "$work/part.dot")"; d0="$(nodes "$work/d0.dot")"; d2="$(nodes "$work/d2.dot")"
conflicted="$(grep -cE '^  s[0-9]+ \[.*fillcolor' "$work/all.dot")"
[ "$total" -gt 500 ] || { echo "--all: $total states"; fail=1; }
[ "$d0" = "$conflicted" ] || { echo "--depth 0: $d0 states for $conflicted conflict states"; fail=1; }
[ "$d0" -lt "$part" ] && [ "$part" -lt "$d2" ] && [ "$d2" -lt "$total" ] ||
  { echo "neighbourhoods do not grow with the depth: $d0 $part $d2 $total"; fail=1; }
grep -q "label=\"$part of $total states" "$work/part.dot" || { echo "no caption with the counts"; fail=1; }
# Reductions by rule: no box lists one rule's plain reduction twice.
if grep -E '^  s[0-9]+ \[label=' "$work/all.dot" | grep -oE '^  s[0-9]+|[^l]*: reduce [0-9]+\\l' |
   awk '/^  s/{s=$1; next} !/conflict/{sub(/.*: /,""); k=s" "$0; if (seen[k]++) {print k; bad=1}} END{exit bad}' >"$work/dups"; then :; else
  echo "a rule listed twice in a box:"; head -3 "$work/dups"; fail=1
fi
grep -q '\\l\.: reduce [0-9]*\\l' "$work/all.dot" || { echo "no default reduction line"; fail=1; }

# dot failing, killed, or not there (fake dots first on PATH).
mkdir "$work/bin"
for mode in killed failed missing; do
  rm -f "$work"/bin/dot "$work/g.svg"
  case $mode in
    killed) printf '#!/bin/sh\necho partial >"$3"\nkill -9 $$\n' >"$work/bin/dot" ;;
    failed) printf '#!/bin/sh\necho "dot: syntax error" >&2\nexit 3\n' >"$work/bin/dot" ;;
  esac
  [ -f "$work/bin/dot" ] && chmod +x "$work/bin/dot"
  PATH="$work/bin" "$kwelgram" graph "$small" -o "$work/g.dot" 2>"$work/err"
  st=$?
  case $mode in
    killed) want='kwelgram: dot was stopped by signal 9 (Killed): no .*g.svg written'; wst=1 ;;
    failed) want='kwelgram: dot failed with exit status 3: no .*g.svg written'; wst=1 ;;
    missing) want='kwelgram: Graphviz (dot) is not installed: no .*g.svg written'; wst=0 ;;
  esac
  grep -q "$want" "$work/err" && [ $st = $wst ] || { echo "$mode: status $st:"; cat "$work/err"; fail=1; }
  [ -e "$work/g.svg" ] && { echo "$mode: a g.svg was left"; fail=1; }
  [ -s "$work/g.dot" ] || { echo "$mode: no g.dot"; fail=1; }
done
exit $fail
