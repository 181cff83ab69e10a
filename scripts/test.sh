#!/usr/bin/env bash
# test.sh [-j N]: sets up the machine, builds the release, sanitizer and
# torture configurations and runs every test of each (in the torture build
# the runtime's unit and program tests: the generator does not use the
# runtime), with a sample of the allocation-failure sweep in the sanitizer
# build; then cross-builds the Windows release and torture configurations and
# runs their tests under wine (the torture one: the runtime's unit and program
# tests). Exits non-zero when any fails. Jobs: -j N, else $JOBS, else the
# machine's cores.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
if [ "${1:-}" = "-j" ]; then jobs="$2"; shift 2
elif [[ "${1:-}" == -j?* ]]; then jobs="${1#-j}"; shift
fi
bash scripts/setup.sh || exit 1
status=0
for config in release sanitize torture; do
  echo "== $config build"
  bash scripts/build.sh -j "$jobs" "$config" || { status=1; continue; }
  echo "== $config tests"
  subset=()
  [ "$config" = torture ] && subset=(-R '^(runtime|programs)\.')
  (cd "build/$config" && ctest --output-on-failure -j "$jobs" "${subset[@]}") || status=1
  if [ "$config" = sanitize ]; then
    echo "== allocation-failure sweep (sample)"
    bash tests/programs/alloc_sweep.sh --sample 3 --no-benchmarks "build/$config" || status=1
  fi
done

# The Windows configurations, cross-built, and their tests under wine (in the
# torture build the runtime's unit and program tests, as on Linux).
for config in windows windows-torture; do
  echo "== $config build"
  bash scripts/build.sh -j "$jobs" "$config" || { status=1; continue; }
  echo "== $config tests (wine)"
  # A wine prefix of the build's own, made once without any dialog; one
  # wine server kept for the whole pass.
  export WINEPREFIX="$PWD/build/$config/wineprefix" WINEDEBUG=-all
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed"; status=1; }
  fi
  wineserver -p 60
  subset=()
  [ "$config" = windows-torture ] && subset=(-R '^(runtime|programs)\.')
  # Under wine a test process now and then never starts or never ends when
  # many run at once (one in a few hundred, a different test each time, never
  # alone): such a test gets a time limit and one more run.
  (cd "build/$config" && ctest --output-on-failure -j "$jobs" --timeout 120 --repeat until-pass:2 "${subset[@]}") || status=1
  wineserver -k 2>/dev/null || true
done
exit $status
