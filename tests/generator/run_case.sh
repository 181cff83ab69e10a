#!/usr/bin/env bash
# run_case.sh KWELYACC CASE_DIR
# Runs one golden case of the generator. A case folder holds:
#   args       the command-line arguments, one line (split by the shell)
#   stdin      optional: fed to standard input (else /dev/null)
#   any input files the arguments name (copied to a scratch folder first)
#   expected/  every file the run must leave behind besides the inputs,
#              byte for byte, and .stdout, .stderr, .status (missing ones
#              mean empty output and status 0)
#   expected.windows/  optional: replaces expected/ on Windows where the
#              host itself changes the result
#   skip.linux, skip.windows  optional: the case does not apply to that host
#              (the file says why); the runner exits 77, which CTest counts
#              as skipped
# Files left behind that expected/ does not list make the case fail. The
# program runs under the name kwelyacc, so messages that name it are stable.
#
# For the Windows build (KWEL_HOST=windows) kwelyacc.exe runs under
# $KWEL_EMULATOR. The system hands it its full path as argv[0], which is
# turned back into "kwelyacc" in its messages. Its outputs and standard
# streams are text files: every LF of an expected file stands for CR LF.
set -u
yacc="$1"; case_dir="$2"
host="${KWEL_HOST:-linux}"
# skip.HOST: the case does not apply to this host; the file says why.
if [ -f "$case_dir/skip.$host" ]; then
  echo "skipped on $host: $(cat "$case_dir/skip.$host")"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for f in "$case_dir"/*; do
  base="$(basename "$f")"
  case "$base" in expected|expected.*|skip.*) continue ;; esac
  [ "$base" = args ] && continue
  [ "$base" = stdin ] && continue
  cp -r "$f" "$work/"
done
inputs="$(cd "$work" && ls -A | sort)"
args="$(cat "$case_dir/args")"
stdin=/dev/null
[ -f "$case_dir/stdin" ] && stdin="$case_dir/stdin"
if [ "$host" = windows ]; then
  (cd "$work" && export LC_ALL=C TZ=UTC && eval "(exec \"$KWEL_EMULATOR\" \"$yacc\" $args)" <"$stdin" >"$work/.stdout" 2>"$work/.stderr"; echo $? >"$work/.status")
  winname="Z:${yacc//\//\\}"
  for special in .stdout .stderr; do
    WINNAME="$winname" perl -pi -e 's/\Q$ENV{WINNAME}\E/kwelyacc/g' "$work/$special"
  done
else
  (cd "$work" && export LC_ALL=C TZ=UTC && eval "(exec -a kwelyacc \"$yacc\" $args)" <"$stdin" >"$work/.stdout" 2>"$work/.stderr"; echo $? >"$work/.status")
fi
# The expected text of a file: LF becomes CR LF on Windows.
want_text() {
  if [ "$host" = windows ]; then perl -pe 's/\n/\r\n/' "$1" >"$work/.want"; else cp "$1" "$work/.want"; fi
  echo "$work/.want"
}
fail=0
exp="$case_dir/expected"
# A host whose results differ keeps them in expected.HOST/ beside.
[ -d "$case_dir/expected.$host" ] && exp="$case_dir/expected.$host"
for special in .stdout .stderr; do
  if [ -f "$exp/$special" ]; then want="$(want_text "$exp/$special")"; else want=/dev/null; fi
  if ! cmp -s "$want" "$work/$special"; then
    echo "--- $special differs"; diff "$want" "$work/$special" | head -40; fail=1
  fi
done
want_status=0
[ -f "$exp/.status" ] && want_status="$(cat "$exp/.status")"
got_status="$(cat "$work/.status")"
if [ "$want_status" != "$got_status" ]; then
  echo "--- exit status $got_status, expected $want_status"; fail=1
fi
# The outputs: exactly the expected files, byte for byte.
produced="$(cd "$work" && ls -A | grep -v -e '^\.stdout$' -e '^\.stderr$' -e '^\.status$' -e '^\.want$' | sort)"
for f in $produced; do
  if echo "$inputs" | grep -qx "$f"; then continue; fi
  if [ ! -f "$exp/$f" ]; then echo "--- unexpected file left behind: $f"; fail=1; continue; fi
  if ! cmp -s "$(want_text "$exp/$f")" "$work/$f"; then
    echo "--- $f differs"; diff "$work/.want" "$work/$f" | head -60; fail=1
  fi
done
if [ -d "$exp" ]; then
  for f in $(cd "$exp" && ls -A | grep -v -e '^\.stdout$' -e '^\.stderr$' -e '^\.status$'); do
    [ -f "$work/$f" ] || { echo "--- expected file not produced: $f"; fail=1; }
  done
fi
exit $fail
