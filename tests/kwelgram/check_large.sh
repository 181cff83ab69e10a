#!/usr/bin/env bash
# check_large.sh KWELGRAM KWELYACC LIMIT GRAMMAR...
# For grammars of the size users bring: kwelgram lists exactly the conflicts
# of kwelyacc's report (same states, tokens and actions, in the same order)
# and gives each a counterexample that passed its check.
set -u
kwelgram="$1"; kwelyacc="$2"; limit="$3"; shift 3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
for g in "$@"; do
  name="$(basename "$g" .y)"
  "$kwelyacc" -v -b "$work/$name" "$g" 2>/dev/null
  grep -E '^[0-9]+: (shift|reduce)/reduce conflict' "$work/$name.output" | sed 's/^/State /' >"$work/$name.want"
  "$kwelgram" conflicts --time-limit "$limit" "$g" >"$work/$name.out" 2>/dev/null || { echo "$name: kwelgram failed"; fail=1; }
  grep -E '^State [0-9]+: ' "$work/$name.out" >"$work/$name.got"
  if ! cmp -s "$work/$name.want" "$work/$name.got"; then
    echo "$name: the conflicts differ from the report"; diff "$work/$name.want" "$work/$name.got" | head; fail=1
  fi
  n="$(wc -l <"$work/$name.want")"
  found="$(grep -cE '^  (Unifying|Nonunifying) example' "$work/$name.out")"
  [ "$n" -gt 0 ] || { echo "$name: no conflicts to check"; fail=1; }
  if [ "$found" != "$n" ]; then echo "$name: $found counterexamples for $n conflicts"; fail=1; fi
done
exit $fail
