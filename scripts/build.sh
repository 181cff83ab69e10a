#!/usr/bin/env bash
# build.sh [-j N] [release|debug|sanitize|torture|windows|windows-torture]:
# configures and builds one configuration into build/<config>. windows
# cross-builds the release configuration for 32-bit Windows with the mingw-w64
# toolchain; windows-torture cross-builds the torture configuration with it.
# Jobs: -j N, else $JOBS, else the machine's cores.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
if [ "${1:-}" = "-j" ]; then jobs="$2"; shift 2
elif [[ "${1:-}" == -j?* ]]; then jobs="${1#-j}"; shift
fi
config="${1:-release}"
extra=()
case "$config" in
  release)  type=Release ;;
  debug)    type=Debug ;;
  sanitize) type=Sanitize ;;
  windows)  type=Release; extra=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw32.cmake") ;;
  torture)  type=Torture ;;
  windows-torture) type=Torture; extra=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw32.cmake") ;;
  *) echo "build.sh: unknown configuration $config" >&2; exit 1 ;;
esac
# The tests are always configured here (the demo turns them off in
# build/release to build only its programs).
cmake -S . -B "build/$config" -DCMAKE_BUILD_TYPE="$type" -DKWEL_BUILD_TESTS=ON "${extra[@]}" >/dev/null
cmake --build "build/$config" -j "$jobs"
