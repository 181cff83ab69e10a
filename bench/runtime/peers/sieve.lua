local function sieve(limit)
  local flags = {}
  for i = 1, limit do flags[i] = true end
  flags[1] = false
  local i = 2
  while i * i <= limit do
    if flags[i] then
      local j = i * i
      while j <= limit do flags[j] = false; j = j + i end
    end
    i = i + 1
  end
  local count = 0
  for k = 1, limit do if flags[k] then count = count + 1 end end
  return count
end
local n, reps = tonumber(arg[1]) or 2000000, tonumber(arg[2]) or 5
local c
for _ = 1, reps do c = sieve(n) end
print(string.format("%d", c))
