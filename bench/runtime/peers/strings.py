import sys
n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
buf = []
x = 1
for i in range(n):
    x = (x * 75 + 74) % 65537
    buf.append(chr(97 + x % 26))
s = "".join(buf)
count = 0
for c in s:
    if c == 'a':
        count += 1
print(len(s), count)
