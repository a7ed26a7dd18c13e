"""Section durability: flushed creates (group commit) against the same
disk's one-file-at-a-time loops, creates without flushes against the loop
without them, and both over 1 and 8 CPUs."""

import os
import time

from .core import check, log, repin, wrk
from .servers import Palimor, create_records, make_bench_app, one_record_file, raw_fs, web_files


def run(cfg, rep):
    S = "Durability (record create, wrk 50 connections)"
    files = web_files()
    nodes = {}
    for sync in ("on", "off"):
        node = Palimor(cfg, rep, "sync-" + sync, cfg.server_cpus).start({"PALIMOR_SYNC": sync})
        node.bootstrap()
        node.install(make_bench_app(cfg, files))
        tok = node.app_token("bench")
        nodes[sync] = (node, {"BENCH_SESSION": node.token, "BENCH_APP_TOKEN": tok})
    create_records(nodes["on"][0], nodes["on"][1]["BENCH_APP_TOKEN"], "items", 1)
    record_file = one_record_file(nodes["on"][0])
    size = os.path.getsize(record_file) if record_file else 300

    # Each server figure is measured right beside its reference.
    on = wrk(cfg, nodes["on"][0].url + "/api/db/bench/items", "create.lua", env=nodes["on"][1])
    check(rep, "durable create", on)
    raw_sync = raw_fs(cfg, size, "sync")
    off = wrk(cfg, nodes["off"][0].url + "/api/db/bench/items", "create.lua", env=nodes["off"][1])
    check(rep, "create without flushes", off)
    raw_plain = raw_fs(cfg, size, "plain")
    rep.fig(S, "durable create vs raw write+fdatasync+rename loop", on["rps"], raw_sync, "req/s",
            "C++ loop, 1 thread: one %d-byte file written, fdatasync'ed, renamed at a time" % size,
            (">=", 5, "ratio"), note="p99 %.1f ms" % (on["p99_us"] / 1000))
    rep.fig(S, "PALIMOR_SYNC=off create vs raw write+rename loop", off["rps"], raw_plain, "req/s",
            "C++ loop, 1 thread: one %d-byte file written and renamed at a time" % size,
            (">=", 0.8, "ratio"), note="p99 %.1f ms" % (off["p99_us"] / 1000))

    # Over CPUs: the server pinned to 1 and 8 of them, the load on the others.
    points = [n for n in (1, 8) if n < cfg.ncpu]
    dur = 1 if cfg.quick else 3
    for sync, (node, env) in nodes.items():
        rows = []
        for n in points:
            cpus, load = cfg.all_cpus[:n], cfg.all_cpus[n:]
            repin(node.proc.pid, cpus)
            time.sleep(0.2)
            c = wrk(cfg, node.url + "/api/db/bench/items", "create.lua", env=env, dur=dur, cpus=load,
                    threads=min(4, len(load)))
            check(rep, "create on %d CPUs, flushes %s" % (n, sync), c)
            rows.append((n, c["rps"]))
            log("durability flushes %s, %d CPUs: create %.0f" % (sync, n, c["rps"]))
        repin(node.proc.pid, cfg.server_cpus or cfg.all_cpus)
        if len(rows) == 2:
            rep.fig(S, "create on 8 CPUs vs 1 CPU, flushes %s" % sync, rows[1][1], rows[0][1], "req/s",
                    "our create on 1 CPU", (">=", 4, "ratio"))
    for node, _ in nodes.values():
        node.stop()
    rep.notes.append("Durability: the raw loops run on the same disk as the servers' homes, in one "
                     "thread, without folder flushes; the server flushes the record file, its folder "
                     "and the event log before each reply, the log flush shared between writers.")
