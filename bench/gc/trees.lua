-- The same workload as trees.cpp, for side-by-side timing.
local function make(d)
  if d == 0 then return { false, false, 0 } end
  return { make(d - 1), make(d - 1), d }
end
local function check(t)
  if not t[1] then return 1 end
  return 1 + check(t[1]) + check(t[2])
end
local max_depth = tonumber(arg and arg[1]) or 18
local long_lived = make(max_depth)
local total = 0
for d = 4, max_depth, 2 do
  local iterations = math.floor(2 ^ (max_depth - d + 4))
  for _ = 1, iterations do total = total + check(make(d)) end
end
total = total + check(long_lived)
print(string.format("trees: depth %d, %d nodes checked", max_depth, total))
