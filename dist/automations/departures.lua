-- A timed departure: every ten minutes, the first a few seconds after the start, the
-- Express leaves platform 1: the turnout set, the signal green, the whistle, away
-- slowly, then at speed; the signal back to red once the train reaches the east curve
-- (or after a minute at the latest).
local train = "Express"
local interval = 600  -- seconds between departures
local first = 1       -- seconds to the first

local function depart()
  layout.log("departure of the " .. train)
  layout.switch("station east", "straight")
  layout.switch("platform 1 exit", "green")
  layout.func(train, true)   -- the whistle
  layout.sleep(1)
  layout.speed(train, 4, "forward")
  layout.sleep(1)
  layout.func(train, false)
  layout.sleep(1)
  layout.speed(train, 10)
  if not layout.wait("east curve 1", "set", 60) then
    layout.log("the " .. train .. " did not reach the east curve within a minute")
  end
  layout.switch("platform 1 exit", "red")
end

layout.after(first, depart)
layout.every(interval, depart)
