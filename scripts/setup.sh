#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project.
# Does nothing when everything is already there.
set -euo pipefail

# setup.sh [--demo] [extra package ...]: the build's packages, and any extra
# ones a script needs (the fuzz script asks for clang). --demo: only what the
# demo needs to build the programs (no GoogleTest, Graphviz, Chromium, mingw
# or wine).
demo=0
if [ "${1:-}" = "--demo" ]; then demo=1; shift; fi
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
base=(g++ g++-multilib cmake make)
# The tests: GoogleTest's sources, python3, pkg-config for the tests of the
# installed tree, the formatter that the tests check the sources against.
[ $demo = 1 ] || base+=(googletest python3 pkgconf clang-format)
for p in "${base[@]}" "$@"; do
  have_pkg "$p" || need+=("$p")
done
if [ $demo = 0 ]; then
  # kwelgram's graph (Graphviz's dot) and the browser test of its page.
  for p in graphviz chromium; do
    have_pkg "$p" || need+=("$p")
  done

  # The Windows configuration: the mingw-w64 cross compiler, and wine with its
  # 32-bit part, which needs the i386 architecture.
  for p in g++-mingw-w64-i686 wine wine32:i386 perl; do
    have_pkg "$p" || need+=("$p")
  done
fi
if [[ " ${need[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO dpkg --add-architecture i386
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${need[@]}" </dev/null
fi
