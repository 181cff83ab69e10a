#!/usr/bin/env bash
# check_format.sh [CLANG_FORMAT]: checks that the project's C and C++ sources
# (runtime, generator, tools, tests, fuzz, bench) are as the repository's
# .clang-format writes them; lists the files that are not and exits 1. The
# peer sets of the benchmarks (any peers/ folder) are not ours and are left
# out. CLANG_FORMAT: the formatter to run (default clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
fmt="${1:-clang-format}"
command -v "$fmt" >/dev/null || { echo "check_format.sh: $fmt not found" >&2; exit 1; }
mapfile -d '' files < <(find runtime generator tools tests fuzz bench \
  -path '*/peers' -prune -o \
  -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
# One run over all of them: each file that differs gets warnings naming it.
out="$("$fmt" --dry-run --Werror "${files[@]}" 2>&1)" && { echo "${#files[@]} files formatted"; exit 0; }
echo "Not formatted (run $fmt -i on them):"
printf '%s\n' "$out" | grep -oE '^[^:]+\.(c|cpp|h):[0-9]+:[0-9]+: (warning|error)' | cut -d: -f1 | sort -u | sed 's/^/  /'
printf '%s\n' "$out" | grep -vE '^[^:]+\.(c|cpp|h):[0-9]+:[0-9]+: ' | grep -E 'rror' || true
exit 1
