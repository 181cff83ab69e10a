#!/usr/bin/env bash
# check_html.sh KWELGRAM GRAMMAR_WITH_PRECEDENCE
# The page lists the conflicts precedence decided as a table of decisions
# with their declaration, without searching them; --search-resolved gives
# each its counterexample instead.
set -u
kwelgram="$1"; grammar="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
"$kwelgram" html "$grammar" -o "$work/a.html" 2>/dev/null || { echo "html failed"; exit 1; }
"$kwelgram" html --search-resolved "$grammar" -o "$work/b.html" 2>/dev/null || { echo "html --search-resolved failed"; exit 1; }
want="$("$kwelgram" conflicts --resolved --time-limit 0 "$grammar" 2>/dev/null | grep -c '^  resolved as ')"
rows="$(sed -n '/id="decisions"/,/<\/table>/p' "$work/a.html" | grep -c '<tr><td>')"
[ "$want" -gt 0 ] && [ "$rows" = "$want" ] || { echo "$rows decision rows for $want decisions"; fail=1; }
sed -n '/id="decisions"/,/<\/table>/p' "$work/a.html" | grep -q 'resolved as shift by %left TIMES' || { echo "no deciding declaration in the table"; fail=1; }
grep -q 'class="resolved"' "$work/a.html" && { echo "decided conflicts were searched without --search-resolved"; fail=1; }
n="$(grep -c '<li class="resolved">' "$work/b.html")"
[ "$n" = "$want" ] || { echo "--search-resolved: $n searched decisions for $want"; fail=1; }
grep -q 'id="decisions"' "$work/b.html" && { echo "--search-resolved: still a table"; fail=1; }
exit $fail
