#!/usr/bin/env bash
# run_program.sh PROGRAM.kwasm [normal|minor]
# Assembles PROGRAM.kwasm with $KWEL_BIN/kwelasm, runs it with
# $KWEL_BIN/kwelrun in a fresh temporary folder and compares standard
# output, standard error and exit status with the expected files beside it.
# In "minor" mode the parameter string asks for the smallest minor heap.
# File format: README.md in this folder.
#
# For the Windows build KWEL_EMULATOR names the program that runs the .exe
# files (wine), KWEL_EXE is ".exe" and KWEL_HOST is "windows": then an
# expected NAME.windows.EXT wins over NAME.EXT, and since the standard
# descriptors of kwelrun.exe are in text mode, every LF of the expected
# .out and .err stands for CR LF.
set -u
src="$1"
mode="${2:-normal}"
: "${KWEL_BIN:?KWEL_BIN must name the bin folder of the build}"
srcdir="$(cd "$(dirname "$src")" && pwd)"
name="$(basename "$src" .kwasm)"
base="$srcdir/$name"

host="${KWEL_HOST:-linux}"
exe_suffix="${KWEL_EXE:-}"
emulator=()
[ -n "${KWEL_EMULATOR:-}" ] && emulator=("$KWEL_EMULATOR")

# NAME.HOST.skip: the case cannot run on this host; the file says why.
if [ -f "$base.$host.skip" ]; then
  echo "skipped on $host: $(cat "$base.$host.skip")"
  exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

exe="$name.kwx"
if ! "${emulator[@]}" "$KWEL_BIN/kwelasm$exe_suffix" "$src" -o "$work/$exe" >"$work/asm.log" 2>&1; then
  echo "FAIL: $name: kwelasm failed:"
  cat "$work/asm.log"
  exit 1
fi

winpath() { # the name wine gives a path: drive Z: and backslashes
  local p="Z:${1//\//\\}"; printf '%s' "${p//\\/\\\\}"
}
subst() { # replaces @EXE@, @SRC@, @DIR@, @BIN@, @LIB@, @WDIR@ and @WBIN@ in its input
  sed -e "s|@EXE@|$exe|g" -e "s|@SRC@|$srcdir|g" -e "s|@DIR@|$work|g" -e "s|@BIN@|$KWEL_BIN|g" \
    -e "s|@LIB@|${KWEL_LIB:-}|g" -e "s|@WDIR@|$(winpath "$work")|g" -e "s|@WBIN@|$(winpath "$KWEL_BIN")|g"
}

# Arguments after kwelrun: one per line of NAME.args, or the executable alone.
args=()
if [ -f "$base.args" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    args+=("$(printf '%s' "$line" | subst)")
  done <"$base.args"
else
  args=("$exe")
fi

# Environment: a clean parameter string, then NAME=VALUE lines of NAME.env.
envs=()
okwel=""; kwel=""; okwel_set=0
envfile="$base.env"
[ -f "$base.$host.env" ] && envfile="$base.$host.env"
if [ -f "$envfile" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    [ -z "$line" ] && continue
    line="$(printf '%s' "$line" | subst)"
    # Under the sweep its own failure setting and log win.
    if [ -n "${KWEL_RUN_RESULT:-}" ]; then
      case "$line" in KWEL_ALLOC_FAIL=*|KWEL_DEBUG_LOG=*) continue ;; esac
    fi
    case "$line" in
      OKWELRUNPARAM=*) okwel="${line#OKWELRUNPARAM=}"; okwel_set=1 ;;
      KWELRUNPARAM=*) kwel="${line#KWELRUNPARAM=}" ;;
      *) envs+=("$line") ;;
    esac
  done <"$envfile"
fi
if [ "$mode" = minor ]; then
  # Prepended, so that a setting of the test itself still wins.
  if [ $okwel_set = 1 ]; then okwel="s=4k,$okwel"; else kwel="s=4k${kwel:+,$kwel}"; fi
fi
[ $okwel_set = 1 ] && envs+=("OKWELRUNPARAM=$okwel")
[ -n "$kwel" ] && envs+=("KWELRUNPARAM=$kwel")

cd "$work"
if [ -f "$base.prep" ]; then
  if ! EXE="$exe" SRC="$srcdir" bash "$base.prep" >prep.log 2>&1; then
    echo "FAIL: $name: $name.prep failed:"
    cat prep.log
    exit 1
  fi
fi

stdin=/dev/null
[ -f "$base.in" ] && stdin="$base.in"
# KWEL_RUN_TIMEOUT (seconds) bounds the run; KWEL_RUN_RESULT=PREFIX keeps
# the run's output, error output and status in PREFIX.out, PREFIX.err and
# PREFIX.status and reports only whether all three matched (the
# allocation-failure sweep).
limit=()
[ -n "${KWEL_RUN_TIMEOUT:-}" ] && limit=(timeout -s KILL "$KWEL_RUN_TIMEOUT")
env -u OKWELRUNPARAM -u KWELRUNPARAM -u KWELSIGPIPE "${envs[@]}" \
  "${limit[@]}" "${emulator[@]}" "$KWEL_BIN/kwelrun$exe_suffix" "${args[@]}" <"$stdin" >actual.out 2>actual.err
status=$?

expect() { # expected file: NAME.minor.EXT in minor mode, then NAME.HOST.EXT, then NAME.EXT
  if [ "$mode" = minor ] && [ -f "$base.minor.$1" ]; then echo "$base.minor.$1"
  elif [ -f "$base.$host.$1" ]; then echo "$base.$host.$1"
  elif [ -f "$base.$1" ]; then echo "$base.$1"
  else echo /dev/null; fi
}
want_status=0
sf="$(expect status)"
[ "$sf" != /dev/null ] && want_status="$(tr -d ' \n' <"$sf")"

# The expected files may use @EXE@, @DIR@, @SRC@, @BIN@ and @LIB@ too.
text_lines() { # LF to CR LF where the standard descriptors are in text mode
  if [ "$host" = windows ]; then perl -pe 's/\n/\r\n/'; else cat; fi
}
subst <"$(expect out)" | text_lines >expected.out
subst <"$(expect err)" | text_lines >expected.err
if [ -n "${KWEL_RUN_RESULT:-}" ]; then
  cp actual.out "$KWEL_RUN_RESULT.out"
  cp actual.err "$KWEL_RUN_RESULT.err"
  echo "$status" >"$KWEL_RUN_RESULT.status"
  cmp -s actual.out expected.out && cmp -s actual.err expected.err && [ "$status" = "$want_status" ]
  exit $?
fi
fail=0
if ! cmp -s actual.out expected.out; then
  echo "FAIL: $name ($mode): standard output differs:"
  diff expected.out actual.out | head -40
  fail=1
fi
if ! cmp -s actual.err expected.err; then
  echo "FAIL: $name ($mode): standard error differs:"
  diff expected.err actual.err | head -40
  fail=1
fi
if [ "$status" != "$want_status" ]; then
  echo "FAIL: $name ($mode): exit status $status, expected $want_status"
  fail=1
fi
if [ -f "$base.check" ] && ! EXE="$exe" SRC="$srcdir" bash "$base.check"; then
  echo "FAIL: $name ($mode): $name.check failed"
  fail=1
fi
[ $fail = 0 ] && echo "ok: $name ($mode)"
exit $fail
