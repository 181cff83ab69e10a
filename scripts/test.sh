#!/usr/bin/env bash
# test.sh: sets up the machine, builds the release, sanitizer and torture
# configurations and runs every test of each (in the torture build the
# runtime's unit and program tests: the generator does not use the
# runtime), then a sample of the allocation-failure sweep in the sanitizer
# build. Exits non-zero when any fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
status=0
for config in release sanitize torture; do
  echo "== $config build"
  bash scripts/build.sh "$config" || { status=1; continue; }
  echo "== $config tests"
  subset=()
  [ "$config" = torture ] && subset=(-R '^(runtime|programs)\.')
  (cd "build/$config" && ctest --output-on-failure -j "$(nproc)" "${subset[@]}") || status=1
  if [ "$config" = sanitize ]; then
    echo "== allocation-failure sweep (sample)"
    bash tests/programs/alloc_sweep.sh --sample 3 --no-benchmarks "build/$config" || status=1
  fi
done
exit $status
