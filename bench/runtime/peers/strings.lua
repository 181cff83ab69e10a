local n = tonumber(arg[1]) or 1000000
local buf = {}
local x = 1
local char, byte = string.char, string.byte
for i = 1, n do
  x = (x * 75 + 74) % 65537
  buf[i] = char(97 + x % 26)
end
local s = table.concat(buf)
local count = 0
for k = 1, #s do
  if byte(s, k) == 97 then count = count + 1 end
end
print(string.format("%d %d", #s, count))
