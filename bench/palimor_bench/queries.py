"""Section queries: list queries (paging, index build) and the change feed."""

import json
import socket
import statistics
import threading
import time

from .core import KeepAlive, must, percentile, request
from .servers import RECORD, Palimor, PouchNode, make_bench_app, web_files, write_record_files


def timed_gets(c, path, h, reps):
    times, body = [], b""
    for _ in range(reps):
        t0 = time.perf_counter()
        st, body = c.do("GET", path, headers=h)
        times.append((time.perf_counter() - t0) * 1000)
        if st != 200:
            raise RuntimeError("GET %s: status %d %s" % (path, st, body[:200]))
    return times, body


def feed_latency(node, app_token, n):
    """Sequential creates while one stream follows the feed: per write, the
    time from sending it to its event arriving, and to its reply."""
    sock = socket.create_connection(("127.0.0.1", node.port), timeout=30)
    hdrs = node.rec_headers(app_token)
    req = "GET /api/changes/bench?collection=feed HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(
        "%s: %s\r\n" % kv for kv in hdrs.items()) + "\r\n"
    sock.sendall(req.encode())
    arrived, sent = {}, {}
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(4096)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("feed: " + head[:200].decode(errors="replace"))
    rest = head.split(b"\r\n\r\n", 1)[1]

    def reader(buf):
        try:
            while len(arrived) < n:
                while b"\n\n" in buf:
                    block, buf = buf.split(b"\n\n", 1)
                    for line in block.split(b"\n"):
                        if line.startswith(b"data: "):
                            d = json.loads(line[6:])
                            arrived[d["record"]["data"]["n"]] = time.perf_counter()
                more = sock.recv(65536)
                if not more:
                    return
                buf += more
        except OSError:
            return

    t = threading.Thread(target=reader, args=(rest,), daemon=True)
    t.start()
    c = KeepAlive(node.url)
    replied = {}
    for i in range(n):
        sent[i] = time.perf_counter()
        st, b = c.do("POST", "/api/db/bench/feed", {"data": dict(RECORD, n=i)}, hdrs)
        replied[i] = time.perf_counter()
        if st != 201:
            raise RuntimeError("feed probe write: %d %s" % (st, b[:200]))
    end = time.monotonic() + 10
    while len(arrived) < n and time.monotonic() < end:
        time.sleep(0.01)
    c.close()
    sock.close()
    if len(arrived) < n:
        raise RuntimeError("feed: %d of %d events arrived" % (len(arrived), n))
    seen = [(arrived[i] - sent[i]) * 1000 for i in range(n)]
    acked = [(replied[i] - sent[i]) * 1000 for i in range(n)]
    return seen, acked


def run(cfg, rep, pouch=None):
    S = "List queries and change feed"
    node = Palimor(cfg, rep, "queries", cfg.server_cpus).start()
    node.bootstrap()
    node.install(make_bench_app(cfg, web_files()), "bench")
    app_token = node.app_token("bench")
    h = node.rec_headers(app_token)
    big = 100000
    write_record_files(node, "q100k", big)
    write_record_files(node, "q1000", 1000)
    write_record_files(node, "q10000", 10000)
    c = KeepAlive(node.url, timeout=300)
    reps = 5 if cfg.quick else 30

    # The first query of a collection reads it into the index: against
    # reading every record once, which is what a whole list does.
    cold, _ = timed_gets(c, "/api/db/bench/q100k?limit=50&sort=-createdAt", h, 1)
    whole, _ = timed_gets(c, "/api/db/bench/q100k", h, 1)
    rep.fig(S, "index build of 100,000 records (first query)", cold[0], whole[0], "ms",
            "one whole list of the same 100,000 records (reads each once)", ("<=", 1.0, "ratio"),
            note="lazily, at the collection's first query")

    page, body = timed_gets(c, "/api/db/bench/q100k?limit=50&sort=-createdAt", h, reps * 10)
    if len(json.loads(body)["records"]) != 50:
        raise RuntimeError("page of 50: wrong size")
    today, _ = timed_gets(c, "/api/db/bench/q1000", h, reps)
    pm, tm = statistics.median(page), statistics.median(today)
    rep.fig(S, "first page of 50 from 100,000 records", 1000 / pm, 1000 / tm, "req/s",
            "today's whole list of 1,000 records", (">=", 50, "ratio"),
            note="medians %.2f ms vs %.1f ms, sequential on one connection" % (pm, tm))

    def all_pages():
        cursor, got = None, 0
        while True:
            q = "/api/db/bench/q10000?limit=1000" + ("&cursor=" + cursor if cursor else "")
            st, b = c.do("GET", q, headers=h)
            if st != 200:
                raise RuntimeError("page: %d" % st)
            d = json.loads(b)
            got += len(d["records"])
            cursor = d["next"]
            if not cursor:
                return got
    all_pages()
    paged = []
    for _ in range(reps):
        t0 = time.perf_counter()
        if all_pages() != 10000:
            raise RuntimeError("paging lost records")
        paged.append((time.perf_counter() - t0) * 1000)
    legacy, _ = timed_gets(c, "/api/db/bench/q10000", h, max(3, reps // 3))

    pouch = pouch or PouchNode(cfg, "q", cfg.server_cpus)
    must(request("PUT", pouch.url + "/q10000"), (201, 412), "pouch create db")
    for k in range(0, 10000, 1000):
        docs = [dict(RECORD, n=i) for i in range(k, k + 1000)]
        must(request("POST", pouch.url + "/q10000/_bulk_docs", {"docs": docs}, timeout=120),
             (201,), "pouch bulk docs")
    pc = KeepAlive(pouch.url, timeout=120)
    pouch_times, pbody = timed_gets(pc, "/q10000/_all_docs?include_docs=true", {}, reps)
    pc.close()
    if len(json.loads(pbody)["rows"]) != 10000:
        raise RuntimeError("pouch _all_docs: wrong size")
    om, rm = statistics.median(paged), statistics.median(pouch_times)
    rep.fig(S, "whole list of 10,000 records (10 pages of 1,000)", 1000 / om, 1000 / rm, "lists/s",
            "pouchdb-server _all_docs?include_docs=true", (">=", 5, "ratio"),
            note="medians %.0f ms vs %.0f ms; without parameters (files read per call) %.0f ms" % (
                om, rm, statistics.median(legacy)))

    probes = 100 if cfg.quick else 500
    seen, acked = feed_latency(node, app_token, probes)
    rep.fig(S, "change on the feed, same node, p99 (durable writes)", percentile(seen, 99),
            percentile(acked, 99), "ms", "the write's own reply, p99", None,
            note="from sending the write to its event; median %.1f ms (reply %.1f ms), %d writes; "
                 "the event leaves once the record is on disk, before the reply" % (
                     statistics.median(seen), statistics.median(acked), len(seen)))
    # The feed's own cost, without the flushes of a durable write (disk-bound here).
    quick = Palimor(cfg, rep, "feedlat", cfg.server_cpus).start({"PALIMOR_SYNC": "off"})
    quick.bootstrap()
    quick.install(make_bench_app(cfg, web_files()), "bench")
    qseen, qacked = feed_latency(quick, quick.app_token("bench"), probes)
    rep.fig(S, "change on the feed, same node, p99", percentile(qseen, 99), percentile(qacked, 99), "ms",
            "the write's own reply, p99", ("<", 50, "ours"),
            note="PALIMOR_SYNC=off; from sending the write to its event; median %.1f ms (reply %.1f ms)" % (
                statistics.median(qseen), statistics.median(qacked)))
    quick.stop()
    c.close()

    # Idle streams cost memory only: open 1,000, compare the process's size.
    before = node.rss_kib()
    socks = []
    req = ("GET /api/changes/bench HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           "".join("%s: %s\r\n" % kv for kv in h.items()) + "\r\n").encode()
    for _ in range(1000):
        sck = socket.create_connection(("127.0.0.1", node.port), timeout=30)
        sck.sendall(req)
        socks.append(sck)
    for sck in socks:
        got = b""
        while b"\r\n\r\n" not in got:
            got += sck.recv(4096)
        if not got.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("stream: " + got[:100].decode(errors="replace"))
    time.sleep(0.5)
    after = node.rss_kib()
    c2 = KeepAlive(node.url)
    st, _ = c2.do("GET", "/api/db/bench/q1000?limit=1", headers=h)
    c2.close()
    for sck in socks:
        sck.close()
    rep.fig(S, "1,000 idle feed streams", (after - before) / 1024, None, "MiB", "—", ("<", 64, "ours"),
            note="resident size grew from %d to %d MiB; a request meanwhile answered %d" % (
                before // 1024, after // 1024, st))
    node.stop()
