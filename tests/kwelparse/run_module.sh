#!/usr/bin/env bash
# run_module.sh CASE: kwelyacc -v turns tests/grammars/NAME.y (NAME: the
# case's base name) into NAME.ml and NAME.output; kwelparse --names runs
# CASE.args's options and the sentences of CASE.in on them, and its standard
# output must be CASE.out byte for byte.
# For the Windows build (KWEL_HOST=windows, KWEL_EMULATOR=wine, KWEL_EXE=.exe)
# the module and the report must have CR LF line ends, and kwelparse.exe's
# standard output is in text mode: every LF of CASE.out stands for CR LF.
set -u
case_base="$1"
name="$(basename "$case_base")"
: "${KWEL_BIN:?KWEL_BIN must name the bin folder of the build}"
: "${KWEL_TEST_DATA:?KWEL_TEST_DATA must name the tests folder}"
host="${KWEL_HOST:-linux}"
exe="${KWEL_EXE:-}"
emulator=()
[ -n "${KWEL_EMULATOR:-}" ] && emulator=("$KWEL_EMULATOR")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$KWEL_TEST_DATA/grammars/$name.y" "$case_base.in" "$work/"
cd "$work"

if ! "${emulator[@]}" "$KWEL_BIN/kwelyacc$exe" -v "$name.y" >yacc.log 2>&1; then
  echo "FAIL: kwelyacc failed on $name.y:"; cat yacc.log; exit 1
fi
for f in "$name.ml" "$name.output"; do
  crlf="$(grep -c $'\r$' "$f")"
  if [ "$host" = windows ] && [ "$crlf" = 0 ]; then
    echo "FAIL: $f has no CR LF line ends"; exit 1
  fi
  if [ "$host" != windows ] && [ "$crlf" != 0 ]; then
    echo "FAIL: $f has CR LF line ends"; exit 1
  fi
done

args=()
[ -f "$case_base.args" ] && read -r -a args <"$case_base.args"
"${emulator[@]}" "$KWEL_BIN/kwelparse$exe" "$name.ml" --names "${args[@]}" "$name.in" \
  >actual.out 2>actual.err
status=$?
if [ "$host" = windows ]; then perl -pe 's/\n/\r\n/' "$case_base.out" >expected.out
else cp "$case_base.out" expected.out; fi
fail=0
if ! cmp -s expected.out actual.out; then
  echo "FAIL: standard output differs:"; diff expected.out actual.out | head -40; fail=1
fi
if [ -s actual.err ]; then
  echo "FAIL: standard error:"; head -20 actual.err; fail=1
fi
want=0
[ -f "$case_base.status" ] && want="$(tr -d ' \n' <"$case_base.status")"
if [ "$status" != "$want" ]; then
  echo "FAIL: exit status $status, expected $want"; fail=1
fi
[ $fail = 0 ] && echo "ok: $name"
exit $fail
