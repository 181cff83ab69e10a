local s = 0
for i = 0, 99999999 do s = (s + i) % 16777216 end
print(s)
