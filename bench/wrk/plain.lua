-- A plain GET of the URL's path (404 reply, static files, proxied files).
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")
