-- The shuttle: from the west end to the east end and back, a stop at the station
-- each way. The main chunk runs as a handler of its own, so it may wait.
local train = "Shuttle"
local speed = 8
local dwell = 3   -- seconds at the station
local turn = 1    -- seconds at either end

local function stopAt(contact, seconds)
  layout.wait(contact)
  layout.speed(train, 0)
  layout.sleep(seconds)
end

layout.log("the shuttle leaves the west end")
while true do
  layout.speed(train, speed, "forward")
  stopAt("station", dwell)
  layout.speed(train, speed)
  stopAt("east end", turn)
  layout.speed(train, speed, "reverse")
  stopAt("station", dwell)
  layout.speed(train, speed)
  stopAt("west end", turn)
end
