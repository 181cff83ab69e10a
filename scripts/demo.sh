#!/usr/bin/env bash
# demo.sh: builds the project and shows both deliverables at work:
# kwelyacc turns examples/calc.y into a parser module, kwelparse runs that
# module's tables on the runtime's parser engine, and kwelrun runs an
# assembled bytecode program.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
bash scripts/setup.sh --demo
# Only the programs the demo runs: the tests are not configured (no
# GoogleTest); scripts/test.sh configures them again in the same folder and
# reuses what is built. Jobs: $JOBS, else the machine's cores.
echo "== building the programs of the release configuration (build/release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKWEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" --target kwelyacc kwelparse kwelgram kwelasm kwelrun
echo
bin="$PWD/build/release/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$root/examples/calc.y" "$root/examples/hello.kwasm" "$work/"
cd "$work"
show() { echo "\$ $*"; "$@"; }
show "$bin/kwelyacc" -v calc.y
show ls
echo "\$ head -n 30 calc.ml"; head -n 30 calc.ml
show cat calc.mli
echo "\$ sed -n 1,25p calc.output"; sed -n 1,25p calc.output
echo
echo "\$ printf 'INT(1) PLUS INT(2) TIMES INT(3) EOL\nINT(1) PLUS PLUS EOL\n' | kwelparse --names calc.ml"
printf 'INT(1) PLUS INT(2) TIMES INT(3) EOL\nINT(1) PLUS PLUS EOL\n' | "$bin/kwelparse" --names calc.ml || true
echo
echo "# a grammar with conflicts: kwelgram shows an input for each, with both parses"
cp "$root/examples/ifelse.y" .
show "$bin/kwelgram" conflicts ifelse.y || true
show "$bin/kwelgram" graph ifelse.y -o ifelse.dot || true
echo "\$ head -n 8 ifelse.dot"; head -n 8 ifelse.dot
[ -f ifelse.svg ] && echo "(ifelse.svg: $(wc -c <ifelse.svg) bytes)"
echo
show "$bin/kwelasm" hello.kwasm -o hello
show "$bin/kwelrun" ./hello
echo
echo "# the binary-trees benchmark: 7.4 million blocks through the collector"
cp "$root/bench/runtime/binary_trees.kwasm" .
show "$bin/kwelasm" binary_trees.kwasm -o binary_trees
show "$bin/kwelrun" ./binary_trees
