-- POST of a new record to the URL's collection with a session and the app's
-- token. With BENCH_COUNT set, the threads stop after about that many
-- replies in all (a few more may be in flight).
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "palimor_session=" .. os.getenv("BENCH_SESSION")
wrk.headers["X-App-Token"] = os.getenv("BENCH_APP_TOKEN")
wrk.body = '{"data":{"title":"Weekly planning","body":"Agenda and notes for the week.","n":42,' ..
           '"tags":["work","planning"],"done":false}}'

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

local limit = nil
local seen = 0
function init(args)
  local count = tonumber(os.getenv("BENCH_COUNT") or "")
  local n = tonumber(os.getenv("BENCH_THREADS") or "1")
  if count then limit = math.ceil(count / n) end
end

function response(status, headers, body)
  seen = seen + 1
  if limit and seen >= limit then wrk.thread:stop() end
end
