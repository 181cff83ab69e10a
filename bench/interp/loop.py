def main():
    s = 0
    for i in range(100000000):
        s = (s + i) & 0xFFFFFF
    print(s)
main()
