#!/usr/bin/env bash
# browser_test.sh KWELGRAM GRAMMAR [DEEP_GRAMMAR]
# Opens the page of "kwelgram html" in headless Chromium: the page's script
# runs to its end without an error, a link along a shift lands on its
# state, and a screenshot shows the conflicts list (its colours are on it).
# With DEEP_GRAMMAR, whose derivations are far wider than the window, the
# trees stay inside their boxes (they scroll there).
set -u
kwelgram="$1"; grammar="$2"; deep="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
browser=""
for b in chromium chromium-browser; do command -v "$b" >/dev/null && browser="$b" && break; done
if [ -z "$browser" ]; then echo "chromium is not installed (scripts/setup.sh installs it)"; exit 1; fi
"$kwelgram" html "$grammar" -o "$work/report.html" 2>/dev/null || { echo "kwelgram html failed"; exit 1; }

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --enable-logging=stderr --v=0)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
fail=0

# The first link of state 0's section that goes to another state.
target="$(sed -n '/id="state-0"/,/<\/section>/p' "$work/report.html" | grep -o 'href="#state-[0-9]*"' | grep -v 'state-0"' | head -1 | sed 's/href="#//; s/"//')"
[ -n "$target" ] || { echo "no link from state 0 in the page"; exit 1; }
timeout 60 "$browser" "${flags[@]}" --user-data-dir="$work/profile1" --window-size=1000,700 \
  --dump-dom "file://$work/report.html#$target" >"$work/dom.html" 2>"$work/log1"
grep -q 'data-ready="1"' "$work/dom.html" || { echo "the page's script did not run to its end"; fail=1; }
grep -q "data-landed=\"$target\"" "$work/dom.html" || { echo "the link to $target did not land"; fail=1; }
top="$(grep -o 'data-top="[-0-9]*"' "$work/dom.html" | head -1 | grep -o '[-0-9]*')"
if [ -z "$top" ] || [ "${top#-}" -gt 2 ]; then echo "state $target is not at the top of the window (top=$top)"; fail=1; fi
grep -q "id=\"$target\"" "$work/dom.html" || { echo "no element $target"; fail=1; }
if grep -q 'Uncaught' "$work/log1"; then echo "script error:"; grep 'Uncaught' "$work/log1"; fail=1; fi

timeout 60 "$browser" "${flags[@]}" --user-data-dir="$work/profile2" --window-size=1000,700 \
  --hide-scrollbars --screenshot="$work/shot.png" "file://$work/report.html" >/dev/null 2>"$work/log2"
[ -s "$work/shot.png" ] || { echo "no screenshot"; exit 1; }
if grep -q 'Uncaught' "$work/log2"; then echo "script error:"; grep 'Uncaught' "$work/log2"; fail=1; fi
# The conflicts list: entries on #ffe0e0 with a #c00000 bar.
python3 - "$work/shot.png" <<'PY' || fail=1
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
bpp = {2: 3, 6: 4}[ctype]
raw = zlib.decompress(idat)
stride = w * bpp
rows, prev, i = [], bytearray(stride), 0
for y in range(h):
    f = raw[i]; line = bytearray(raw[i + 1:i + 1 + stride]); i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]; c = prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
def count(rgb):
    return sum(1 for r in rows for x in range(0, stride, bpp) if tuple(r[x:x + 3]) == rgb)
pink, bar = count((255, 224, 224)), count((192, 0, 0))
if pink < 2000 or bar < 200:
    print("the screenshot does not show the conflicts list (%d list pixels, %d bar pixels)" % (pink, bar))
    sys.exit(1)
PY

if [ -n "$deep" ]; then
  "$kwelgram" html "$deep" -o "$work/deep.html" 2>/dev/null || { echo "kwelgram html of $deep failed"; exit 1; }
  # A measuring script appended to a copy of the page: whether the page
  # itself got wider than the window (a tree ran out of its box), and
  # whether any tree is wider than its box.
  sed 's#</body></html>#<script>(function(){var out=document.documentElement.scrollWidth>window.innerWidth+1?1:0,wide=0,p=document.querySelectorAll("\#conflicts pre");for(var i=0;i<p.length;i++)if(p[i].scrollWidth>p[i].clientWidth+50)wide++;document.body.setAttribute("data-out",String(out));document.body.setAttribute("data-wide",String(wide));})();</script></body></html>#' "$work/deep.html" >"$work/deep2.html"
  timeout 60 "$browser" "${flags[@]}" --user-data-dir="$work/profile3" --window-size=1000,700 \
    --dump-dom "file://$work/deep2.html" >"$work/deep.dom" 2>"$work/log3"
  grep -q 'data-wide="[1-9]' "$work/deep.dom" || { echo "deep: no tree wider than its box (the fixture is too small)"; fail=1; }
  grep -q 'data-out="0"' "$work/deep.dom" || { echo "deep: a tree runs past its box and widens the page"; fail=1; }
fi
exit $fail
