local n = tonumber(arg[1]) or 1000000
local l = nil
for i = n, 1, -1 do l = {i, l} end
local function rev_map(f, l)
  local acc = nil
  while l do acc = {f(l[1]), acc}; l = l[2] end
  return acc
end
local function rev(l)
  local acc = nil
  while l do acc = {l[1], acc}; l = l[2] end
  return acc
end
local function map(f, l) return rev(rev_map(f, l)) end
local k = 3
local mapped = map(function(x) return x * k + 1 end, l)
local function add(a) return function(b) return (a + b) % 1073741824 end end
local acc = 0
local p = mapped
while p do acc = add(acc)(p[1]); p = p[2] end
print(string.format("%d", acc))
