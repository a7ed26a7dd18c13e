-- PUT of one top-level key to existing records, cycling through the ids in
-- BENCH_IDS_FILE (one per line); the URL's path is the collection.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")
local session = "palimor_session=" .. os.getenv("BENCH_SESSION")
local appToken = os.getenv("BENCH_APP_TOKEN")
local ids = {}
for line in io.lines(os.getenv("BENCH_IDS_FILE")) do
  if #line > 0 then table.insert(ids, line) end
end

local counter = 0
local base = nil
function init(args)
  base = wrk.path
  counter = math.random(1, #ids)
end

function request()
  counter = counter + 1
  local id = ids[(counter % #ids) + 1]
  return wrk.format("PUT", base .. "/" .. id,
    {["Cookie"] = session, ["X-App-Token"] = appToken, ["Content-Type"] = "application/json"},
    '{"data":{"n":' .. counter .. '}}')
end
