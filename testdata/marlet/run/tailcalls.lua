local function loop(n, acc)
  if n == 0 then return acc end
  return loop(n - 1, acc + 2)
end
print(loop(1000000, 0))
local calls = 0
local function countdown(n)
  calls = calls + 1
  if n <= 0 then return "done" end
  return countdown(n - 1)
end
print(countdown(1000000) .. " " .. calls)
