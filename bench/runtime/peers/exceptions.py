import sys
class Exn(Exception):
    def __init__(self, v):
        self.v = v
def f3(i):
    raise Exn(i)
def f2(i):
    return f3(i) + 1
def f1(i):
    return f2(i) + 1
n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
caught = 0
s = 0
for i in range(1, n + 1):
    try:
        f1(i)
    except Exn as e:
        caught += 1
        s = (s + e.v) % 1073741824
print(caught, s)
