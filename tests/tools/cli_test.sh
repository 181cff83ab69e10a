#!/usr/bin/env bash
# cli_test.sh KWELASM KWELDUMP KWELPARSE KWELGRAM KWELYACC SOURCE_DIR KWELPROF
# The command-line conventions of the project's own tools, as a table:
# --help prints the usage on standard output and exits 0; --version prints
# "TOOL, version V" (V the version kwelyacc -version prints) and exits 0; a
# usage error exits 2, prints nothing on standard output, and on standard
# error one line "TOOL: what is wrong" followed only by the usage. Then
# kwelasm's own failures through the program: an error in the source
# (status 1, "file:line: error: ..."), and every .kwasm of examples/ and
# bench/ still assembles (those of tests/programs are assembled by their
# own tests).
# For the Windows build the programs run under $KWEL_EMULATOR; their
# text-mode output is compared with CR LF read as LF.
set -u
declare -A tool=([kwelasm]="$1" [kweldump]="$2" [kwelparse]="$3" [kwelgram]="$4" [kwelprof]="$7")
kwelyacc="$5"; src="$6"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
emu=()
[ -n "${KWEL_EMULATOR:-}" ] && emu=("$KWEL_EMULATOR")

run() { # run PROGRAM ARGS...: sets out, err, status
  "${emu[@]}" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out="$(tr -d '\r' <"$work/out")"; err="$(tr -d '\r' <"$work/err")"
}

run "$kwelyacc" -version
version="${out##*version }"
[ -n "$version" ] || { echo "FAIL: no version from kwelyacc -version: $out"; exit 1; }

printf 'HALT\n' >ok.kwasm
printf 'not a module\n' >g.y

fail=0
bad() { echo "FAIL: $*"; fail=1; }

# TOOL | arguments | expected status | what standard error's first line says
# (for status 2) or "help" / "version" (for status 0).
while IFS='|' read -r name args want what; do
  [ -z "$name" ] && continue
  # shellcheck disable=SC2086 # the arguments are split on purpose
  run "${tool[$name]}" $args
  label="$name $args"
  if [ "$status" != "$want" ]; then bad "$label: exit status $status, expected $want"; continue; fi
  case "$what" in
    help)
      [[ "$out" == "usage: $name "* ]] || bad "$label: the usage is not on standard output: $out"
      [ -z "$err" ] || bad "$label: standard error not empty: $err" ;;
    version)
      [ "$out" = "$name, version $version" ] || bad "$label: printed '$out', not '$name, version $version'"
      [ -z "$err" ] || bad "$label: standard error not empty: $err" ;;
    *)
      [ -z "$out" ] || bad "$label: standard output not empty: $out"
      first="${err%%$'\n'*}"
      [ "$first" = "$name: $what" ] || bad "$label: first line '$first', expected '$name: $what'"
      rest="${err#"$first"}"; rest="${rest#$'\n'}"
      # Only the usage may follow: "usage: TOOL ..." and its further forms.
      [[ -z "$rest" || "$rest" == "usage: $name "* ]] || bad "$label: more than the usage follows: $rest"
      while IFS= read -r line; do
        [[ "$line" == "usage: $name "* || "$line" == "       $name "* ]] ||
          bad "$label: not a usage line: $line"
      done <<<"$rest" ;;
  esac
done <<'TABLE'
kwelasm|--help|0|help
kwelasm|--version|0|version
kwelasm|ok.kwasm --help|0|help
kwelasm|--frobnicate ok.kwasm -o x|2|unknown option --frobnicate
kwelasm||2|no input file given
kwelasm|ok.kwasm|2|no output file given (-o OUTPUT)
kwelasm|ok.kwasm -o|2|option -o needs an OUTPUT file
kwelasm|ok.kwasm ok.kwasm -o x|2|more than one input file: ok.kwasm and ok.kwasm
kweldump|--help|0|help
kweldump|--version|0|version
kweldump|--frobnicate x|2|unknown option --frobnicate
kweldump||2|no file given
kweldump|a b|2|more than one file: a and b
kwelparse|--help|0|help
kwelparse|--version|0|version
kwelparse|--frobnicate g.ml|2|unknown option --frobnicate
kwelparse||2|no GRAMMAR.ml given
kwelparse|g.ml --entry|2|option --entry needs a NAME
kwelgram|--help|0|help
kwelgram|--version|0|version
kwelgram|conflicts --help|0|help
kwelgram|graph g.y --version|0|version
kwelgram|--frobnicate|2|unknown option --frobnicate
kwelgram|conflicts --frobnicate g.y|2|unknown option --frobnicate
kwelgram||2|no command given
kwelgram|conflicts|2|no grammar file given
kwelgram|graph g.y -o|2|option -o needs a FILE
kwelprof|--help|0|help
kwelprof|--version|0|version
kwelprof|--frobnicate p.folded|2|unknown option --frobnicate
kwelprof||2|no FILE given
kwelprof|a b c|2|more than FILE and PROGRAM given: c
TABLE

# kwelasm: errors in the source, one line each in the compilers' form.
printf 'LOAD_INT 1\nCALL_PRIM_2 kwel_ml_flush\nCALL_PRIM_1 kwel_nope\nHALT\n' >bad.kwasm
run "${tool[kwelasm]}" bad.kwasm -o bad.kwx
[ "$status" = 1 ] || bad "kwelasm bad.kwasm: exit status $status, expected 1"
expected="bad.kwasm:2: error: 'CALL_PRIM_2' passes 2 arguments to 'kwel_ml_flush', which takes 1
bad.kwasm:3: error: unknown primitive 'kwel_nope': it is not built into the runtime, and no .dll names a library that could define it"
[ "$err" = "$expected" ] || bad "kwelasm bad.kwasm: standard error:
$err
expected:
$expected"
[ ! -e bad.kwx ] || bad "kwelasm bad.kwasm wrote bad.kwx"

for f in "$src"/examples/*.kwasm "$src"/bench/*/*.kwasm; do
  [ -f "$f" ] || continue
  run "${tool[kwelasm]}" "$f" -o "$work/prog.kwx"
  [ "$status" = 0 ] || bad "kwelasm $f: exit status $status: $err"
done

[ $fail = 0 ] && echo "ok: command lines of kwelasm, kweldump, kwelparse, kwelgram, kwelprof"
exit $fail
