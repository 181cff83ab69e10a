#!/usr/bin/env bash
# run_case.sh KWELGRAM CASE_DIR
# Runs kwelgram with the case's args (one line, split by the shell) in a
# scratch copy of the case folder and compares standard output with
# expected.out and the exit status with expected.status (default 0).
# For the Windows build kwelgram.exe runs under $KWEL_EMULATOR, and its
# text-mode standard output is compared with its CR LF line ends as LF.
set -u
kwelgram="$1"; case_dir="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$case_dir"/. "$work/"
args="$(cat "$case_dir/args")"
(cd "$work" && export LC_ALL=C && eval "${KWEL_EMULATOR:+\"$KWEL_EMULATOR\" }\"$kwelgram\" $args" >"$work/.stdout" 2>"$work/.stderr"; echo $? >"$work/.status")
[ -n "${KWEL_EMULATOR:-}" ] && { tr -d '\r' <"$work/.stdout" >"$work/.lf" && mv "$work/.lf" "$work/.stdout"; }
fail=0
if ! cmp -s "$case_dir/expected.out" "$work/.stdout"; then
  echo "--- standard output differs"; diff "$case_dir/expected.out" "$work/.stdout" | head -60; fail=1
fi
want=0
[ -f "$case_dir/expected.status" ] && want="$(cat "$case_dir/expected.status")"
got="$(cat "$work/.status")"
if [ "$want" != "$got" ]; then
  echo "--- exit status $got, expected $want"; cat "$work/.stderr"; fail=1
fi
exit $fail
