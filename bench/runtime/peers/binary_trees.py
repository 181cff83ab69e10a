import sys
sys.setrecursionlimit(10000)
def make(d):
    if d == 0:
        return (None, None)
    return (make(d - 1), make(d - 1))
def check(t):
    l, r = t
    if l is None:
        return 1
    return 1 + check(l) + check(r)
N = int(sys.argv[1]) if len(sys.argv) > 1 else 16
mindepth = 4
maxdepth = max(mindepth + 2, N)
print("stretch tree of depth %d\t check: %d" % (maxdepth + 1, check(make(maxdepth + 1))))
longlived = make(maxdepth)
for d in range(mindepth, maxdepth + 1, 2):
    iters = 2 ** (maxdepth - d + mindepth)
    s = 0
    for _ in range(iters):
        s += check(make(d))
    print("%d\t trees of depth %d\t check: %d" % (iters, d, s))
print("long lived tree of depth %d\t check: %d" % (maxdepth, check(longlived)))
