#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project.
# Does nothing when everything is already there.
set -euo pipefail

# setup.sh [extra package ...]: the build's packages (with the formatter that
# the tests check the sources against), and any extra ones
# a script needs (the fuzz script asks for clang).
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in g++ g++-multilib cmake make googletest python3 clang-format "$@"; do
  have_pkg "$p" || need+=("$p")
done
# kwelgram's graph (Graphviz's dot) and the browser test of its page.
for p in graphviz chromium; do
  have_pkg "$p" || need+=("$p")
done

# The Windows configuration: the mingw-w64 cross compiler, and wine with its
# 32-bit part, which needs the i386 architecture.
for p in g++-mingw-w64-i686 wine wine32:i386 perl; do
  have_pkg "$p" || need+=("$p")
done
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
