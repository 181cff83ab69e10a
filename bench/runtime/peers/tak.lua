local function tak(x, y, z)
  if y < x then return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y)) end
  return z
end
local x, y, z = tonumber(arg[1]) or 32, tonumber(arg[2]) or 16, tonumber(arg[3]) or 8
print(string.format("%d", tak(x, y, z)))
