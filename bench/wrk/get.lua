-- GET of the URL's path with a user session and the app's token.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")
wrk.headers["Cookie"] = "palimor_session=" .. os.getenv("BENCH_SESSION")
wrk.headers["X-App-Token"] = os.getenv("BENCH_APP_TOKEN")
