#!/usr/bin/env bash
# check_folded.sh FILE [MIN]: FILE is a folded profile as the runtime writes
# it (docs/kwelrun.md): every line "FRAME;...;FRAME COUNT", each frame
# "[FILE:LINE:]ENTRY+DELTA", "[FILE:LINE:]?+OFFSET", a heap name or a
# bracketed marker, the count a positive number, no stack twice; and the
# counts add up to at least MIN (default 1).
f="$1"
min="${2:-1}"
[ -f "$f" ] || { echo "check_folded: no file $f"; exit 1; }
awk -v min="$min" '
{
  sub(/\r$/, "")
  if ($0 !~ /^[^ ;]+(;[^ ;]+)* [0-9]+$/) { print "check_folded: bad line " NR ": " $0; bad = 1; next }
  n = $NF
  stack = substr($0, 1, length($0) - length(n) - 1)
  if (stack in seen) { print "check_folded: stack twice: " stack; bad = 1 }
  seen[stack] = 1
  k = split(stack, fr, ";")
  for (i = 1; i <= k; i++)
    if (fr[i] !~ /^\[[a-z]+\]$/ && fr[i] !~ /^(minor|major)$/ &&
        fr[i] !~ /^(.+:[0-9]+:)?([0-9]+|\?)\+[0-9]+$/) {
      print "check_folded: bad frame " fr[i] " in line " NR; bad = 1
    }
  if (n + 0 <= 0) { print "check_folded: count " n " in line " NR; bad = 1 }
  total += n
}
END {
  if (total < min) { print "check_folded: " total " counted, fewer than " min; bad = 1 }
  exit bad
}' "$f"
