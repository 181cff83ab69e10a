local function adder(x) return function(y) return x + y end end
local s = 0
for i = 0, 9999999 do local g = adder(i); s = (s + g(1)) % 16777216 end
print(s)
