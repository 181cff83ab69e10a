local P = {}
P.__index = P
function P:update(i)
  self.x = (self.x + i) % 1000003
  self.y = (self.y + self.x) % 1000003
  self.n = self.n + 1
end
local p = setmetatable({x = 0, y = 0, n = 0}, P)
local N = tonumber(arg[1]) or 5000000
for i = 1, N do p:update(i) end
print(string.format("%d %d %d", p.x, p.y, p.n))
