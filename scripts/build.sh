#!/usr/bin/env bash
# build.sh [-j N] [release|debug|sanitize]: configures and builds one
# configuration into build/<config>. Jobs: -j N, else $JOBS, else the
# machine's cores.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
if [ "${1:-}" = "-j" ]; then jobs="$2"; shift 2
elif [[ "${1:-}" == -j?* ]]; then jobs="${1#-j}"; shift
fi
config="${1:-release}"
case "$config" in
  release)  type=Release ;;
  debug)    type=Debug ;;
  sanitize) type=Sanitize ;;
  *) echo "build.sh: unknown configuration $config" >&2; exit 1 ;;
esac
cmake -S . -B "build/$config" -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "build/$config" -j "$jobs"
