"""Section scaling: the http section's server pinned to 1, 2, 4 and 8 CPUs
against nginx with as many workers."""

import os
import time

from .core import check, log, repin, wrk
from .servers import Nginx, create_records


def run(cfg, rep, main):
    S = "Scaling"
    if main is None:
        raise RuntimeError("needs the http section")
    node = main.node
    points = [n for n in (1, 2, 4, 8) if n < cfg.ncpu]
    if not points:
        raise RuntimeError("one CPU: no room for the load generator")
    app_token = main.app_token
    env = {"BENCH_SESSION": node.token, "BENCH_APP_TOKEN": app_token}
    rec_id = create_records(node, app_token, "items", 1)[0]
    webroot = os.path.join(cfg.work, "webroot")
    dur = 1 if cfg.quick else 3
    rows = []
    for n in points:
        cpus = cfg.all_cpus[:n]
        load = cfg.all_cpus[n:]
        repin(node.proc.pid, cpus)
        time.sleep(0.2)
        g = wrk(cfg, node.url + "/api/db/bench/items/" + rec_id, "get.lua", env=env, dur=dur, cpus=load,
                threads=min(4, len(load)))
        c = wrk(cfg, node.url + "/api/db/bench/items", "create.lua", env=env, dur=dur, cpus=load,
                threads=min(4, len(load)))
        ng = Nginx(cfg, "scale-%d" % n, n, cpus, "server { LISTEN; root %s; location / { } }" % webroot)
        r = wrk(cfg, ng.url + "/record.json", dur=dur, cpus=load, threads=min(4, len(load)))
        check(rep, "nginx scaling %d" % n, r)
        ng.stop()
        rows.append((n, g["rps"], c["rps"], r["rps"]))
        log("scaling %d CPUs: GET %.0f create %.0f nginx %.0f" % rows[-1])
    repin(node.proc.pid, cfg.server_cpus or cfg.all_cpus)
    rep.series["scaling"] = rows
    for n, g, c, r in rows:
        rep.fig(S, "record GET on %d CPU%s" % (n, "s" if n > 1 else ""), g, r, "req/s",
                "nginx, %d worker%s, same-size static file" % (n, "s" if n > 1 else ""), None)
    for n, g, c, r in rows:
        rep.fig(S, "record create on %d CPU%s" % (n, "s" if n > 1 else ""), c, rows[0][2], "req/s",
                "our create on 1 CPU", None)
    rep.notes.append(
        "Scaling: the server has no setting for its I/O thread count (ServerOptions.ioThreads is "
        "always left at 0, which means max(2, std::thread::hardware_concurrency()) = %d here, and "
        "hardware_concurrency ignores CPU affinity). The curve therefore limits the CPUs the "
        "process may run on (taskset on all its threads) instead of its thread count; nginx runs "
        "with as many workers as CPUs on the same CPUs." % cfg.io_threads)
