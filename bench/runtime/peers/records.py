import sys
class P:
    def __init__(self):
        self.x = 0
        self.y = 0
        self.n = 0
    def update(self, i):
        self.x = (self.x + i) % 1000003
        self.y = (self.y + self.x) % 1000003
        self.n = self.n + 1
N = int(sys.argv[1]) if len(sys.argv) > 1 else 5000000
p = P()
for i in range(1, N + 1):
    p.update(i)
print(p.x, p.y, p.n)
