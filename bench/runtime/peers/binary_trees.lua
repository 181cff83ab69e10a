local LEAF = {}
local function make(d)
  if d == 0 then return LEAF end
  return {make(d - 1), make(d - 1)}
end
local function check(t)
  if t == LEAF then return 1 end
  return 1 + check(t[1]) + check(t[2])
end
local N = tonumber(arg[1]) or 16
local mindepth = 4
local maxdepth = math.max(mindepth + 2, N)
print(string.format("stretch tree of depth %d\t check: %d", maxdepth + 1, check(make(maxdepth + 1))))
local longlived = make(maxdepth)
for d = mindepth, maxdepth, 2 do
  local iters = 2 ^ (maxdepth - d + mindepth)
  local sum = 0
  for _ = 1, iters do sum = sum + check(make(d)) end
  print(string.format("%d\t trees of depth %d\t check: %d", iters, d, sum))
end
print(string.format("long lived tree of depth %d\t check: %d", maxdepth, check(longlived)))
