#!/usr/bin/env bash
# check_search.sh KWELGRAM SQL_GRAMMAR
# What ends a search for a unifying example is said truthfully: the time
# limit when the clock stopped it, the node budget when that did, with the
# limit or budget given on the command line; a bad budget is a usage error.
set -u
kwelgram="$1"; grammar="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
# Six conflicts of this grammar have no unifying example within reach.
"$kwelgram" conflicts --time-limit 0.2 --budget 100000000 "$grammar" >"$work/time.out" 2>/dev/null
n="$(grep -c '^  Time limit of 0.2 s reached before a unifying example was found\.$' "$work/time.out")"
[ "$n" -ge 6 ] || { echo "clock: $n time-limit lines, expected at least 6"; fail=1; }
grep -q 'Node budget' "$work/time.out" && { echo "clock: a budget line with a budget out of reach"; fail=1; }

"$kwelgram" conflicts --time-limit 20 --budget 5000 "$grammar" >"$work/budget.out" 2>/dev/null
n="$(grep -c '^  Node budget of 5000 reached before a unifying example was found\.$' "$work/budget.out")"
[ "$n" -ge 6 ] || { echo "budget: $n budget lines, expected at least 6"; fail=1; }
grep -q 'Time limit' "$work/budget.out" && { echo "budget: a time-limit line with 20 s to spare"; fail=1; }
# Nothing the budget stopped lost its checked example.
want="$(grep -c '^State ' "$work/budget.out")"
got="$(grep -cE '^  (Unifying|Nonunifying) example' "$work/budget.out")"
[ "$want" = "$got" ] || { echo "budget: $got examples for $want conflicts"; fail=1; }

for bad in 0 -3 12x ""; do
  "$kwelgram" conflicts --budget "$bad" "$grammar" >/dev/null 2>"$work/err"
  st=$?
  [ $st = 2 ] && grep -q 'bad node budget' "$work/err" || { echo "--budget '$bad': status $st"; cat "$work/err"; fail=1; }
done
exit $fail
