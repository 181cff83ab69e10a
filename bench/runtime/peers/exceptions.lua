local function f3(i) error({i}) end
local function f2(i) return f3(i) + 1 end
local function f1(i) return f2(i) + 1 end
local n = tonumber(arg[1]) or 1000000
local caught, sum = 0, 0
for i = 1, n do
  local ok, e = pcall(f1, i)
  if not ok then
    caught = caught + 1
    sum = (sum + e[1]) % 1073741824
  end
end
print(string.format("%d %d", caught, sum))
