def adder(x):
    return lambda y: x + y
def main():
    s = 0
    for i in range(10000000):
        g = adder(i)
        s = (s + g(1)) & 0xFFFFFF
    print(s)
main()
