"""Section lists: record list time over collection size, on the http
section's server."""

import json
import statistics
import time

from .core import KeepAlive, percentile, request
from .servers import create_records


def run(cfg, rep, main):
    S = "List time over collection size"
    if main is None:
        raise RuntimeError("needs the http section")
    node = main.node
    app_token = main.app_token
    h = node.rec_headers(app_token)
    rows = []
    for n, coll in ((100, "list100"), (1000, "list1000"), (10000, "list10000")):
        have = len(json.loads(request("GET", node.url + "/api/db/bench/" + coll, headers=h)[2])["records"])
        if have < n:
            create_records(node, app_token, coll, n - have)
        c = KeepAlive(node.url, timeout=60)
        times = []
        reps = 5 if cfg.quick else (30 if n < 10000 else 10)
        size = 0
        for _ in range(reps):
            t0 = time.perf_counter()
            st, body = c.do("GET", "/api/db/bench/" + coll, headers=h)
            times.append((time.perf_counter() - t0) * 1000)
            size = len(body)
            if st != 200:
                raise RuntimeError("list %s: status %d" % (coll, st))
        c.close()
        rows.append((n, statistics.median(times), percentile(times, 90), size))
    rep.series["lists"] = rows
    for n, med, p90, size in rows:
        rep.fig(S, "list of %s records" % "{:,}".format(n), med, None, "ms", "—", None,
                note="median of sequential GETs; p90 %.1f ms; %d KiB reply" % (p90, size // 1024))
