-- PUT of new documents with ids unique per thread (the create reference).
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")
local threadCount = 0
function setup(thread)
  threadCount = threadCount + 1
  thread:set("prefix", "t" .. threadCount .. "-" .. os.time())
end

local counter = 0
local base = nil
function init(args)
  base = wrk.path
end

function request()
  counter = counter + 1
  return wrk.format("PUT", base .. "/" .. prefix .. "-" .. counter,
    {["Content-Type"] = "application/json"},
    '{"title":"Weekly planning","body":"Agenda and notes for the week.","n":42,' ..
    '"tags":["work","planning"],"done":false}')
end
