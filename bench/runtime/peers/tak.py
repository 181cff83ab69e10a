import sys
def tak(x, y, z):
    if y < x:
        return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
    return z
a = [int(v) for v in sys.argv[1:4]] or [32, 16, 8]
print(tak(*a))
