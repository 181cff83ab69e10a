#!/usr/bin/env bash
# build.sh [release|debug|sanitize|torture]: configures and builds one configuration
# into build/<config>.
set -euo pipefail
cd "$(dirname "$0")/.."
config="${1:-release}"
case "$config" in
  release)  type=Release ;;
  debug)    type=Debug ;;
  sanitize) type=Sanitize ;;
  torture)  type=Torture ;;
  *) echo "build.sh: unknown configuration $config" >&2; exit 1 ;;
esac
jobs="$(nproc)"
cmake -S . -B "build/$config" -DCMAKE_BUILD_TYPE="$type" >/dev/null
cmake --build "build/$config" -j "$jobs"
