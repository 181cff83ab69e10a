# The values the program writes itself with MARSHAL_WRITE set (about 300 kB).
t="$(mktemp -d)"
trap 'rm -rf "$t"' EXIT
"$KWEL_BIN/kwelasm" "$(dirname "$0")/marshal_pipe.kwasm" -o "$t/w.kwx" >&2 &&
  MARSHAL_WRITE=1 "$KWEL_BIN/kwelrun" "$t/w.kwx"
