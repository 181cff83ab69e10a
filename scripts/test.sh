#!/usr/bin/env bash
# test.sh [-j N]: sets up the machine, builds the release and the sanitizer
# configurations and runs every test of both, then cross-builds the Windows
# configuration and runs its tests under wine. Exits non-zero when any fails.
# Jobs: -j N, else $JOBS, else the machine's cores.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
if [ "${1:-}" = "-j" ]; then jobs="$2"; shift 2
elif [[ "${1:-}" == -j?* ]]; then jobs="${1#-j}"; shift
fi
bash scripts/setup.sh || exit 1
status=0
for config in release sanitize; do
  echo "== $config build"
  bash scripts/build.sh -j "$jobs" "$config" || { status=1; continue; }
  echo "== $config tests"
  (cd "build/$config" && ctest --output-on-failure -j "$jobs") || status=1
done

echo "== windows build"
if bash scripts/build.sh -j "$jobs" windows; then
  echo "== windows tests (wine)"
  # A wine prefix of the build's own, made once without any dialog; one
  # wine server kept for the whole pass.
  export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed"; status=1; }
  fi
  wineserver -p 60
  (cd build/windows && ctest --output-on-failure -j "$jobs") || status=1
  wineserver -k 2>/dev/null || true
else
  status=1
fi
exit $status
