"""Section durability: flushed creates (group commit) against the same
disk's one-file-at-a-time loops, creates without flushes against that loop
without flushes and against pouchdb-server, and creates and updates over
1, 2, 4 and 8 CPUs with and without flushes."""

import os
import time

from .core import check, log, must, repin, request, wrk
from .servers import (RECORD, Palimor, PouchNode, create_records, make_bench_app, one_record_file, raw_fs,
                      web_files)


def run(cfg, rep):
    S = "Durability (record create, wrk 50 connections)"
    files = web_files()
    nodes = {}
    for sync in ("on", "off"):
        node = Palimor(cfg, rep, "sync-" + sync, cfg.server_cpus).start({"PALIMOR_SYNC": sync})
        node.bootstrap()
        node.install(make_bench_app(cfg, files))
        tok = node.app_token("bench")
        ids = create_records(node, tok, "items", 200)
        ids_file = os.path.join(cfg.work, "ids-%s.txt" % sync)
        with open(ids_file, "w") as f:
            f.write("\n".join(ids) + "\n")
        nodes[sync] = (node, {"BENCH_SESSION": node.token, "BENCH_APP_TOKEN": tok, "BENCH_IDS_FILE": ids_file})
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

    # pouchdb-server on the same CPUs, its PUT of a new document right after ours.
    pouch = PouchNode(cfg, "durability", cfg.server_cpus)
    must(request("PUT", pouch.url + "/bench"), (201, 412), "pouch create db")
    must(request("PUT", pouch.url + "/bench/doc1", RECORD), (201, 409), "pouch put doc")
    off2 = wrk(cfg, nodes["off"][0].url + "/api/db/bench/items", "create.lua", env=nodes["off"][1])
    check(rep, "create without flushes", off2)
    pput = wrk(cfg, pouch.url + "/bench", "pouch_put.lua")
    check(rep, "pouchdb PUT", pput)
    pouch.stop()
    rep.fig(S, "PALIMOR_SYNC=off create vs pouchdb-server PUT", off2["rps"], pput["rps"], "req/s",
            "pouchdb-server PUT of a new document, same CPUs", (">=", 15, "ratio"),
            note="p99 %.1f ms" % (off2["p99_us"] / 1000))

    # Over CPUs: the server pinned to 1..8 of them, the load on the others.
    points = [n for n in (1, 2, 4, 8) if n < cfg.ncpu]
    dur = 1 if cfg.quick else 3
    for sync, (node, env) in nodes.items():
        for op, script in (("create", "create.lua"), ("update", "update.lua")):
            rows = []
            for n in points:
                cpus, load = cfg.all_cpus[:n], cfg.all_cpus[n:]
                repin(node.proc.pid, cpus)
                time.sleep(0.2)
                c = wrk(cfg, node.url + "/api/db/bench/items", script, env=env, dur=dur, cpus=load,
                        threads=min(4, len(load)))
                check(rep, "%s on %d CPUs, flushes %s" % (op, n, sync), c)
                rows.append((n, c["rps"]))
                log("durability flushes %s, %d CPUs: %s %.0f" % (sync, n, op, c["rps"]))
            repin(node.proc.pid, cfg.server_cpus or cfg.all_cpus)
            rep.series["durability-%s-%s" % (op, sync)] = rows
            for n, rps in rows[1:]:
                goal = (">=", 4, "ratio") if n == 8 else None
                rep.fig(S, "%s on %d CPUs vs 1 CPU, flushes %s" % (op, n, sync), rps, rows[0][1], "req/s",
                        "our %s on 1 CPU" % op, goal)
    for node, _ in nodes.values():
        node.stop()
    rep.notes.append("Durability: the raw loops run on the same disk as the servers' homes, in one "
                     "thread, without folder flushes. Before each reply the server flushes only the "
                     "event's log line, that flush shared between writers; the change feed's line is "
                     "flushed by a thread of the feed's own (streams see it only then), off the "
                     "reply's path; record files and their folders reach the disk "
                     "with one flush of the file system every 200 ms at most, before the stored mark "
                     "passes them. Updates cycle over 200 records.")
