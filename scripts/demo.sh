#!/usr/bin/env bash
# demo.sh: builds the project and shows both deliverables at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release >/dev/null
bin="$PWD/build/release/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp examples/calc.y "$work/"
cd "$work"
echo "\$ kwelyacc -v calc.y"
"$bin/kwelyacc" -v calc.y
echo "\$ ls"
ls
echo "\$ head -n 40 calc.ml"
head -n 40 calc.ml
echo "\$ cat calc.mli"
cat calc.mli
