#!/usr/bin/env bash
# test.sh: sets up the machine, builds the release and the sanitizer
# configurations and runs every test of both. Exits non-zero when any fails.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
status=0
for config in release sanitize; do
  echo "== $config build"
  bash scripts/build.sh "$config" || { status=1; continue; }
  echo "== $config tests"
  (cd "build/$config" && ctest --output-on-failure -j "$(nproc)") || status=1
done
exit $status
