-- The block signal: "platform 2 exit" shows red while a train is anywhere in its
-- block (any of the four contacts set), and green once the block is free.
local signal = "platform 2 exit"
local block = { "platform 2 block", "platform 2 middle", "platform 2 end", "platform 2 signal" }

local shown
local function show()
  local aspect = "green"
  for _, contact in ipairs(block) do
    if layout.contact(contact) then
      aspect = "red"
    end
  end
  if aspect ~= shown then
    layout.switch(signal, aspect)
    shown = aspect
  end
end

for _, contact in ipairs(block) do
  layout.on_contact(contact, show)
end
show()
