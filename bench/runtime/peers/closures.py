import sys
n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
l = None
for i in range(n, 0, -1):
    l = (i, l)
def rev_map(f, l):
    acc = None
    while l is not None:
        acc = (f(l[0]), acc)
        l = l[1]
    return acc
def rev(l):
    acc = None
    while l is not None:
        acc = (l[0], acc)
        l = l[1]
    return acc
def map_(f, l):
    return rev(rev_map(f, l))
k = 3
mapped = map_(lambda x: x * k + 1, l)
def add(a):
    return lambda b: (a + b) % 1073741824
acc = 0
p = mapped
while p is not None:
    acc = add(acc)(p[0])
    p = p[1]
print(acc)
