#!/usr/bin/env bash
# install_test.sh STEP: tests of the installed tree. Every step but "tree"
# uses the prefix that "tree" fills, and nothing of the build or source tree
# but the sources of this folder: headers and flags come from the prefix.
#   tree       installs $KWEL_BUILD_DIR into a fresh prefix and checks its layout
#   extension  an extension library built with gkwelrun.pc's flags, loaded
#              through KWEL_LD_LIBRARY_PATH by a program of the installed kwelasm
#   pkgconfig  the embedding program (embed.c) built with gkwelrun.pc's flags
#   cmake      the same built by a CMake project with find_package(gkwelrun)
# Environment: KWEL_BUILD_DIR, KWEL_INSTALL_DIR (the test's scratch folder),
# KWEL_CC (the C compiler), and for the Windows build KWEL_HOST=windows,
# KWEL_EMULATOR=wine, KWEL_EXE=.exe, KWEL_TOOLCHAIN (the toolchain file).
set -u
step="$1"
here="$(cd "$(dirname "$0")" && pwd)"
: "${KWEL_BUILD_DIR:?}" "${KWEL_INSTALL_DIR:?}" "${KWEL_CC:?}"
prefix="$KWEL_INSTALL_DIR/prefix"
host="${KWEL_HOST:-linux}"
x="${KWEL_EXE:-}"
emulator=()
[ -n "${KWEL_EMULATOR:-}" ] && emulator=("$KWEL_EMULATOR")
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig" PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
unset PKG_CONFIG_SYSROOT_DIR KWEL_LD_LIBRARY_PATH GKWELLIB OKWELLIB OKWELRUNPARAM KWELRUNPARAM
fail() { echo "FAIL: $*"; exit 1; }

# expect FILE COMMAND...: runs the command, whose standard output must be
# the text of FILE (LF as CR LF on Windows, where it is in text mode) and
# whose exit status must be 0.
expect() {
  local want="$1"; shift
  "$@" >"$work/actual.out" 2>"$work/actual.err"
  local status=$?
  if [ "$host" = windows ]; then perl -pe 's/\n/\r\n/' "$want" >"$work/expected.out"
  else cp "$want" "$work/expected.out"; fi
  [ $status = 0 ] || { cat "$work/actual.err"; fail "$* exited with $status"; }
  if ! cmp -s "$work/expected.out" "$work/actual.out"; then
    diff "$work/expected.out" "$work/actual.out"
    fail "$*: output differs"
  fi
}

work="$KWEL_INSTALL_DIR/$step"
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1

case "$step" in
tree)
  rm -rf "$prefix"
  cmake --install "$KWEL_BUILD_DIR" --prefix "$prefix" >install.log 2>&1 || { cat install.log; fail "cmake --install"; }
  for p in kwelyacc kwelrun kwelasm kweldump kwelparse kwelgram kwelprof; do
    [ -x "$prefix/bin/$p$x" ] || fail "bin/$p$x is not installed"
  done
  for h in kwel.h value.h startup.h memory.h minor_gc.h kwel_assert.h io.h; do
    [ -f "$prefix/include/kwel/$h" ] || fail "include/kwel/$h is not installed"
  done
  for f in lib/pkgconfig/gkwelrun.pc lib/cmake/gkwelrun/gkwelrunConfig.cmake \
           lib/cmake/gkwelrun/gkwelrunConfigVersion.cmake lib/cmake/gkwelrun/gkwelrunTargets.cmake \
           share/doc/kwel/README.md share/doc/kwel/kwelrun.md share/doc/kwel/examples/hello.kwasm; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
  done
  # Every header the installed kwel.h includes, directly or not, is there.
  todo=(kwel.h); seen=" "
  while [ ${#todo[@]} -gt 0 ]; do
    h="${todo[0]}"; todo=("${todo[@]:1}")
    case "$seen" in *" $h "*) continue ;; esac
    seen="$seen$h "
    [ -f "$prefix/include/kwel/$h" ] || fail "include/kwel/$h (included by the installed headers) is missing"
    while read -r inc; do todo+=("$inc"); done < <(sed -n 's/^#include "\(.*\)".*/\1/p' "$prefix/include/kwel/$h")
  done
  if [ "$host" = windows ]; then
    [ -f "$prefix/bin/gkwelrun.dll" ] || fail "bin/gkwelrun.dll is not installed"
    [ -f "$prefix/lib/libgkwelrun.dll.a" ] || fail "lib/libgkwelrun.dll.a is not installed"
  else
    [ -L "$prefix/lib/libgkwelrun.so" ] || fail "lib/libgkwelrun.so is not a link"
    soname="$(readelf -d "$prefix/lib/libgkwelrun.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
    [ "$soname" = libgkwelrun.so.1 ] || fail "soname is '$soname', not libgkwelrun.so.1"
    [ -L "$prefix/lib/$soname" ] && [ -f "$prefix/lib/$soname" ] || fail "lib/$soname is not a link to the library"
    # The installed programs find the installed runtime, wherever the tree is.
    for p in kwelrun kwelparse; do
      runpath="$(readelf -d "$prefix/bin/$p" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
      [ "$runpath" = '$ORIGIN/../lib' ] || fail "bin/$p has the run path '$runpath'"
      lib="$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/$p" | sed -n 's/.*libgkwelrun[^ ]* => \([^ ]*\).*/\1/p')"
      [ "$(readlink -f "$lib")" = "$(readlink -f "$prefix/lib/libgkwelrun.so.1")" ] || fail "bin/$p loads '$lib'"
    done
  fi
  expect <(printf 'The Kwel runtime, version 3.10.1\n') "${emulator[@]}" "$prefix/bin/kwelrun$x" -version
  ;;
extension)
  mkdir -p libs
  if [ "$host" = windows ]; then
    # A DLL resolves the runtime's exports through the import library.
    "$KWEL_CC" -shared -o libs/kwelext.dll $(pkg-config --cflags gkwelrun) "$here/kwelext.c" \
      $(pkg-config --libs gkwelrun) || fail "building kwelext.dll"
  else
    "$KWEL_CC" -shared -fPIC -o libs/kwelext.so $(pkg-config --cflags gkwelrun) "$here/kwelext.c" \
      $(pkg-config --libs gkwelrun) || fail "building kwelext.so"
  fi
  "${emulator[@]}" "$prefix/bin/kwelasm$x" "$here/ext.kwasm" -o ext.kwx || fail "kwelasm ext.kwasm"
  printf 'Hello, installed tree!\n42\n' >want.out
  KWEL_LD_LIBRARY_PATH="$work/libs" expect want.out "${emulator[@]}" "$prefix/bin/kwelrun$x" ext.kwx
  # Without the path the library is not found, and the runtime says so.
  "${emulator[@]}" "$prefix/bin/kwelrun$x" ext.kwx >/dev/null 2>nolib.err && fail "ran without its library"
  grep -q "cannot load shared library kwelext" nolib.err || { cat nolib.err; fail "no message for the missing library"; }
  ;;
pkgconfig | cmake)
  if [ "$step" = pkgconfig ]; then
    "$KWEL_CC" -o embed$x $(pkg-config --cflags gkwelrun) "$here/embed.c" $(pkg-config --libs gkwelrun) ||
      fail "building embed with pkg-config's flags"
    embed="$work/embed$x"
  else
    toolchain=()
    [ -n "${KWEL_TOOLCHAIN:-}" ] && toolchain=(-DCMAKE_TOOLCHAIN_FILE="$KWEL_TOOLCHAIN")
    env -u CFLAGS -u LDFLAGS cmake -S "$here/consumer" -B build -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$KWEL_CC" "${toolchain[@]}" >configure.log 2>&1 || { cat configure.log; fail "configuring the consumer"; }
    found="$(sed -n 's/^gkwelrun_DIR:PATH=//p' build/CMakeCache.txt)"
    [ "$(readlink -f "$found")" = "$(readlink -f "$prefix/lib/cmake/gkwelrun")" ] ||
      fail "find_package found the package in '$found'"
    cmake --build build >build.log 2>&1 || { cat build.log; fail "building the consumer"; }
    embed="$work/build/embed$x"
  fi
  "${emulator[@]}" "$prefix/bin/kwelasm$x" "$prefix/share/doc/kwel/examples/hello.kwasm" -o hello.kwx ||
    fail "kwelasm hello.kwasm"
  printf 'embed: starting hello.kwx\nHello from the Kwel runtime!\nembed: the program halted\n' >want.out
  if [ "$host" = windows ]; then
    # gkwelrun.dll is found in the installed bin folder (its name under wine).
    WINEPATH="Z:${prefix//\//\\}\\bin" expect want.out "${emulator[@]}" "$embed" hello.kwx
  else
    LD_LIBRARY_PATH="$prefix/lib" expect want.out "$embed" hello.kwx
  fi
  ;;
*) fail "unknown step $step" ;;
esac
echo "ok: $step"
