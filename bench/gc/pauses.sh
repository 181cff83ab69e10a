#!/usr/bin/env bash
# pauses.sh [BIN]: collection pauses at default settings, from the trace of
# every collection event (KWEL_GC_TRACE): binary_trees at depth 20 (the
# runtime benchmark with its depth constants raised from 16), closures, and
# live500 (about 500 MB live while as much again is allocated). Prints p50,
# p99 and the largest pause of minor collections, major slices and
# compactions (pauses.py). BIN: the release binaries (default
# build/release/bin).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${1:-$root/build/release/bin}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Depth 20: stretch tree 21, long-lived tree 20, 2^20 iterations at depth 4.
sed -e 's/LOAD_INT 17$/LOAD_INT 21/' -e 's/LOAD_INT 16$/LOAD_INT 20/' \
  -e 's/LOAD_INT 65536 /LOAD_INT 1048576 /' -e 's/JUMP_IF_GE 16 /JUMP_IF_GE 20 /' \
  "$root/bench/runtime/binary_trees.kwasm" >"$work/binary_trees20.kwasm"
cp "$root/bench/runtime/closures.kwasm" "$here/live500.kwasm" "$work/"
for b in binary_trees20 closures live500; do
  "$bin/kwelasm" "$work/$b.kwasm" -o "$work/$b.kwx"
  KWEL_GC_TRACE="$work/$b.trace" "$bin/kwelrun" "$work/$b.kwx" >"$work/$b.out"
done
grep -q '^stretch tree of depth 21' "$work/binary_trees20.out" ||
  { echo "pauses.sh: binary_trees20 did not run at depth 20" >&2; exit 1; }
python3 "$here/pauses.py" "$work/binary_trees20.trace" "$work/closures.trace" "$work/live500.trace"
